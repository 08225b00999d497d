/*
 * Hands a tray choice to a background task, so the menu does not wait for the start; without
 * registered backup runs it does nothing.
 */
#include "backup/runs/engine/tray_runs.hpp"

#include "app/app.hpp"
#include "app/i18n.hpp"
#include "backup/runs/engine/run_start.hpp"
#include "platform/runtime/attempt.hpp"

namespace av::runs {

void spawn_tray_plan_task(App& app, std::string plan_id) {
    if (!backup_runs(app)) return;
    rt::spawn(
        [](App* app, std::string plan_id) -> rt::awaitable<void> {
            // Only a failed start is reported here; the runs themselves report their own outcome.
            auto started = co_await rt::attempt_text<std::exception>(
                start_plan_run(*app, plan_id, std::nullopt, plans::RunTrigger::Manual));
            if (!started) app->shell().show_notification(translate_text("Sync not started"), started.failure());
        }(&app, std::move(plan_id)),
        "tray plan run");
}

}  // namespace av::runs
