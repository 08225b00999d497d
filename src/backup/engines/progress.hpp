// The progress report of a run or a restore ("sync-progress"), as the engine steps make them. The
// run engine remembers the latest one of each run and sends every one to the page.
#pragma once
#include "base/json.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace av::backup {

struct SyncProgress {
    std::string run_id;
    std::string phase;
    std::optional<std::string> job_id;  // none for restores
    std::uint64_t bytes = 0;
    std::uint64_t total_bytes = 0;
    std::uint64_t transfers = 0;
    std::uint64_t total_transfers = 0;
    double speed = 0;
};

// Takes one report at a time on the caller's task; never fails.
using ProgressSink = std::function<void(const SyncProgress&)>;

// The event payload: job_id (null for restores), run_id, phase, bytes, total_bytes, transfers,
// total_transfers, speed (null when not finite).
Json sync_progress_json(const SyncProgress& progress);

}  // namespace av::backup
