// The one task that starts backups by the clock and keeps the central report fresh. It does not
// compute schedules: the plan store keeps each destination's next run; the scheduler compares
// those times with the clock (`BackupRuns::now`, which tests replace).
#pragma once
#include "backup/plans/records.hpp"
#include "backup/runs/engine/run_state.hpp"
#include "platform/runtime/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace av {
class App;
}

namespace av::runs {

struct DueItem {
    std::string plan_id;
    std::string destination_id;
    plans::RunTrigger trigger = plans::RunTrigger::Schedule;
};

// Enabled plans in stored order, their destinations without a stopped run whose next run has come:
// `schedule` up to 600 seconds late, `catch_up` later.
std::vector<DueItem> collect_due_items(const plans::SyncData& data, std::int64_t now);

// One pass: starts what is due (skipping running destinations) and publishes the report when it
// is due (never published or more than 6 hours ago) and the last attempt is more than 30 minutes
// old. Failures are logged.
rt::awaitable<void> scheduler_tick(App& app, std::shared_ptr<BackupRuns> runs);

inline constexpr auto kSchedulerFirstTick = std::chrono::seconds(45);
inline constexpr auto kSchedulerInterval = std::chrono::seconds(20);

// Spawns the endless scheduler task: first pass 45 s after the start, then every 20 s.
void spawn_scheduler(App& app);

}  // namespace av::runs
