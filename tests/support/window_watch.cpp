// window_watch: reports what the window manager does to the top-level
// windows of one process. It only watches; the display's window manager (the
// test script starts openbox) grants or refuses what the client asks.
//
//   window_watch <pid>
//
// It exits with status 3 when no window manager owns the display's
// selection, else prints "watching <pid>" and then one line per event:
//   map <id> <w>x<h>        the window is shown (the size it was created with)
//   unmap <id>, destroy <id>
//   fullscreen on|off <id>  the window manager set or cleared the state
//   iconify|deiconify <id>
// The states are those the window manager keeps in _NET_WM_STATE while it
// manages a mapped window; what a client writes there before mapping is not
// a confirmation and is not reported until the manager has kept it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

Display* dpy;
Atom NET_WM_PID, NET_WM_STATE, NET_WM_STATE_FULLSCREEN, NET_WM_STATE_HIDDEN, WM_STATE;
long g_pid;

struct Tracked {
    int width = 0, height = 0;  // as created
    bool mapped = false;
    bool reported = false;    // ours: a map line was printed for it
    bool shown_once = false;  // ours, and mapped since the manager last let it go
    bool fullscreen = false, hidden = false;
};
std::map<Window, Tracked> g_windows;

int ignore_errors(Display*, XErrorEvent*) { return 0; }

// The 32-bit items of a property (long-sized on the client side, as Xlib
// hands them over); none when it is missing.
std::vector<long> property(Window w, Atom name, Atom type) {
    Atom actual;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    std::vector<long> out;
    if (XGetWindowProperty(dpy, w, name, 0, 64, False, type, &actual, &format, &n, &after, &data) == Success && data &&
        format == 32) {
        auto* items = reinterpret_cast<long*>(data);
        out.assign(items, items + n);
    }
    if (data) XFree(data);
    return out;
}

bool ours(Window w) {
    auto pid = property(w, NET_WM_PID, XA_CARDINAL);
    return pid.size() == 1 && pid[0] == g_pid;
}

void say(const char* what, Window w) {
    std::printf("%s 0x%lx\n", what, w);
    std::fflush(stdout);
}

// Compares the states the window manager keeps with the ones last reported;
// nothing before the manager has taken the window on (WM_STATE).
void check_state(Window w, Tracked& t) {
    if (!t.shown_once || property(w, WM_STATE, WM_STATE).empty()) return;
    auto atoms = property(w, NET_WM_STATE, XA_ATOM);
    auto has = [&](Atom a) { return std::find(atoms.begin(), atoms.end(), static_cast<long>(a)) != atoms.end(); };
    bool fullscreen = has(NET_WM_STATE_FULLSCREEN), hidden = has(NET_WM_STATE_HIDDEN);
    if (fullscreen != t.fullscreen) say(fullscreen ? "fullscreen on" : "fullscreen off", w);
    if (hidden != t.hidden) say(hidden ? "iconify" : "deiconify", w);
    t.fullscreen = fullscreen;
    t.hidden = hidden;
}

// The manager let the window go (withdrawn): the next time it is taken on
// its states start from nothing.
void withdrawn(Tracked& t) {
    t.shown_once = false;
    t.fullscreen = t.hidden = false;
}

void on_mapped(Window w, Tracked& t) {
    if (t.mapped) return;
    t.mapped = true;
    if (!ours(w)) return;
    std::printf("map 0x%lx %dx%d\n", w, t.width, t.height);
    std::fflush(stdout);
    t.reported = t.shown_once = true;
    check_state(w, t);
}

// Starts watching a top-level window and catches up with what happened to it
// before the watch took effect.
void track(Window w, int width, int height) {
    if (g_windows.contains(w)) return;
    XSelectInput(dpy, w, StructureNotifyMask | PropertyChangeMask);
    XSync(dpy, False);
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy, w, &a)) return;  // already gone
    if (a.override_redirect) return;
    auto& t = g_windows[w];
    t.width = width;
    t.height = height;
    if (a.map_state != IsUnmapped) on_mapped(w, t);
}

// Windows that exist already: children of the root, and of the manager's
// frames.
void track_existing(Window root) {
    Window r, parent, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy, root, &r, &parent, &children, &n)) return;
    std::vector<Window> tops(children, children + n);
    if (children) XFree(children);
    for (Window top : tops) {
        std::vector<Window> candidates{top};
        Window* inner = nullptr;
        unsigned m = 0;
        if (XQueryTree(dpy, top, &r, &parent, &inner, &m)) {
            candidates.insert(candidates.end(), inner, inner + m);
            if (inner) XFree(inner);
        }
        for (Window w : candidates) {
            XWindowAttributes a;
            if (XGetWindowAttributes(dpy, w, &a) && ours(w)) track(w, a.width, a.height);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: window_watch <pid>\n");
        return 2;
    }
    g_pid = std::strtol(argv[1], nullptr, 10);
    dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        std::fprintf(stderr, "window_watch: cannot open the display\n");
        return 1;
    }
    XSetErrorHandler(ignore_errors);
    std::string selection = "WM_S" + std::to_string(DefaultScreen(dpy));
    if (XGetSelectionOwner(dpy, XInternAtom(dpy, selection.c_str(), False)) == None) {
        std::printf("no window manager owns %s: run the tests under tools/with-display.sh\n", selection.c_str());
        return 3;
    }
    NET_WM_PID = XInternAtom(dpy, "_NET_WM_PID", False);
    NET_WM_STATE = XInternAtom(dpy, "_NET_WM_STATE", False);
    NET_WM_STATE_FULLSCREEN = XInternAtom(dpy, "_NET_WM_STATE_FULLSCREEN", False);
    NET_WM_STATE_HIDDEN = XInternAtom(dpy, "_NET_WM_STATE_HIDDEN", False);
    WM_STATE = XInternAtom(dpy, "WM_STATE", False);
    Window root = DefaultRootWindow(dpy);
    // New top-levels are created as children of the root (before the window
    // manager reparents them into its frames).
    XSelectInput(dpy, root, SubstructureNotifyMask);
    XSync(dpy, False);
    track_existing(root);
    std::printf("watching %ld\n", g_pid);
    std::fflush(stdout);

    for (;;) {
        XEvent e;
        XNextEvent(dpy, &e);
        switch (e.type) {
            case CreateNotify:
                if (e.xcreatewindow.parent == root && !e.xcreatewindow.override_redirect)
                    track(e.xcreatewindow.window, e.xcreatewindow.width, e.xcreatewindow.height);
                break;
            case MapNotify:
                if (auto it = g_windows.find(e.xmap.window); it != g_windows.end()) on_mapped(it->first, it->second);
                break;
            case UnmapNotify:
                if (auto it = g_windows.find(e.xunmap.window); it != g_windows.end() && it->second.mapped) {
                    it->second.mapped = false;
                    if (it->second.reported) say("unmap", it->first);
                }
                break;
            case DestroyNotify:
                if (auto it = g_windows.find(e.xdestroywindow.window); it != g_windows.end()) {
                    bool reported = it->second.reported;
                    g_windows.erase(it);
                    if (reported) say("destroy", e.xdestroywindow.window);
                }
                break;
            case PropertyNotify:
                if (e.xproperty.atom != NET_WM_STATE && e.xproperty.atom != WM_STATE) break;
                if (auto it = g_windows.find(e.xproperty.window); it != g_windows.end()) {
                    if (e.xproperty.atom == WM_STATE && e.xproperty.state == PropertyDelete)
                        withdrawn(it->second);
                    else
                        check_state(it->first, it->second);
                }
                break;
            default: break;
        }
    }
}
