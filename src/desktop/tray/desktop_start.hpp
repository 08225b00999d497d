// The desktop's part of start-up after the services: the tray icon (a desktop without a tray
// leaves the program without one, so closing the window quits) with its backup plans to run,
// the notifications of quick upload, backup runs and the updater, the updater's tray item, and
// the restart note that may ask to start hidden.
#pragma once
#include <optional>

typedef struct _GdkPixbuf GdkPixbuf;

namespace av {
class App;
}

namespace av::tray {

// Main thread. Gives the restart note's "start hidden" answer, when there is a fresh note.
std::optional<bool> start_desktop_services(App& app, GdkPixbuf* icon);

}  // namespace av::tray
