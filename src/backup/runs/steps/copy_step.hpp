// The folder copy step: one rclone transfer that brings a destination up to date with a folder, a
// connection folder or a bucket prefix, as a mirror ("sync") or a plain copy. Before writing it
// lists both sides and runs the change check; every file the copy replaces or deletes is kept
// under ".ambrel-archive/<run start>/" for 30 days (unless a versioned bucket keeps it); a mirror's
// deletions are capped near what the check planned; what was copied is verified.
#pragma once
#include "backup/runs/steps/copy_tally.hpp"

namespace av::runs {

inline constexpr std::int64_t kArchiveDays = 30;

// Never throws: every ending is the run's record. Destinations with dated run folders go to
// `run_folder_copy_step`.
rt::awaitable<plans::RunRecord> copy_folder_step(CopyJob job);

// The value of "--max-delete": the planned deletions (and replacements when they are archived),
// the approved run's when larger, twice that where archiving deletes after a copy (object
// storage), plus a tenth and 10.
std::uint64_t deletion_cap(const plans::GuardReport& report, const std::optional<plans::GuardReport>& approved,
                           bool archive, bool moves_delete = false);

}  // namespace av::runs
