// The one sender of desktop notifications (libnotify). Callable from any thread: the notification
// is sent from the main thread, so no task of the runtime ever waits on the notification daemon.
#pragma once
#include <string>

namespace av::window {

// Shows a notification with this title and body and nothing else; a failure is only logged.
void show_notification(const std::string& title, const std::string& body);

}  // namespace av::window
