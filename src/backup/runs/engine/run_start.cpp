/*
 * Starts backup runs and closes those an earlier process left open. A start for a plan lists its
 * destinations and starts them one by one; each start writes the record and the running map entry
 * in one store section, then spawns the task that does the work. The task and the map entry share
 * one cancel handle, so a cancel through the map reaches the run. Recovery goes over the stored
 * records instead, ends those still marked running and then deletes their staging folders.
 */
#include "backup/runs/engine/run_start.hpp"

#include "app/app.hpp"
#include "backup/plans/log_targets.hpp"
#include "backup/plans/operations.hpp"
#include "backup/plans/schedule.hpp"
#include "backup/runs/engine/run_task.hpp"
#include "backup/runs/steps/staging.hpp"
#include "backup/sources/images/server_images.hpp"
#include "base/error.hpp"
#include "base/ids.hpp"
#include "base/logging.hpp"
#include "base/private_folder.hpp"
#include "platform/runtime/attempt.hpp"

#include <fstream>
#include <iterator>

namespace av::runs {
using namespace plans;

namespace {

// The whole (small) file, or nothing when there is none.
std::optional<std::string> read_text_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::shared_ptr<BackupRuns> runs_of(const App& app) {
    auto runs = backup_runs(app);
    if (!runs) throw AppError::sync("Backups are not available.");
    return runs;
}

}  // namespace

// Takes the list in one store section and starts each destination in its own. For destinations A,
// B and C with B running, B is passed over and the ids of A and C come back. If A is refused and C
// starts, the call still succeeds with C's id alone.
rt::awaitable<std::vector<std::string>> start_plan_run(App& app, std::string plan_id,
                                                       std::optional<std::string> destination_id, RunTrigger trigger) {
    auto runs = runs_of(app);
    auto list_work = [runs, plan_id, destination_id] {
        return runs->service().with_store([&](SyncStore& store) {
            const auto& job = find_job(store.data(), plan_id);
            std::vector<std::string> ids;
            if (destination_id) {
                if (!find_target(job.spec, *destination_id))
                    throw AppError::sync("This destination is no longer in the plan.");
                ids.push_back(*destination_id);
            } else {
                for (const auto& t : job.spec.targets) ids.push_back(t.id);
            }
            return ids;
        });
    };
    auto ids = co_await rt::run_blocking(std::move(list_work));

    std::vector<std::string> started;
    std::optional<AppError> last_error;
    for (const auto& id : ids) {
        // Only a run of the whole plan passes over busy destinations. A destination asked for by
        // id goes on, so that the caller gets the refusal. This look is a shortcut; the check
        // under the store lock decides.
        if (!destination_id && runs->running().is_destination_running(plan_id, id)) continue;
        // Caught per destination, so one refusal does not keep the rest from starting. A later
        // refusal replaces an earlier one in `last_error`.
        auto run_id = co_await rt::attempt<AppError>(start_destination_run(app, plan_id, id, trigger));
        if (run_id)
            started.push_back(std::move(*run_id));
        else
            last_error = run_id.failure();
    }
    if (!started.empty()) co_return started;
    if (last_error) throw *last_error;
    throw AppError::sync("Every destination of this plan is already being backed up.");
}

rt::awaitable<std::string> start_destination_run(App& app, std::string plan_id, std::string destination_id,
                                                 RunTrigger trigger) {
    auto runs = runs_of(app);
    struct Registered {
        std::string run_id;
        SyncJob plan;
        CancelHandle cancel;
    };
    // The running check, the record and the registration happen in one store-lock section, so two
    // starts of one destination cannot both succeed (lock order: store, then running map).
    auto work = [runs, plan_id, destination_id, trigger] {
        return runs->service().with_store([&](SyncStore& store) {
            auto key = destination_key(plan_id, destination_id);
            // Thrown before anything is stored, so a refused start leaves no record.
            if (runs->running().contains(key)) throw AppError::sync("This destination is already being backed up.");
            Registered r;
            r.run_id = new_uuid_v4();
            // Comes before the map insert: if the store refuses, the throw leaves no entry behind
            // that would block later starts.
            r.plan = store_start_run(store, plan_id, destination_id, trigger, r.run_id, runs->now());
            r.cancel = std::make_shared<backup::CancelSource>();
            runs->running().insert(key, RunningEntry{r.run_id, plan_id, destination_id, r.cancel, std::nullopt});
            return r;
        });
    };
    auto registered = co_await rt::run_blocking(std::move(work));
    // Sent once the record and the map entry exist, so a page that reloads on it can see the new
    // run.
    emit_sync_changed(app);

    RunTaskInput input;
    input.app = &app;
    input.runs = runs;
    input.run_id = registered.run_id;
    input.plan = std::move(registered.plan);
    input.destination_id = destination_id;
    input.trigger = trigger;
    input.cancel = registered.cancel;
    // The token is made here, before the task first runs. The map entry already exists, so a wait
    // for idle sees the run at every moment in between.
    rt::spawn(run_destination(std::move(input), runs->track_task()), "backup run");
    co_return registered.run_id;
}

void recover_interrupted_runs(BackupRuns& runs) {
    // The staging folders of the ended runs: a run killed while making an image leaves it there.
    std::vector<std::filesystem::path> staging;
    runs.service().with_store([&](SyncStore& store) {
        // With no usable store nothing is collected, so no staging folder is removed either.
        if (!store.available()) return;
        // Copies are gathered first, because the store calls further down may change the history
        // and states these loops walk.
        std::vector<RunRecord> left;
        for (const auto& record : store.data().history)
            if (record.status == RunStatus::Running) left.push_back(record);
        // A destination's last run may be missing from the history, so it is looked up there too,
        // once per id. With r1 running in the history and r1 and r2 as last runs, `left` holds r1
        // and r2.
        for (const auto& job : store.data().jobs)
            for (const auto& state : job.targets)
                if (state.last_run && state.last_run->status == RunStatus::Running) {
                    bool known = false;
                    for (const auto& r : left) known = known || r.id == state.last_run->id;
                    if (!known) left.push_back(*state.last_run);
                }
        for (auto record : left) {
            record.status = RunStatus::Failed;
            record.message = std::string(kInterruptedRunText);
            // A clock now behind the start gives an end equal to the start.
            record.finished_at = std::max(runs.now(), record.started_at);
            if (record.job_id && record.target_id) {
                staging.push_back(staging_path(runs.service().data_dir(), *record.job_id, *record.target_id));
                // An image run may have left snapshots on its server: the record names those it had.
                if (auto noted = read_text_file(staging.back() / sources::kServerLeftoversFile))
                    if (auto leftovers = sources::ended_run_leftovers(*noted); !leftovers.empty())
                        record.message += " " + leftovers;
            }
            // Caught per record, so one that cannot be saved does not stop the others. Its staging
            // folder is already on the list and is still removed.
            try {
                if (record.job_id && record.target_id)
                    store_finish_cut_run(store, *record.job_id, *record.target_id, record);
                else
                    store_put_run_record(store, record);
            } catch (const std::exception& e) {
                log::target(plans::kSyncJobsLog)->warn("Could not save the result of a sync run: {}", e.what());
            }
        }
    });
    // Must come after the loop above, which reads the leftovers file out of these folders. It also
    // keeps the deletes out of the store section.
    for (const auto& folder : staging) remove_work_folder(folder);
}

}  // namespace av::runs
