// Reading the properties of a client's windows on an X display, for the test
// programs that act as a window manager or a user.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace quarnel::testing {

// The _NET_WM_PID of the window; -1 when it has none.
inline long x11_pid_of(Display* dpy, Window w) {
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    long pid = -1;
    Atom prop = XInternAtom(dpy, "_NET_WM_PID", False);
    if (XGetWindowProperty(dpy, w, prop, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) == Success &&
        data && n == 1 && format == 32)
        pid = *reinterpret_cast<long*>(data);
    if (data) XFree(data);
    return pid;
}

}  // namespace quarnel::testing
