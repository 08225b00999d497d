// Types keys into the program's window the way a keyboard does: the window is given the input
// focus and each key is pressed and released through the XTEST extension.
//   av_window_keys PID KEY...      (KEY: an X key name such as F1, F10, Left, Down, Return, or a chord
//                                   of them joined by "+", such as Control_L+s)
// Exits 0 once the keys are sent, 2 when the window or a key is not found (with the reason on
// standard error). Built with the tests only.
#include "program_window.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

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
    XWindowAttributes where;
    Display* display = av::test::open_for_input(std::atol(argv[1]), &where);
    if (!display) return 2;
    for (int i = 2; i < argc; ++i) {
        // A chord's keys go down in order and come up in reverse.
        std::vector<KeyCode> chord;
        const std::string keys = argv[i];
        for (std::size_t start = 0; start <= keys.size();) {
            const std::size_t end = std::min(keys.find('+', start), keys.size());
            const std::string name = keys.substr(start, end - start);
            const KeySym sym = XStringToKeysym(name.c_str());
            const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display, sym);
            if (!code) {
                std::fprintf(stderr, "no key %s on this keyboard\n", name.c_str());
                return 2;
            }
            chord.push_back(code);
            start = end + 1;
        }
        pause_between_keys();
        for (KeyCode code : chord) XTestFakeKeyEvent(display, code, True, CurrentTime);
        for (auto code = chord.rbegin(); code != chord.rend(); ++code)
            XTestFakeKeyEvent(display, *code, False, CurrentTime);
        XSync(display, False);
    }
    XCloseDisplay(display);
    return 0;
}
