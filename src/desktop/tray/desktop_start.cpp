/*
 * Creates the tray icon, has the plan list sent out when backup runs exist, and returns what the
 * updater's restart note says.
 */
#include "desktop/tray/desktop_start.hpp"

#include "app/app.hpp"
#include "backup/runs/engine/run_state.hpp"
#include "backup/runs/engine/tray_runs.hpp"
#include "base/logging.hpp"
#include "desktop/tray/tray.hpp"
#include "update/state.hpp"

#include <memory>

namespace av::tray {

std::optional<bool> start_desktop_services(App& app, GdkPixbuf* icon) {
    TrayActions actions;
    actions.start_plan = [](App& app, const std::string& plan_id) { runs::spawn_tray_plan_task(app, plan_id); };
    // A failed tray ends as a warning, so the steps below run on a desktop without one.
    try {
        create_tray_icon(app, icon, std::move(actions));
    } catch (const std::exception& e) {
        log::target(log::kAppTarget)->warn("System tray unavailable; closing the window will quit: {}", e.what());
    }
    if (runs::backup_runs(app)) runs::emit_sync_changed(app);  // fills the tray's plan list
    auto updates = app.try_state<update::Updates>();
    // Without the updater there is no note to read, and the caller gets no answer rather than
    // "false".
    if (!updates) return std::nullopt;
    return update::take_restart_note(updates->data_dir(), updates->current_version());
}

}  // namespace av::tray
