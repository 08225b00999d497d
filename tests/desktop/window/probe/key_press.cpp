// Types keys into the program's window the way a keyboard does: the window is given the input
// focus and each key is pressed and released through the XTEST extension.
//   av_window_keys PID KEY...      (KEY: an X key name such as F1, F10, Left, Down, Return)
// Exits 0 once the keys are sent, 2 when the window or a key is not found (with the reason on
// standard error). Built with the tests only.
#include "program_window.hpp"

#include <X11/extensions/XTest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

// Keys come at a person's pace, so a menu that a key opens has taken the keyboard before the next.
void pause_between_keys() {
    const timespec gap{0, 250 * 1000 * 1000};
    nanosleep(&gap, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s PID KEY...\n", argv[0]);
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "cannot open the display\n");
        return 2;
    }
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display, &event, &error, &major, &minor)) {
        std::fprintf(stderr, "the X server has no XTEST extension\n");
        return 2;
    }
    XWindowAttributes where;
    const Window window = av::test::program_window(display, std::atol(argv[1]), &where);
    if (!window) {
        std::fprintf(stderr, "the program shows no window\n");
        return 2;
    }
    XRaiseWindow(display, window);
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    XSync(display, False);
    for (int i = 2; i < argc; ++i) {
        const KeySym sym = XStringToKeysym(argv[i]);
        const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display, sym);
        if (!code) {
            std::fprintf(stderr, "no key %s on this keyboard\n", argv[i]);
            return 2;
        }
        pause_between_keys();
        XTestFakeKeyEvent(display, code, True, CurrentTime);
        XTestFakeKeyEvent(display, code, False, CurrentTime);
        XSync(display, False);
    }
    XCloseDisplay(display);
    return 0;
}
