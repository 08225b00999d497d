#include "desktop/tray/desktop_start.hpp"

#include "app/app.hpp"
#include "base/logging.hpp"
#include "desktop/notifications.hpp"
#include "desktop/tray/tray.hpp"
#include "update/state.hpp"

namespace av::tray {

std::optional<bool> start_tray_and_updates(App& app, GdkPixbuf* icon) {
    try {
        create_tray_icon(app, icon);
    } catch (const std::exception& e) {
        log::target("ambrel_data_lib")->warn("System tray unavailable; closing the window will quit: {}", e.what());
    }
    auto updates = app.try_state<update::Updates>();
    if (!updates) return std::nullopt;
    auto hooks = updates->hooks();
    hooks.notify = window::show_notification;
    hooks.tray_version = set_tray_update_version;
    updates->set_hooks(std::move(hooks));
    return update::take_restart_note(updates->data_dir(), updates->current_version());
}

}  // namespace av::tray
