/*
 * Restores buckets, encrypted files and restic snapshots into a folder, as background tasks that
 * can be cancelled. The two start functions check the request, register the run, spawn its task
 * and return the run id without waiting for the restore to end. Bucket and encrypted-files
 * restores share one rclone task; snapshots have their own restic task. Both tasks claim their
 * target in one process-wide list, so that no two restores write into the same or nested folders
 * of a server, and both wait for a run permit. They close alike: claim freed, record stored,
 * running entry removed, user notified, report started.
 */
#include "backup/runs/restores/restore_tasks.hpp"

#include "app/app.hpp"
#include "app/i18n.hpp"
#include "backup/engines/markers.hpp"
#include "backup/engines/remotes.hpp"
#include "backup/engines/restic.hpp"
#include "backup/plans/keys.hpp"
#include "backup/plans/log_targets.hpp"
#include "backup/plans/operations.hpp"
#include "backup/plans/schedule.hpp"
#include "backup/plans/validation.hpp"
#include "backup/runs/engine/outcomes.hpp"
#include "backup/runs/engine/progress.hpp"
#include "backup/runs/engine/report.hpp"
#include "backup/runs/steps/encrypted_backups.hpp"
#include "backup/runs/steps/encrypted_files.hpp"
#include "backup/runs/steps/place_remote.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/ids.hpp"
#include "base/logging.hpp"
#include "base/text.hpp"
#include "base/time_text.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

