/*
 * Sends a desktop notification through libnotify on the main thread, starting the library on first
 * use and logging a warning when a step fails.
 */
#include "desktop/notifications.hpp"

#include "base/identity.hpp"
#include "base/logging.hpp"
#include "desktop/main_thread.hpp"
#include "desktop/tray/tray.hpp"

#include <libnotify/notify.h>

namespace av::window {

void show_notification(const std::string& title, const std::string& body) {
    // Copies both texts, because a posted call can run after the caller's strings are gone.
    run_on_main([title, body] {
        auto logger = log::target(tray::kTrayLogTarget);
        // Checked at every notification, so a failed start is tried again the next time.
        if (!notify_is_initted() && !notify_init(std::string(identity::product_name).c_str())) {
            logger->warn("Could not show a notification: the notification library did not start");
            return;
        }
        NotifyNotification* notification = notify_notification_new(title.c_str(), body.c_str(), nullptr);
        GError* error = nullptr;
        if (!notify_notification_show(notification, &error)) {
            logger->warn("Could not show a notification: {}", error ? error->message : "unknown error");
            if (error) g_error_free(error);
        }
        g_object_unref(notification);
    });
}

}  // namespace av::window
