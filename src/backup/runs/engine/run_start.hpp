// Where every backup run enters: the page, the tray, the scheduler and the approval of a stopped
// run. One run covers one destination of one plan; each gets its record "Waiting to start.", an
// entry in the running map and a task that waits for a run permit.
#pragma once
#include "backup/plans/records.hpp"
#include "backup/runs/engine/run_state.hpp"
#include "platform/runtime/runtime.hpp"

#include <optional>
#include <string>
#include <vector>

namespace av {
class App;
}

namespace av::runs {

// Every destination of the plan (those already running are skipped), or only `destination_id`.
// Gives the run ids; throws AppError (Sync) with the first refusal when nothing started.
rt::awaitable<std::vector<std::string>> start_plan_run(App& app, std::string plan_id,
                                                       std::optional<std::string> destination_id,
                                                       plans::RunTrigger trigger);

// Registers one destination run and spawns its task. Throws AppError (Sync): the store's load
// error, "Backup plan not found. Refresh the list.", "This destination is no longer in the plan.",
// "This destination is already being backed up.", "There is no stopped run to continue.".
rt::awaitable<std::string> start_destination_run(App& app, std::string plan_id, std::string destination_id,
                                                 plans::RunTrigger trigger);

// At start-up, before the scheduler, in the copy that holds the store's lock: records a run of an
// earlier process left "running" end as failed "Ambervault ended during this run." (the
// destination stays due, so the scheduler's first pass makes the run up) and removes the staging
// folders of those runs.
void recover_interrupted_runs(BackupRuns& runs);

inline constexpr std::string_view kInterruptedRunText = "Ambervault ended during this run.";

}  // namespace av::runs
