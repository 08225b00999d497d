// Restores: copying a file destination or a bucket folder back with rclone, and the restic
// restore of one snapshot. Progress goes to the run's sink as `SyncProgress` reports.
#pragma once
#include "backup/engines/progress.hpp"
#include "backup/engines/rclone.hpp"
#include "backup/engines/restic.hpp"
#include "backup/plans/records.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace av::backup {

struct RcloneRestore {
    std::string run_id;
    std::string name;
    std::string source;
    std::string destination;
    std::optional<std::string> version_at;  // RFC 3339, for sources in object storage
};

// Copies `source` into `destination`; files it replaces go to ".ambrel-archive/<run folder>" there.
// Never throws: failures are the record's status and message.
rt::awaitable<plans::RunRecord> restore_with_rclone(RcloneRestore restore, RcloneContext& context,
                                                    ProgressSink progress);

struct ResticRestored {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
};

// restic's restore of a snapshot (or a folder in it) into `target`, verified. Throws AppError (Sync):
// "Restore cancelled. Files already restored are kept." or the failure of the step "Restoring".
rt::awaitable<ResticRestored> restore_restic_snapshot(const ResticInvocation& repository, std::string snapshot_id,
                                                      std::optional<std::string> folder, std::string target,
                                                      std::optional<CancelSignal> cancel, std::string run_id,
                                                      ProgressSink progress);

// "Restored and verified N file(s) (size) into <target>."
std::string restic_restore_message(const ResticRestored& restored, const std::string& target);

}  // namespace av::backup
