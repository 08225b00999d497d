/*
 * Carries one registered destination run from the wait in line to its cleared map entry. Each
 * ending, whether a cancel, a missing destination, a normal return or an exception, becomes one
 * RunRecord, which the later steps share. The order matters: the permit goes back first, then the
 * record is stored, then the running entry is removed, and only then are the desktop, the pages
 * and the report told. Store work goes through a blocking worker, because the store lock blocks
 * its thread.
 */
#include "backup/runs/engine/run_task.hpp"

#include "app/app.hpp"
#include "app/i18n.hpp"
#include "backup/plans/log_targets.hpp"
#include "backup/plans/operations.hpp"
#include "backup/plans/schedule.hpp"
#include "backup/runs/engine/outcomes.hpp"
#include "backup/runs/engine/report.hpp"
#include "base/logging.hpp"
#include "platform/runtime/attempt.hpp"

namespace av::runs {
using namespace plans;

namespace {

// The first run to a new encrypted destination whose key was never saved asks the user to save it.
std::optional<std::string> key_notice_plan_name(SyncService& service, const std::string& plan_id,
                                                const std::string& destination_id, std::int64_t started_at) {
    // Returns the plan's name when the notice is due, else nothing. The lookup goes from plan to
    // destination to the repository at the same place, all under one store lock, so the three
    // belong to the same state of the store.
    return service.with_store([&](SyncStore& store) -> std::optional<std::string> {
        if (!store.available()) return std::nullopt;
        const auto& data = store.data();
        for (const auto& job : data.jobs) {
            if (job.id != plan_id) continue;
            const auto* target = find_target(job.spec, destination_id);
            if (!target || target->engine != Engine::Encrypted) return std::nullopt;
            for (const auto& repo : data.repositories) {
                if (!same_place(repo.place, target->destination)) continue;
                // A repository created at or after the run's start was made by this run. With a
                // start at 1000 and a creation at 1005 the notice is due; a later run starting at
                // 2000 finds 1005 < 2000 and stays silent, even if the key is still unsaved.
                if (!repo.key_saved_at && repo.created_at >= started_at) return job.spec.name;
                return std::nullopt;
            }
            return std::nullopt;
        }
        return std::nullopt;
    });
}

}  // namespace

// Input and token are taken by value, so they live in the coroutine frame: the token counts this
// task as working until the frame ends, which is after the map entry is gone.
rt::awaitable<void> run_destination(RunTaskInput input, BackupRuns::TaskToken token) {
    auto& runs = *input.runs;
    App& app = *input.app;
    const auto key = destination_key(input.plan.id, input.destination_id);

    RunContext context;
    context.app = input.app;
    context.runs = input.runs;
    context.plan = input.plan;
    context.run_id = input.run_id;
    context.cancel = input.cancel;
    context.trigger = input.trigger;
    const Target* target = find_target(input.plan.spec, input.destination_id);
    const TargetState* state = find_target_state(input.plan, input.destination_id);
    // The start time comes from the plan copy's last run when there is one, and from the clock
    // otherwise. The key notice below compares against this same value.
    context.started_at = state && state->last_run ? state->last_run->started_at : runs.now();
    if (target)
        context.destination = *target;
    else
        context.destination.id = input.destination_id;

    RunRecord record;
    {
        // A cancel while waiting ends the run at once; it gives up its place in line.
        auto permit = co_await runs.permits().acquire(input.cancel->signal());
        // The second test catches a cancel that fires after the permit was granted but before the
        // body starts.
        if (!permit || input.cancel->is_set()) {
            record = run_record_with_text(context, RunStatus::Cancelled, "Cancelled before it started.");
        } else if (!target) {
            record = run_record_with_text(context, RunStatus::Failed, "This destination is no longer in the plan.");
        } else {
            // An exception comes back as text in `ran` instead of leaving the coroutine, since
            // leaving here would skip the store and the removal of the running entry.
            auto ran = co_await rt::attempt_text<std::exception>(run_destination_body(context));
            record = ran ? std::move(*ran) : run_failure_record(context, ran.failure());
        }
    }  // the permit is released here, before the result is stored

    // Copies the record, because the notification and the report still need it afterwards. A
    // failed save is logged and the run goes on to free its destination.
    auto finish = [&runs, plan_id = input.plan.id, destination_id = input.destination_id, record] {
        try {
            runs.service().with_store(
                [&](SyncStore& store) { store_finish_run(store, plan_id, destination_id, record); });
        } catch (const std::exception& e) {
            log::target(plans::kSyncJobsLog)->warn("Could not save the result of a sync run: {}", e.what());
        }
    };
    // Tested before the save, so that the stored record stays "running". The entry is still
    // removed, otherwise idle() would never turn true.
    if (runs.quitting()) {  // ended by the quit: the next start records it, as after a crash
        runs.running().remove(key);
        co_return;
    }
    co_await rt::run_blocking(std::move(finish));

    auto notice = [&runs, plan_id = input.plan.id, destination_id = input.destination_id,
                   started_at = context.started_at] {
        try {
            return key_notice_plan_name(runs.service(), plan_id, destination_id, started_at);
        } catch (const std::exception&) {
            return std::optional<std::string>();
        }
    };
    if (auto name = co_await rt::run_blocking(std::move(notice)))
        app.shell().show_notification(translate_text("Save the decryption key"),
                                      translate_template("\"{name}\" is now backed up encrypted. Save its key file in "
                                                         "Ambervault: without it the backup cannot be restored on "
                                                         "another computer.",
                                                         {{"name", *name}}));

    // Removed only after the result is stored: until then with_store_unless_running refuses
    // changes to this plan. It comes before the change event, so a page that reloads on it no
    // longer finds the destination running.
    runs.running().remove(key);
    notify_run_outcome(app, record);
    emit_sync_changed(app);
    spawn_run_report(app, std::move(record));
    (void)token;
}

}  // namespace av::runs
