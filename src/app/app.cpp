/*
 * Holds the window shell that events go through, and logs notifications when no desktop shows
 * them.
 */
#include "app/app.hpp"

#include "base/logging.hpp"

namespace av {

void WindowShell::show_notification(const std::string& title, const std::string& body) {
    log::target(log::kAppTarget)->info("Notification without a desktop: {}: {}", title, body);
}

App::App(std::shared_ptr<WindowShell> shell) : shell_(std::move(shell)) {}

}  // namespace av
