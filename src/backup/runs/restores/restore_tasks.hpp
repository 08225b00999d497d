// Restores run like backup runs: each waits for one of the two run permits, keeps its record in the
// history, reports progress under its run id, can be cancelled through its running-map entry, and
// ends with notifications and a report. The restore commands check the request, register the
// restore (`register_restore`) and spawn one of these tasks.
#pragma once
#include "backup/engines/rclone.hpp"
#include "backup/engines/restore.hpp"
#include "backup/runs/engine/run_state.hpp"

#include <memory>
#include <optional>
#include <string>

namespace av {
class App;
}

namespace av::runs {

inline constexpr std::string_view kRestoringText = "Restoring…";

// Puts the restore in the running map under its run id (no plan, no destination) and gives its
// cancel handle.
CancelHandle register_restore(BackupRuns& runs, const std::string& run_id);

// A running restore's hold on the folder it writes into (an engine path, with the identity of the
// server it is on; empty for this computer). Two restores never write into one folder, or into a
// folder inside the other's, at the same time.
class RestoreTargetClaim {
public:
    RestoreTargetClaim(std::string server, std::string path) : server_(std::move(server)), path_(std::move(path)) {}
    RestoreTargetClaim(RestoreTargetClaim&& other) noexcept;
    RestoreTargetClaim& operator=(RestoreTargetClaim&&) = delete;
    RestoreTargetClaim(const RestoreTargetClaim&) = delete;
    ~RestoreTargetClaim();

private:
    std::string server_;
    std::string path_;
};
// Nothing when a running restore already writes there.
std::optional<RestoreTargetClaim> claim_restore_target(std::string server, std::string path);
// "Another restore is writing into <folder>. Wait until it has finished, then restore again."
std::string restore_target_busy_text(const std::string& folder);

struct RestoreTask {
    App* app = nullptr;
    std::shared_ptr<BackupRuns> runs;
    backup::RcloneContext engine;  // its cancel signal is set from `cancel`
    backup::RcloneRestore job;
    CancelHandle cancel;
};

// Stores the first record ("Restoring…"), then restores. Returns at once.
void spawn_restore_files_task(RestoreTask task);

// A bucket folder of a storage profile to restore, as it is or as it was at `at` (ISO 8601), into
// `target`.
struct BucketRestore {
    std::string profile_id;
    std::string bucket;
    std::string prefix;  // empty, or ending in "/"
    std::optional<std::string> at;
    plans::Place target;
};
// Checks the request, prepares both places for the engine and starts the restore task; gives its
// run id. Throws AppError with the user's text.
rt::awaitable<std::string> start_bucket_restore(App& app, BucketRestore request);

// A restore point of a known encrypted backup (a snapshot id, or for encrypted files "" for the
// current files, a run folder or an archived version), optionally one folder of it, into `target`:
// an absolute local folder that is made when missing and must be empty.
struct RepositoryRestore {
    std::string repository_id;
    std::string snapshot_id;
    std::optional<std::string> root;
    std::string target;
};
// Checks the request, stores the first record and starts the restore task; gives its run id.
// Throws AppError with the user's text.
rt::awaitable<std::string> start_repository_restore(App& app, RepositoryRestore request);
// The same for an encrypted-files backup, whose first record the command stored; a completed
// restore's message says that every file was checked as it was decrypted.
void spawn_restore_encrypted_files_task(RestoreTask task);

}  // namespace av::runs
