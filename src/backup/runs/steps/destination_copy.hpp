// What the steps share at the destination: the destination opened for rclone and a folder copied
// into it with its progress (the dump and image steps), the one-way check of such a copy, and
// removals whose failure is only logged (a removal that fails leaves more kept, never less).
#pragma once
#include "backup/engines/rclone.hpp"
#include "backup/plans/log_targets.hpp"
#include "backup/runs/engine/run_context.hpp"
#include "platform/runtime/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace av::runs {

// The run's destination as each engine run of a step reaches it.
struct DestinationEngine {
    backup::RcloneContext rclone;
    std::string path;
    // The path as the run's messages show it: without the remote's name, a folder relative to
    // an SFTP home folder as it is.
    std::string shown;
    // False for SMB and FTPS: their copies are checked by size.
    bool can_compare_checksums = true;
};

// Every engine run through it creates its files 0600 and its folders 0700 on a local disk: dumps
// and images are for this user's eyes only. Throws AppError: rclone not found, or the refusals of
// `place_remote`.
rt::awaitable<DestinationEngine> open_destination(const RunContext& context);

struct FolderCopy {
    backup::RcloneOutput out;
    std::uint64_t copied = 0;
};

// "copy" of `source` into `destination` with the destination's bandwidth limit, its progress
// under `phase`. Throws AppError when rclone cannot run.
rt::awaitable<FolderCopy> copy_into_destination(const RunContext& context, backup::RcloneContext& rclone,
                                                std::string source, std::string destination, std::string phase);

// Every file of `source` is at `destination`, compared by checksum or only by size.
std::vector<std::string> one_way_check_args(std::string source, std::string destination, bool checksums);

// How a step logs a removal that failed: under its target, the engine's own failure for the step
// "Removing {path}", or `could_not_run` + " {path}: {error}" when rclone did not run.
struct RemovalLog {
    std::string_view target;
    std::string_view could_not_run;
};
// The run folders of the dated copy and the copy step's archives.
inline constexpr RemovalLog kRunFolderRemovalLog{plans::kRunnerLog, "Could not remove"};
// The dumps and image sets beyond those kept, and an image set that did not prove itself.
inline constexpr RemovalLog kSetRemovalLog{plans::kSyncJobsLog, "Removing"};

// The destination's folders of the run's entries (databases, machines), as given before.
plans::EntryFolders remembered_entry_folders(const RunContext& context);
// Keeps the folders given to the run's entries in the destination's state before anything is
// written into them, so that later runs find each entry where it was. A failure is only logged:
// the same entries get the same folders again.
rt::awaitable<void> remember_entry_folders(const RunContext& context, plans::EntryFolders folders);

// Adds this run to the destination's kept runs before it writes its sets, and gives them all: the
// runs whose sets its clean-up may count and remove. When the store cannot take it (only logged),
// this run alone, so that nothing older goes.
rt::awaitable<std::set<std::int64_t>> claim_kept_runs(const RunContext& context);
// Forgets the kept runs none of whose sets the clean-up found at the destination (`found`: the
// start times of every set still there). A failure is only logged.
rt::awaitable<void> keep_found_runs(const RunContext& context, std::set<std::int64_t> found);

// "purge" of a folder or "deletefile" of a file; true when it is removed. A failure is only
// logged, and not even that when the path was already gone.
rt::awaitable<bool> remove_at_destination(backup::RcloneContext& rclone, std::string command, std::string path,
                                          std::chrono::seconds limit, RemovalLog log);

}  // namespace av::runs
