// The program's main window on the test display: its largest shown top-level window, found by the
// _NET_WM_PID its toolkit sets. Shared by the helper programs that give the window input.
#pragma once
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdio>

namespace av::test {

inline long window_pid(Display* display, Window window) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, rest = 0;
    unsigned char* data = nullptr;
    long pid = 0;
    if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type,
                           &format, &count, &rest, &data) == Success &&
        data && count == 1 && format == 32)
        pid = *reinterpret_cast<long*>(data);
    if (data) XFree(data);
    return pid;
}

// The largest viewable top-level window of process `pid`, with its geometry in `where`; 0 when it
// has none.
inline Window program_window(Display* display, long pid, XWindowAttributes* where) {
    Window root = DefaultRootWindow(display), parent = 0, *children = nullptr, found = 0;
    unsigned int count = 0;
    if (!XQueryTree(display, root, &root, &parent, &children, &count)) return 0;
    long best = 0;
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(display, children[i], &a) || a.map_state != IsViewable) continue;
        if (window_pid(display, children[i]) != pid) continue;
        const long area = long(a.width) * a.height;
        if (area <= best) continue;
        best = area;
        found = children[i];
        *where = a;
    }
    if (children) XFree(children);
    return found;
}

// The display to give process `pid`'s window input through XTEST, with that window raised and
// given the input focus (its geometry in `where`); null, with the reason on standard error, when
// the display, the extension or the window is missing.
inline Display* open_for_input(long pid, XWindowAttributes* where) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "cannot open the display\n");
        return nullptr;
    }
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display, &event, &error, &major, &minor)) {
        std::fprintf(stderr, "the X server has no XTEST extension\n");
        XCloseDisplay(display);
        return nullptr;
    }
    const Window window = program_window(display, pid, where);
    if (!window) {
        std::fprintf(stderr, "the program shows no window\n");
        XCloseDisplay(display);
        return nullptr;
    }
    XRaiseWindow(display, window);
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    XSync(display, False);
    return display;
}

}  // namespace av::test
