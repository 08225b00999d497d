#include "desktop/tray/desktop_start.hpp"

#include "app/app.hpp"
#include "backup/runs/run_state.hpp"
#include "backup/runs/tray_runs.hpp"
#include "base/logging.hpp"
#include "desktop/notifications.hpp"
#include "desktop/main_thread.hpp"
#include "desktop/tray/tray.hpp"
#include "sync/quick_upload.hpp"
#include "update/state.hpp"

#include <chrono>
#include <future>
#include <memory>

namespace av::tray {
namespace {

// Quick upload asks from its workers; GTK answers only on the main thread. A main loop that does
// not answer soon (busy, or closing) counts as "not looking", so the notice is shown.
bool main_window_focused_from_any_thread() {
    if (window::on_main_thread()) return main_window_focused();
    auto answer = std::make_shared<std::promise<bool>>();
    auto focused = answer->get_future();
    window::run_on_main([answer] { answer->set_value(main_window_focused()); });
    if (focused.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return false;
    return focused.get();
}

}  // namespace

std::optional<bool> start_desktop_services(App& app, GdkPixbuf* icon) {
    TrayActions actions;
    actions.start_plan = [](App& app, const std::string& plan_id) { runs::spawn_tray_plan_task(app, plan_id); };
    try {
        create_tray_icon(app, icon, std::move(actions));
    } catch (const std::exception& e) {
        log::target("ambrel_data_lib")->warn("System tray unavailable; closing the window will quit: {}", e.what());
    }
    if (auto backup_runs = runs::backup_runs(app)) {
        backup_runs->set_desktop({window::show_notification, set_tray_backup_plans});
        runs::emit_sync_changed(app);  // fills the tray's plan list
    }
    if (auto quick_upload = app.try_state<QuickUpload>())
        quick_upload->set_notices({window::show_notification, main_window_focused_from_any_thread});
    auto updates = app.try_state<update::Updates>();
    if (!updates) return std::nullopt;
    auto hooks = updates->hooks();
    hooks.notify = window::show_notification;
    hooks.tray_version = set_tray_update_version;
    updates->set_hooks(std::move(hooks));
    return update::take_restart_note(updates->data_dir(), updates->current_version());
}

}  // namespace av::tray
