// What one destination run hands to every step: the application, the run state, the plan as it
// was stored when the run was registered, the destination, the run's id, its cancel handle, when
// it was registered and what started it.
#pragma once
#include "backup/engines/cancel.hpp"
#include "backup/plans/records.hpp"
#include "backup/runs/engine/run_state.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace av {
class App;
}

namespace av::runs {

struct RunContext {
    App* app = nullptr;
    std::shared_ptr<BackupRuns> runs;
    plans::SyncJob plan;
    plans::Target destination;
    std::string run_id;
    CancelHandle cancel;
    std::int64_t started_at = 0;
    plans::RunTrigger trigger = plans::RunTrigger::Manual;

    plans::SyncService& service() const { return runs->service(); }
    // The key of the run in the running map.
    std::string key() const { return destination_key(plan.id, destination.id); }
    backup::CancelSignal cancel_signal() const { return cancel->signal(); }
    bool cancelled() const { return cancel->is_set(); }
};

}  // namespace av::runs
