// A stop from the session or a terminal (SIGTERM, SIGINT) ends the event loop as "Quit" does, so
// running work gets the same bounded clean-up as on a quit from the menu or the tray.
#pragma once

#include <array>

typedef struct _GApplication GApplication;

namespace av {

// Made on the main thread before the event loop runs; the signals quit `application` while it lives.
class QuitOnStopSignals {
public:
    explicit QuitOnStopSignals(GApplication* application);
    ~QuitOnStopSignals();
    QuitOnStopSignals(const QuitOnStopSignals&) = delete;
    QuitOnStopSignals& operator=(const QuitOnStopSignals&) = delete;

private:
    std::array<unsigned int, 2> sources_{};
};

}  // namespace av
