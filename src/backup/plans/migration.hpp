// One-time take-over of the earlier version's "saved-jobs.json": every saved job becomes a plan
// with one destination, the store is marked, and the old file is renamed
// "saved-jobs.migrated.json".
#pragma once
#include "backup/plans/store.hpp"

#include <cstdint>
#include <filesystem>

namespace av::plans {

// The number of plans converted (before the cut to 100 plans). Throws AppError: the store's own
// text when it is unavailable, IoError when the file cannot be read, "Jobs saved by an earlier
// version could not be read." when it is not a saved-jobs file, or the store's write error. Any
// failure leaves the file in place, to be tried again at the next start.
std::size_t migrate_saved_jobs(SyncStore& store, const std::filesystem::path& saved_jobs, std::int64_t now);

}  // namespace av::plans
