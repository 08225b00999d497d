// Clicks the middle of the program's window the way a mouse does: the pointer is moved there and
// its first button pressed and released through the XTEST extension.
//   av_window_click PID
// Exits 0 once the click is sent, 2 when the window is not found (with the reason on standard
// error). Built with the tests only.
#include "program_window.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

// A hand on the mouse rests a moment between moving it and pressing, so the page has seen the
// pointer arrive (hover) before the button goes down.
void pause() {
    const timespec gap{0, 150 * 1000 * 1000};
    nanosleep(&gap, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PID\n", argv[0]);
        return 2;
    }
    XWindowAttributes where;
    Display* display = av::test::open_for_input(std::atol(argv[1]), &where);
    if (!display) return 2;
    XTestFakeMotionEvent(display, -1, where.x + where.width / 2, where.y + where.height / 2, CurrentTime);
    XSync(display, False);
    pause();
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XSync(display, False);
    XCloseDisplay(display);
    return 0;
}