namespace av::runs {
using namespace plans;

namespace {

// Guards claims. It is held only while the list is scanned or changed, never across a co_await.
std::mutex claims_mutex;
std::vector<std::pair<std::string, std::string>> claims;  // (server, path) of running restores

// The index path[folder.size()] is in range because an equal path has already returned true, so
// path is longer here. With folder "/data/x", "/data/xy" has 'y' at index 7 and is outside, while
// "/data/x/y" has '/' there and is inside. A folder ending in '/' or ':' is a root whose children
// follow directly, as in "dest:photos" under "dest:".
bool inside_or_same(std::string_view path, std::string_view folder) {
    return path == folder ||
           (path.starts_with(folder) && (folder.ends_with('/') || folder.ends_with(':') || path[folder.size()] == '/'));
}

// The server a restore writes to: its destination remote's settings, or nothing for this computer.
std::string restore_server(const backup::RcloneContext& engine, const std::string& destination) {
    // A leading '/' wins over a colon, so "/mnt/a:b" is a local path and gets the empty server.
    auto colon = destination.find(':');
    if (destination.starts_with('/') || colon == std::string::npos) return {};
    const std::string prefix = "rclone_config_" + ascii_lower(destination.substr(0, colon)) + "_";
    std::string server = destination.substr(0, colon + 1) + "\n";
    // The remote's name alone does not tell servers apart, since start_bucket_restore passes the
    // same kDestinationRemote for each restore. Its settings are therefore part of the text: for
    // "Dest:photos" these are the variables that start with "rclone_config_dest_", in either
    // letter case.
    for (const auto& [key, value] : engine.remote.env)
        if (ascii_lower(key).starts_with(prefix)) server += key + "=" + value + "\n";
    return server + engine.remote.config;
}

// Stores a record on a blocking thread. A failure is logged and not passed on, because
// restore_task would otherwise stop before it removes the running entry. The captured reference to
// runs holds because the caller awaits the work and owns a share of runs through its task.
rt::awaitable<void> put_record(BackupRuns& runs, RunRecord record) {
    auto work = [&runs, record = std::move(record)] {
        try {
            runs.service().with_store([&](SyncStore& store) { store_put_run_record(store, record); });
        } catch (const std::exception& e) {
            log::target(plans::kSyncJobsLog)->warn("Could not save the result of a sync run: {}", e.what());
        }
    };
    co_await rt::run_blocking(std::move(work));
}

// The task and the token are parameters by value, so they live in the coroutine's frame to the end
// and the references to runs and its service stay valid. A busy folder and a cancel before the
// start become records here, not exceptions, and reach the same closing steps as a finished
// restore.
rt::awaitable<void> restore_task(RestoreTask task, bool encrypted, BackupRuns::TaskToken token) {
    auto& runs = *task.runs;
    App& app = *task.app;
    const std::string run_id = task.job.run_id;
    const std::int64_t started_at = unix_now_secs();
    // For an encrypted restore, start_repository_restore has already stored the first record and
    // sent the event.
    if (!encrypted) {
        auto running = new_run_record(run_id, std::nullopt, task.job.name, RunTrigger::Restore, started_at,
                                      RunStatus::Running, std::string(kRestoringText));
        co_await put_record(runs, std::move(running));
        emit_sync_changed(app);
    }

    RunRecord record;
    // The folder is claimed before the wait for a permit. A second restore into it then fails at
    // once, and a queued restore keeps its folder while it waits.
    auto claim = claim_restore_target(restore_server(task.engine, task.job.destination), task.job.destination);
    if (!claim) {
        record = new_run_record(run_id, std::nullopt, task.job.name, RunTrigger::Restore, started_at, RunStatus::Failed,
                                restore_target_busy_text(backup::strip_remote_name(task.job.destination)));
    } else {
        auto permit = co_await runs.permits().acquire(task.cancel->signal());
        // A cancel can also arrive once the permit has been granted, so the handle is asked again
        // before rclone starts.
        if (!permit || task.cancel->is_set()) {
            record = new_run_record(run_id, std::nullopt, task.job.name, RunTrigger::Restore, started_at,
                                    RunStatus::Cancelled, "Cancelled before it started.");
        } else {
            // The signal that ended the wait for a permit now goes to rclone as well, so one
            // cancel handle covers both phases.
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

    // Freed ahead of the record and the events, so a user who sees this restore end can start
    // another into the same folder without being told it is busy.
    claim.reset();
    co_await put_record(runs, record);
    // Removed only after the final record was handed to the store, so that the run does not leave
    // the map while its record still says Running, unless the save failed.
    runs.running().remove(run_id);
    notify_run_outcome(app, record);
    if (record.status == RunStatus::Completed)
        app.shell().show_notification(translate_text("Restore finished"), record.message);
    emit_sync_changed(app);
    // The record is moved away here, so each use of it has to come before this call.
    spawn_run_report(app, std::move(record));
    (void)token;
}

// An absolute folder, made when missing, with nothing in it.
void check_empty_target(const std::string& target) {
    if (!target.starts_with('/')) throw AppError::sync("Choose an empty folder to restore into.");
    std::error_code ec;
    // An existing folder is no error here, and missing parents are made too.
    std::filesystem::create_directories(target, ec);
    if (ec) throw AppError::from_error_code(ec);
    std::filesystem::directory_iterator entries(target, ec);
    if (ec) throw AppError::from_error_code(ec);
    // An iterator equal to the end iterator means no entries. Hidden files count as entries; only
    // "." and ".." are skipped by the library.
    if (entries != std::filesystem::directory_iterator())
        throw AppError::sync("Choose an empty folder to restore into, so no file there is overwritten.");
}

// The first `count` characters of a UTF-8 text.
std::string first_characters(std::string_view text, std::size_t count) {
    // Steps over whole characters by their byte length, so a cut never lands inside one: for "é1"
    // and a count of 1, end becomes 2. A text shorter than count comes back whole.
    std::size_t end = 0;
    for (; count > 0 && end < text.size(); --count) end += utf8_at(text, end).second;
    return std::string(text.substr(0, end));
}

// One snapshot restore, as the restore command hands it over after it stored the first record
// ("Restoring…") and registered the restore in the running map under `record.id`.
struct SnapshotRestore {
    plans::RunRecord record;
    backup::ResticInvocation repository;
    std::string snapshot_id;
    std::optional<std::string> folder;  // only this folder of the snapshot
    std::string target;
    // The same source that register_restore put into the running map.
    CancelHandle cancel;
};

// The restore into a folder this restore holds, under a run permit: the completed record's
// counts and message. Throws with the user's text.
rt::awaitable<void> restore_held_folder(App& app, std::shared_ptr<BackupRuns> runs, SnapshotRestore& restore,
                                        bool held) {
    // A reference into the caller's SnapshotRestore, so the counts and the message written below
    // are there after the return. If something throws first, the record still says Running and the
    // caller fills in the failure.
    auto& record = restore.record;
    // A refused claim is thrown here and not handled by the caller, so that its text takes the
    // same path as the other failures.
    if (!held) throw AppError::sync(restore_target_busy_text(restore.target));
    const auto signal = restore.cancel->signal();
    auto permit = co_await runs->permits().acquire(signal);
    // The wait ended without a permit. The status is not set here: the caller picks Cancelled or
    // Failed from the cancel handle.
    if (!permit) throw AppError::sync("Restore cancelled. Files already restored are kept.");
    auto progress = [&app, runs, key = record.id](const backup::SyncProgress& report) {
        emit_sync_progress(app, *runs, key, report);
    };
    auto restored = co_await backup::restore_restic_snapshot(restore.repository, restore.snapshot_id, restore.folder,
                                                             restore.target, signal, record.id, progress);
    record.status = RunStatus::Completed;
    record.copied_files = restored.files;
    record.copied_bytes = restored.bytes;
    record.message = backup::restic_restore_message(restored, restore.target);
}

// The restore task: waits for a run permit, restores and verifies with restic, then stores the
// final record, frees the running entry, notifies, emits "sync-changed" and starts the report.
// Never throws.
rt::awaitable<void> restore_encrypted_snapshot(App& app, std::shared_ptr<BackupRuns> runs, SnapshotRestore restore,
                                               BackupRuns::TaskToken) {
    auto& record = restore.record;
    // The target is a folder of this computer, hence the empty server. restore_server gives the
    // same for local paths, so snapshot and rclone restores into one local folder do collide.
    auto claim = claim_restore_target({}, restore.target);
    auto restored =
        co_await rt::attempt_text<std::exception>(restore_held_folder(app, runs, restore, claim.has_value()));
    if (!restored) {
        // The cancel handle decides, not the error: whatever restic reports after a cancel is
        // recorded as Cancelled, with the error's text as the message.
        record.status = restore.cancel->is_set() ? RunStatus::Cancelled : RunStatus::Failed;
        record.message = restored.failure();
    }
    // Keeps the end from lying before the start when the clock was set back: started at 1000 and
    // now 990 gives 1000.
    record.finished_at = std::max(runs->now(), record.started_at);
    claim.reset();

    // Works on a copy, since the record is still needed for the notification and the report.
    auto put = [runs, record] {
        runs->service().with_store([&](SyncStore& store) { store_put_run_record(store, record); });
    };
    // A record that cannot be stored must not stop the steps below, or the run would stay in the
    // running map.
    try {
        co_await rt::run_blocking(std::move(put));
    } catch (const std::exception&) {}
    runs->running().remove(record.id);
    notify_run_outcome(app, record);
    if (record.status == RunStatus::Completed)
        app.shell().show_notification(translate_text("Restore finished"), record.message);
    emit_sync_changed(app);
    spawn_run_report(app, std::move(record));
}

// A snapshot of an encrypted-snapshots backup (its id checked for its form only: the engine tells
// whether it exists when it restores).
rt::awaitable<std::string> restore_restic_snapshot(App& app, std::shared_ptr<BackupRuns> runs,
                                                   RepositoryRestore request, Repository repo) {
    auto& service = runs->service();
    // Opened before a record exists, so a repository that cannot be opened is an error of the
    // command and leaves no failed run behind.
    auto prepared = co_await open_backup_repository(app, service, repo.id);
    SnapshotRestore restore;
    restore.record =
        new_run_record(new_uuid_v4(), std::nullopt,
                       "Restore " + repo.name + " (snapshot " + first_characters(request.snapshot_id, 8) + ")",
                       RunTrigger::Restore, unix_now_secs(), RunStatus::Running, std::string(kRestoringText));
    // Unlike an encrypted-files restore, nothing starts when the first record cannot be kept.
    auto put = [first = restore.record](SyncStore& store) { store_put_run_record(store, first); };
    // Nothing is registered or spawned yet, so a throw here needs no cleanup.
    co_await service.with_store_async(std::move(put));
    restore.repository = std::move(prepared.repository);
    restore.snapshot_id = std::move(request.snapshot_id);
    restore.folder = std::move(request.root);
    restore.target = std::move(request.target);
    // Copied now, because restore is moved into the task before the id is returned.
    auto run_id = restore.record.id;
    restore.cancel = register_restore(*runs, run_id);
    emit_sync_changed(app);
    // Taken before the spawn, whose arguments move runs away.
    auto token = runs->track_task();
    rt::spawn(restore_encrypted_snapshot(app, std::move(runs), std::move(restore), std::move(token)),
              "snapshot restore");
    co_return run_id;
}

}  // namespace

// path_ is exchanged for an empty string because an empty path marks a claim that holds nothing.
// Without it, the temporary returned by claim_restore_target could take the entry out of the list
// as it is destroyed.
RestoreTargetClaim::RestoreTargetClaim(RestoreTargetClaim&& other) noexcept
    : server_(std::move(other.server_)), path_(std::exchange(other.path_, std::string())) {}

// Looks the entry up by value, as positions in the vector shift when other claims are erased.
// Accepted claims never overlap, so at most one entry matches.
RestoreTargetClaim::~RestoreTargetClaim() {
    if (path_.empty()) return;
    std::lock_guard lock(claims_mutex);
    auto it = std::find(claims.begin(), claims.end(), std::pair(server_, path_));
    if (it != claims.end()) claims.erase(it);
}

// Returns nothing when a running restore on the same server holds this folder, a parent or a child
// of it. Slashes at the end are cut first, so "/data/x/" becomes "/data/x", while "/" and "dest:/"
// keep theirs. The check and the insertion happen under one lock, so two callers cannot both win
// the same folder.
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

// Must run before the task is spawned: the task removes the entry under the same run id when it
// ends, and a cancel can reach it through the map while it still waits.
CancelHandle register_restore(BackupRuns& runs, const std::string& run_id) {
    auto cancel = std::make_shared<backup::CancelSource>();
    runs.running().insert(run_id, RunningEntry{run_id, std::nullopt, std::nullopt, cancel, std::nullopt});
    return cancel;
}

rt::awaitable<std::string> start_bucket_restore(App& app, BucketRestore request) {
    // An empty prefix means the whole bucket. Otherwise it must name a folder, so "photos/" passes
    // and "photos" is refused.
    if (request.bucket.empty() || (!request.prefix.empty() && !request.prefix.ends_with('/')))
        throw AppError::sync("Choose a bucket and folder to restore.");
    std::optional<std::string> at;
    // Brings the user's time into one form with whole seconds: a fraction is dropped, so
    // 12:00:00.9 becomes 12:00:00.
    if (request.at) {
        auto parsed = parse_iso8601(*request.at);
        if (!parsed) throw AppError::sync("Choose a valid date and time.");
        at = format_unix_time(std::chrono::duration_cast<std::chrono::seconds>(parsed->time_since_epoch()).count());
    }
    if (auto* local = std::get_if<LocalFolder>(&request.target)) {
        std::error_code ec;
        // A relative path would depend on this process's folder and could read as an engine option.
        if (!local->path.starts_with('/') || !std::filesystem::is_directory(local->path, ec))
            throw AppError::sync("Folder " + local->path +
                                 " is not available. Connect the drive or choose another folder.");
    }
    Place source = AmbrelPlace{request.profile_id, request.bucket, request.prefix};
    if (same_location(source, request.target) || same_location(request.target, source))
        throw AppError::sync("Restore into another folder than the one restored.");

    auto shared_runs = backup_runs(app);
    if (!shared_runs) throw std::logic_error("the backup runs state is not registered");
    auto& runs = *shared_runs;
    auto& service = runs.service();
    auto engine = backup::locate_rclone(service.data_dir());
    auto from = co_await place_remote(std::string(kSourceRemote), app, service, engine, source, false);
    auto to = co_await place_remote(std::string(kDestinationRemote), app, service, engine, request.target, true);

    backup::RcloneRestore job;
    job.run_id = new_uuid_v4();
    job.name = "Restore " + request.bucket + "/" + request.prefix + (at ? " at " + *at : std::string());
    job.source = from.path;
    job.destination = to.path;
    job.version_at = at;
    // One rclone run needs the settings of both ends. The destination's remote is the base and the
    // source's settings are merged into it; the two paths were already copied into the job.
    PlaceRemote both = std::move(to);
    both.remote = backup::merge_remote_config(std::move(from.remote), std::move(both.remote));

    auto cancel = register_restore(runs, job.run_id);
    // Copied before job is moved into the task.
    auto run_id = job.run_id;
    RestoreTask task;
    task.app = &app;
    // The local pointer is empty after this, but runs and service stay valid because task.runs now
    // owns the same object.
    task.runs = std::move(shared_runs);
    task.engine = rclone_context_for(service, engine, std::move(both), std::nullopt);
    task.job = std::move(job);
    task.cancel = std::move(cancel);
    spawn_restore_files_task(std::move(task));
    co_return run_id;
}

rt::awaitable<std::string> start_repository_restore(App& app, RepositoryRestore request) {
    // Touches the disk, so it runs on a blocking thread, with its own copy of the target because
    // request is used again below.
    auto check = [target = request.target] { check_empty_target(target); };
    co_await rt::run_blocking(std::move(check));
    auto shared_runs = backup_runs(app);
    if (!shared_runs) throw std::logic_error("the backup runs state is not registered");
    auto& runs = *shared_runs;
    auto& service = runs.service();
    auto find = [id = request.repository_id](SyncStore& store) { return find_repository(store.data(), id); };
    auto repo = co_await service.with_store_async(std::move(find));
    if (repo.format == RepositoryFormat::Snapshots) {
        if (!backup::is_snapshot_id(request.snapshot_id)) throw AppError::sync("Choose a snapshot to restore.");
        co_return co_await restore_restic_snapshot(app, std::move(shared_runs), std::move(request), std::move(repo));
    }

    auto context = co_await encrypted_files_engine(app, service, repo);
    const auto& id = request.snapshot_id;
    std::string source;
    // The id becomes part of a source path, so only known forms pass: empty for the top of the
    // encrypted remote, a run folder inside kArchiveFolder, or a bare run folder name without a
    // leading dot. For the archive form, the folder name and its slash are cut off before the rest
    // is parsed as a time.
    if (id.empty())
        source = std::string(backup::kCryptPath);
    else if ((id.starts_with(std::string(backup::kArchiveFolder) + "/") &&
              backup::run_folder_time(id.substr(backup::kArchiveFolder.size() + 1))) ||
             (!id.starts_with('.') && backup::parse_run_folder_name(id)))
        source = backup::format_location_message(backup::kCryptPath, id);
    else
        throw AppError::sync("Choose a version to restore.");

    backup::RcloneRestore job;
    job.run_id = new_uuid_v4();
    job.name = id.empty() ? "Restore " + repo.name : "Restore " + repo.name + " (" + id + ")";
    job.source = std::move(source);
    job.destination = request.target;
    auto cancel = register_restore(runs, job.run_id);
    // Stored here and not in the task, under the same run id the task's final record will carry.
    auto first = new_run_record(job.run_id, std::nullopt, job.name, RunTrigger::Restore, unix_now_secs(),
                                RunStatus::Running, std::string(kRestoringText));
    try {
        auto put = [first](SyncStore& store) { store_put_run_record(store, first); };
        co_await service.with_store_async(std::move(put));
    } catch (const AppError&) {
        // The restore goes on; its final record is stored when it ends.
    }
    // Sent after the attempt to store, so that listeners who reload find the first record.
    emit_sync_changed(app);
    auto run_id = job.run_id;
    RestoreTask task;
    task.app = &app;
    task.runs = std::move(shared_runs);
    task.engine = std::move(context);
    task.job = std::move(job);
    task.cancel = std::move(cancel);
    spawn_restore_encrypted_files_task(std::move(task));
    co_return run_id;
}

void spawn_restore_files_task(RestoreTask task) {
    // Taken in a statement of its own, because task.runs is gone once task is moved into the
    // coroutine.
    auto token = task.runs->track_task();
    rt::spawn(restore_task(std::move(task), false, std::move(token)), "restore");
}

// The true flag makes restore_task skip the first record, so the caller has to store it and send
// the event beforehand.
void spawn_restore_encrypted_files_task(RestoreTask task) {
    auto token = task.runs->track_task();
    rt::spawn(restore_task(std::move(task), true, std::move(token)), "encrypted restore");
}

}  // namespace av::runs
