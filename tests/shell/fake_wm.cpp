// fake_wm: the part of a window manager that the end-to-end tests need, for
// one client on a display without a window manager (Xvfb).
//
//   fake_wm <pid>
//
// It watches the top-level windows of the process <pid> (by _NET_WM_PID) and
// prints one line per event: "map <id> <w>x<h>", "unmap <id>", "destroy <id>",
// "fullscreen on <id>", "fullscreen off <id>", "iconify <id>". Fullscreen and
// iconify requests are granted by setting _NET_WM_STATE on the window, as a
// window manager would, so the toolkit sees its state change; a window mapped
// with the fullscreen state already set is made fullscreen then. It never takes
// the window-manager selection, so several can watch one display side by side.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <vector>

namespace {

Display* dpy;
Atom NET_WM_PID, NET_WM_STATE, NET_WM_STATE_FULLSCREEN, NET_WM_STATE_HIDDEN, WM_CHANGE_STATE;
long g_pid;
std::set<Window> g_known;

int ignore_errors(Display*, XErrorEvent*) { return 0; }

long pid_of(Window w) {
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    long pid = -1;
    if (XGetWindowProperty(dpy, w, NET_WM_PID, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) ==
            Success &&
        data && n == 1 && format == 32) {
        pid = *reinterpret_cast<long*>(data);
    }
    if (data) XFree(data);
    return pid;
}

std::vector<Atom> state_of(Window w) {
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    std::vector<Atom> out;
    if (XGetWindowProperty(dpy, w, NET_WM_STATE, 0, 64, False, XA_ATOM, &type, &format, &n, &after, &data) == Success &&
        data) {
        auto* atoms = reinterpret_cast<Atom*>(data);
        out.assign(atoms, atoms + n);
    }
    if (data) XFree(data);
    return out;
}

void set_state(Window w, Atom atom, bool on) {
    auto state = state_of(w);
    state.erase(std::remove(state.begin(), state.end(), atom), state.end());
    if (on) state.push_back(atom);
    XChangeProperty(dpy, w, NET_WM_STATE, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(state.data()),
                    static_cast<int>(state.size()));
}

bool has_state(Window w, Atom atom) {
    auto state = state_of(w);
    return std::find(state.begin(), state.end(), atom) != state.end();
}

bool ours(Window w) { return pid_of(w) == g_pid; }

void say(const char* what, Window w) {
    std::printf("%s 0x%lx\n", what, w);
    std::fflush(stdout);
}

void fullscreen(Window w, bool on) {
    if (on) {
        int width = DisplayWidth(dpy, DefaultScreen(dpy)), height = DisplayHeight(dpy, DefaultScreen(dpy));
        XMoveResizeWindow(dpy, w, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
    }
    set_state(w, NET_WM_STATE_FULLSCREEN, on);
    say(on ? "fullscreen on" : "fullscreen off", w);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fake_wm <pid>\n");
        return 2;
    }
    g_pid = std::strtol(argv[1], nullptr, 10);
    dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        std::fprintf(stderr, "fake_wm: cannot open the display\n");
        return 1;
    }
    XSetErrorHandler(ignore_errors);
    NET_WM_PID = XInternAtom(dpy, "_NET_WM_PID", False);
    NET_WM_STATE = XInternAtom(dpy, "_NET_WM_STATE", False);
    NET_WM_STATE_FULLSCREEN = XInternAtom(dpy, "_NET_WM_STATE_FULLSCREEN", False);
    NET_WM_STATE_HIDDEN = XInternAtom(dpy, "_NET_WM_STATE_HIDDEN", False);
    WM_CHANGE_STATE = XInternAtom(dpy, "WM_CHANGE_STATE", False);
    Window root = DefaultRootWindow(dpy);
    XSelectInput(dpy, root, SubstructureNotifyMask);
    XSync(dpy, False);
    std::printf("fake_wm ready\n");
    std::fflush(stdout);

    for (;;) {
        XEvent e;
        XNextEvent(dpy, &e);
        switch (e.type) {
            case MapNotify: {
                Window w = e.xmap.window;
                if (e.xmap.override_redirect || !ours(w)) break;
                g_known.insert(w);
                XWindowAttributes a;
                if (XGetWindowAttributes(dpy, w, &a)) {
                    std::printf("map 0x%lx %dx%d\n", w, a.width, a.height);
                    std::fflush(stdout);
                }
                // A window that asks to start in fullscreen gets it.
                if (has_state(w, NET_WM_STATE_FULLSCREEN)) {
                    fullscreen(w, true);
                    XFlush(dpy);
                }
                break;
            }
            case UnmapNotify:
                if (g_known.contains(e.xunmap.window)) say("unmap", e.xunmap.window);
                break;
            case DestroyNotify:
                if (g_known.erase(e.xdestroywindow.window)) say("destroy", e.xdestroywindow.window);
                break;
            case ClientMessage: {
                Window w = e.xclient.window;
                if (!ours(w)) break;
                if (e.xclient.message_type == NET_WM_STATE) {
                    long action = e.xclient.data.l[0];  // 0 remove, 1 add, 2 toggle
                    for (int i = 1; i <= 2; ++i) {
                        if (static_cast<Atom>(e.xclient.data.l[i]) != NET_WM_STATE_FULLSCREEN) continue;
                        bool on = action == 1 || (action == 2 && !has_state(w, NET_WM_STATE_FULLSCREEN));
                        fullscreen(w, on);
                    }
                } else if (e.xclient.message_type == WM_CHANGE_STATE && e.xclient.data.l[0] == IconicState) {
                    set_state(w, NET_WM_STATE_HIDDEN, true);
                    say("iconify", w);
                }
                XFlush(dpy);
                break;
            }
            default: break;
        }
    }
}
