/*
 * Runs rclone restores as background tasks and keeps two of them from writing into the same or
 * nested folders at once. A caller registers the run for its cancel handle and then spawns the
 * task, which claims its destination, waits for a run permit, restores and builds a record. Claims
 * sit in one process-wide list behind a mutex and leave it when their RestoreTargetClaim is
 * destroyed. Completed, failed, busy and cancelled records all pass through the same closing
 * steps: free the claim, save, leave the running map, notify, report.
 */
#include "backup/runs/restore_tasks.hpp"

#include "app/app.hpp"
#include "app/i18n.hpp"
#include "backup/plans/operations.hpp"
#include "backup/plans/schedule.hpp"
#include "backup/runs/outcomes.hpp"
#include "backup/runs/progress.hpp"
#include "backup/runs/report.hpp"
#include "base/logging.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace av::runs {
using namespace plans;

namespace {

std::mutex claims_mutex;
std::vector<std::pair<std::string, std::string>> claims;  // (server, path) of running restores

// Equality is tested first, so in the second half path is longer than folder and the index
// folder.size() is in range. "/srv/ab" is not inside "/srv/a", as index 6 holds 'b'; "/srv/a/b"
// is, as index 6 holds '/'.
bool inside_or_same(std::string_view path, std::string_view folder) {
    return path == folder ||
           (path.starts_with(folder) && (folder.ends_with('/') || folder.ends_with(':') || path[folder.size()] == '/'));
}

// The server a restore writes to: its destination remote's settings, or nothing for this computer.
std::string restore_server(const backup::RcloneContext& engine, const std::string& destination) {
    auto colon = destination.find(':');
    if (destination.starts_with('/') || colon == std::string::npos) return {};
    const std::string prefix = "rclone_config_" + ascii_lower(destination.substr(0, colon)) + "_";
    std::string server = destination.substr(0, colon + 1) + "\n";
    for (const auto& [key, value] : engine.remote.env)
        if (ascii_lower(key).starts_with(prefix)) server += key + "=" + value + "\n";
    return server + engine.remote.config;
}

// A failed save is logged and swallowed, because restore_task must still go on to remove the
// running entry and notify.
rt::awaitable<void> put_record(BackupRuns& runs, RunRecord record) {
    auto work = [&runs, record = std::move(record)] {
        try {
            runs.service().with_store([&](SyncStore& store) { store_put_run_record(store, record); });
        } catch (const std::exception& e) {
            log::target("ambrel_data_lib::syncjobs")->warn("Could not save the result of a sync run: {}", e.what());
        }
    };
    co_await rt::run_blocking(std::move(work));
}

rt::awaitable<void> restore_task(RestoreTask task, bool encrypted, BackupRuns::TaskToken token) {
    auto& runs = *task.runs;
    App& app = *task.app;
    const std::string run_id = task.job.run_id;
    const std::int64_t started_at = unix_now_secs();
    if (!encrypted) {
        co_await put_record(runs, new_run_record(run_id, std::nullopt, task.job.name, RunTrigger::Restore, started_at,
                                                 RunStatus::Running, std::string(kRestoringText)));
        emit_sync_changed(app);
    }

    RunRecord record;
    // Claimed before the wait for a permit, so a second restore into the same folder fails at once
    // and does not queue behind the first.
    auto claim = claim_restore_target(restore_server(task.engine, task.job.destination), task.job.destination);
    if (!claim) {
        record = new_run_record(run_id, std::nullopt, task.job.name, RunTrigger::Restore, started_at, RunStatus::Failed,
                                restore_target_busy_text(backup::strip_remote_name(task.job.destination)));
    } else {
        auto permit = co_await runs.permits().acquire(task.cancel->signal());
        if (!permit || task.cancel->is_set()) {
            record = new_run_record(run_id, std::nullopt, task.job.name, RunTrigger::Restore, started_at,
                                    RunStatus::Cancelled, "Cancelled before it started.");
        } else {
            task.engine.cancel = task.cancel->signal();
            auto sink = [app = task.app, runs = task.runs, run_id](const backup::SyncProgress& p) {
                emit_restore_progress(*app, *runs, run_id, p.bytes, p.total_bytes, p.transfers, p.total_transfers);
            };
            std::string target = task.job.destination;
            record = co_await backup::restore_with_rclone(task.job, task.engine, std::move(sink));
            if (encrypted && record.status == RunStatus::Completed)
                record.message +=
                    " Decrypted into " + target + "; each file's integrity was checked as it was decrypted.";
        }
    }

    // Freed before the result becomes visible, so a user who sees this restore end can start the
    // next one into the same folder.
    claim.reset();
    co_await put_record(runs, record);
    runs.running().remove(run_id);
    notify_run_outcome(app, record);
    if (record.status == RunStatus::Completed)
        runs.show_notification(translate_text("Restore finished"), record.message);
    emit_sync_changed(app);
    spawn_run_report(app, std::move(record));
    (void)token;
}

}  // namespace

// The emptied path tells the destructor of the moved-from claim to leave the list alone; a plain
// string move does not promise an empty source.
RestoreTargetClaim::RestoreTargetClaim(RestoreTargetClaim&& other) noexcept
    : server_(std::move(other.server_)), path_(std::exchange(other.path_, std::string())) {}

RestoreTargetClaim::~RestoreTargetClaim() {
    if (path_.empty()) return;
    std::lock_guard lock(claims_mutex);
    auto it = std::find(claims.begin(), claims.end(), std::pair(server_, path_));
    if (it != claims.end()) claims.erase(it);
}

// Trailing slashes are cut so that "/srv/a/" and "/srv/a" compare equal, while "/" and a remote
// root such as "dest:/" stay whole. The overlap is tested both ways, since either folder may be
// the outer one.
std::optional<RestoreTargetClaim> claim_restore_target(std::string server, std::string path) {
    while (path.size() > 1 && path.ends_with('/') && !path.ends_with(":/")) path.pop_back();
    std::lock_guard lock(claims_mutex);
    for (const auto& [other_server, other_path] : claims)
        if (other_server == server && (inside_or_same(path, other_path) || inside_or_same(other_path, path)))
            return std::nullopt;
    claims.emplace_back(server, path);
    return RestoreTargetClaim(std::move(server), std::move(path));
}

std::string restore_target_busy_text(const std::string& folder) {
    return "Another restore is writing into " + folder + ". Wait until it has finished, then restore again.";
}

// The running map and the task share this one cancel source, so setting it reaches the restore
// while it waits for a permit and while it copies.
CancelHandle register_restore(BackupRuns& runs, const std::string& run_id) {
    auto cancel = std::make_shared<backup::CancelSource>();
    runs.running().insert(run_id, RunningEntry{run_id, std::nullopt, std::nullopt, cancel, std::nullopt});
    return cancel;
}

void spawn_restore_files_task(RestoreTask task) {
    // Taken in its own statement, because task.runs is gone once task has been moved into the
    // coroutine.
    auto token = task.runs->track_task();
    rt::spawn(restore_task(std::move(task), false, std::move(token)), "restore");
}

void spawn_restore_encrypted_files_task(RestoreTask task) {
    auto token = task.runs->track_task();
    rt::spawn(restore_task(std::move(task), true, std::move(token)), "encrypted restore");
}

}  // namespace av::runs
