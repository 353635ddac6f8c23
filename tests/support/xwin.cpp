// xwin: what a user does to a client's windows on the test display.
//
//   xwin list <pid>            one line per top-level window of the process:
//                              "<id> mapped|unmapped <width>x<height> <title>"
//   xwin close <pid> <title>   asks the mapped window with that title to close, as a
//                              window manager's close button does
//                              (WM_DELETE_WINDOW); status 1 when there is none
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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

std::vector<Window> windows_of(long pid) {
    std::vector<Window> out;
    collect(DefaultRootWindow(dpy), pid, 1, out);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: xwin list <pid> | xwin close <pid> <title>\n");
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
    if (what == "close" && argc == 4) {
        Atom protocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
        Atom del = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
        for (Window w : windows_of(pid)) {
            // Only a window on screen has a close button to press.
            XWindowAttributes a;
            if (!XGetWindowAttributes(dpy, w, &a) || a.map_state != IsViewable || title_of(w) != argv[3]) continue;
            XEvent e{};
            e.xclient.type = ClientMessage;
            e.xclient.window = w;
            e.xclient.message_type = protocols;
            e.xclient.format = 32;
            e.xclient.data.l[0] = static_cast<long>(del);
            e.xclient.data.l[1] = CurrentTime;
            XSendEvent(dpy, w, False, NoEventMask, &e);
            XSync(dpy, False);
            std::printf("closed 0x%lx\n", w);
            return 0;
        }
        return 1;
    }
    std::fprintf(stderr, "usage: xwin list <pid> | xwin close <pid> <title>\n");
    return 2;
}
