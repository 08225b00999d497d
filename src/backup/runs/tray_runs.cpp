/*
 * Starts a plan by hand from the tray as a detached task; a start that throws a standard exception
 * ends as a notification.
 */
#include "backup/runs/tray_runs.hpp"

#include "app/app.hpp"
#include "app/i18n.hpp"
#include "backup/runs/run_start.hpp"

namespace av::runs {

void spawn_tray_plan_task(App& app, std::string plan_id) {
    if (!backup_runs(app)) return;
    // The lambda captures nothing: its arguments are copied into the coroutine's frame, which
    // outlives the lambda object.
    rt::spawn(
        [](App* app, std::string plan_id) -> rt::awaitable<void> {
            std::optional<std::string> failure;
            try {
                co_await start_plan_run(*app, plan_id, std::nullopt, plans::RunTrigger::Manual);
            } catch (const std::exception& e) {
                failure = e.what();
            }
            if (failure) app->shell().show_notification(translate_text("Sync not started"), *failure);
        }(&app, std::move(plan_id)),
        "tray plan run");
}

}  // namespace av::runs
