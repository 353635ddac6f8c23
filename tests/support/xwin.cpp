// xwin: what a user does to a client's windows on the test display.
//
//   xwin list <pid>            one line per top-level window of the process:
//                              "<id> mapped|unmapped <width>x<height> <title>"
//   xwin close <pid> <title> [<width>x<height>]
//                              asks the mapped window with that title (and
//                              that size) to close, as a window manager's
//                              close button does (WM_DELETE_WINDOW); status 1
//                              when there is none. The splash and the game
//                              window have one title: the size tells them
//                              apart while both are on screen.
//   xwin activate <pid> <title>  asks the window manager to activate the
//                              mapped window with that title, as a click on
//                              it in a task bar does (_NET_ACTIVE_WINDOW from
//                              a pager); status 1 when there is none
//   xwin click <pid> <title> <x> <y> [<width>x<height>]
//                              moves the pointer to the point (in the mapped
//                              window with that title, and that size) and
//                              clicks the first button there, as the user's
//                              hand would (XTest); status 1 when there is no
//                              such window
//   xwin stack <pid>           the process's windows as the window manager
//                              stacks them, bottom first
//                              (_NET_CLIENT_LIST_STACKING): "<id> <title>";
//                              then "active <id>", the window with the focus
//                              (_NET_ACTIVE_WINDOW); status 1 without a
//                              window manager
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "support/x11_window.h"

namespace {

Display* dpy;

int ignore_errors(Display*, XErrorEvent*) { return 0; }

std::string title_of(Window w) {
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    std::string out;
    Atom prop = XInternAtom(dpy, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    if (XGetWindowProperty(dpy, w, prop, 0, 1024, False, utf8, &type, &format, &n, &after, &data) == Success && data)
        out.assign(reinterpret_cast<char*>(data), n);
    if (data) XFree(data);
    return out;
}

// The process's top-level windows: children of the root, or, under a
// window manager, inside its frames (a few levels down).
void collect(Window parent, long pid, int depth, std::vector<Window>& out) {
    Window root_ret, up;
    Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(dpy, parent, &root_ret, &up, &children, &n)) return;
    for (unsigned int i = 0; i < n; ++i) {
        if (quarnel::testing::x11_pid_of(dpy, children[i]) == pid) {
            out.push_back(children[i]);
        } else if (depth < 3) {
            collect(children[i], pid, depth + 1, out);
        }
    }
    if (children) XFree(children);
}

// The root window's list property of windows; none when it is missing.
std::vector<Window> root_windows(const char* name) {
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    std::vector<Window> out;
    Atom prop = XInternAtom(dpy, name, False);
    if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), prop, 0, 4096, False, XA_WINDOW, &type, &format, &n, &after,
                           &data) == Success &&
        data && format == 32) {
        auto* items = reinterpret_cast<Window*>(data);
        out.assign(items, items + n);
    }
    if (data) XFree(data);
    return out;
}

std::vector<Window> windows_of(long pid) {
    std::vector<Window> out;
    collect(DefaultRootWindow(dpy), pid, 1, out);
    return out;
}

}  // namespace

constexpr const char* kUsage =
    "usage: xwin list <pid> | xwin close <pid> <title> [WxH] | xwin activate <pid> <title> |\n"
    "       xwin click <pid> <title> <x> <y> [WxH] | xwin stack <pid>\n";

// The process's mapped window with the title (and the size, "WxH", unless
// empty); none when there is no such window.
std::optional<Window> mapped_window(long pid, const std::string& title, const std::string& size) {
    for (Window w : windows_of(pid)) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(dpy, w, &a) || a.map_state != IsViewable || title_of(w) != title) continue;
        if (!size.empty() && size != std::to_string(a.width) + "x" + std::to_string(a.height)) continue;
        return w;
    }
    return std::nullopt;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        std::fprintf(stderr, "xwin: cannot open the display\n");
        return 2;
    }
    XSetErrorHandler(ignore_errors);
    long pid = std::strtol(argv[2], nullptr, 10);
    std::string what = argv[1];
    if (what == "list") {
        for (Window w : windows_of(pid)) {
            XWindowAttributes a;
            if (!XGetWindowAttributes(dpy, w, &a)) continue;
            std::printf("0x%lx %s %dx%d %s\n", w, a.map_state == IsViewable ? "mapped" : "unmapped", a.width, a.height,
                        title_of(w).c_str());
        }
        return 0;
    }
    if (what == "click" && (argc == 6 || argc == 7)) {
        auto w = mapped_window(pid, argv[3], argc == 7 ? argv[6] : "");
        if (!w) return 1;
        int x = 0, y = 0;
        Window child;
        XTranslateCoordinates(dpy, *w, DefaultRootWindow(dpy), std::atoi(argv[4]), std::atoi(argv[5]), &x, &y, &child);
        XTestFakeMotionEvent(dpy, -1, x, y, CurrentTime);
        XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
        XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
        XSync(dpy, False);
        std::printf("clicked 0x%lx at %d,%d\n", *w, x, y);
        return 0;
    }
    if ((what == "close" && (argc == 4 || argc == 5)) || (what == "activate" && argc == 4)) {
        // Only a window on screen has a close button, or a task bar entry.
        if (auto w = mapped_window(pid, argv[3], argc == 5 ? argv[4] : "")) {
            XEvent e{};
            e.xclient.type = ClientMessage;
            e.xclient.window = *w;
            e.xclient.format = 32;
            e.xclient.data.l[1] = CurrentTime;
            if (what == "close") {
                e.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
                e.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
                XSendEvent(dpy, *w, False, NoEventMask, &e);
            } else {
                e.xclient.message_type = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
                e.xclient.data.l[0] = 2;  // from a pager: the user's own choice
                XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
            }
            XSync(dpy, False);
            std::printf("%s 0x%lx\n", what == "close" ? "closed" : "activated", *w);
            return 0;
        }
        return 1;
    }
    if (what == "stack") {
        auto stacking = root_windows("_NET_CLIENT_LIST_STACKING");
        if (stacking.empty()) return 1;
        for (Window w : stacking)
            if (quarnel::testing::x11_pid_of(dpy, w) == pid) std::printf("0x%lx %s\n", w, title_of(w).c_str());
        auto active = root_windows("_NET_ACTIVE_WINDOW");
        std::printf("active 0x%lx\n", active.empty() ? 0UL : active[0]);
        return 0;
    }
    std::fputs(kUsage, stderr);
    return 2;
}
