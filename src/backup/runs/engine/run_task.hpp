// The task of one registered destination run: waits for a run permit (a cancel while waiting ends
// it at once), runs the body, stores the one result, frees the destination, tells the desktop and
// starts the report. The only place a run's result is written.
#pragma once
#include "backup/plans/records.hpp"
#include "backup/runs/engine/run_context.hpp"
#include "backup/runs/engine/run_state.hpp"
#include "platform/runtime/runtime.hpp"

#include <memory>
#include <string>

namespace av::runs {

struct RunTaskInput {
    App* app = nullptr;
    std::shared_ptr<BackupRuns> runs;
    std::string run_id;
    plans::SyncJob plan;  // as stored when the run was registered
    std::string destination_id;
    plans::RunTrigger trigger = plans::RunTrigger::Manual;
    CancelHandle cancel;
};

rt::awaitable<void> run_destination(RunTaskInput input, BackupRuns::TaskToken token);

// The body of a run holding a permit: pre-run command, destination and clash checks, then the step
// of the source kind. Never throws: every problem is the record's status and message.
rt::awaitable<plans::RunRecord> run_destination_body(const RunContext& context);

}  // namespace av::runs
