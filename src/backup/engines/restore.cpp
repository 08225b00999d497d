/*
 * Restores files by one of two engines. For a plain copy, rclone copies the source over the
 * destination while files it replaces move into a fresh archive folder; log lines feed the
 * counters and the progress sink, and the outcome, failures of the engine included, ends up in a
 * RunRecord. For an encrypted backup, restic restores a snapshot or one folder of it into an empty
 * target and checks it; there a failure or a cancel throws, and only a complete restore returns
 * its counts.
 */
#include "backup/engines/restore.hpp"

#include "backup/engines/markers.hpp"
#include "backup/engines/remotes.hpp"
#include "backup/plans/schedule.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "platform/runtime/attempt.hpp"

#include <filesystem>
#include <set>

namespace av::backup {
using namespace plans;
namespace fs = std::filesystem;

namespace {

// The archive folder of a restore that starts at `now`: named after that second, or after the
// first later second no folder there is named after yet, so that no two restores ever share one
// and a file kept by one is never overwritten by another. Throws AppError when the archive
// cannot be listed; a cancelled listing is left to the copy, which sees the cancel too.
rt::awaitable<std::string> free_archive_folder(RcloneContext& context, const std::string& archive_root,
                                               std::int64_t now) {
    // The "--" ends the options, so a root that begins with a dash is still taken as a path.
    std::vector<std::string> args = {"lsf", "--dirs-only", "--use-json-log", "--", archive_root};
    auto listed = co_await run_rclone_for(context, std::move(args), std::chrono::seconds(300));
    // Stays empty when the archive does not exist yet, and the folder is then named after `now`
    // itself. If the names for `now` and the next second are both taken, the result is the name
    // for `now` plus 2.
    std::set<std::string> taken;
    if (listed.success) {
        RunFolderLines lines(listed.stdout_bytes);
        while (auto name = lines.next_run_folder_name()) taken.insert(std::move(*name));
    } else if (!listed.cancelled && !is_not_found_message(listed)) {
        throw AppError::sync(describe_engine_failure(listed, "Listing " + strip_remote_name(archive_root)));
    }
    while (taken.contains(run_folder_name(now))) ++now;
    co_return run_folder_name(now);
}

// Everything below `folder` that is not a folder itself (files, links, special files).
std::uint64_t count_files_below(const std::string& folder) {
    std::uint64_t files = 0;
    std::error_code ec;
    // Links to folders are not entered, and a folder without read permission is passed over. If
    // `folder` itself cannot be opened, the loop never starts and the count is 0.
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (!fs::is_directory(it->symlink_status(ec))) ++files;
    return files;
}

}  // namespace

// The record starts out as Completed and the branches below change it where needed. Errors of the
// listing and of the copy are caught as text, so the caller reads them from `status` and
// `message`.
rt::awaitable<RunRecord> restore_with_rclone(RcloneRestore restore, RcloneContext& context, ProgressSink progress) {
    auto now = unix_now_secs();
    auto record =
        new_run_record(restore.run_id, std::nullopt, restore.name, RunTrigger::Restore, now, RunStatus::Completed, "");
    const auto archive_root = format_location_message(restore.destination, kArchiveFolder);
    // Chosen before the copy starts, and a failure here ends the restore with nothing copied:
    // without an archive folder of its own, the run could overwrite files that an earlier one
    // kept.
    auto free = co_await rt::attempt_text(free_archive_folder(context, archive_root, now));
    if (!free) {
        record.status = RunStatus::Failed;
        record.message = free.failure();
        record.finished_at = unix_now_secs();
        co_return record;
    }
    const auto archive = format_location_message(archive_root, *free);
    // "copy" deletes nothing at the destination that the source lacks. The leading slash ties both
    // filters to the top folder. The archive lies inside the destination, and rclone accepts such
    // a backup folder only when a filter excludes it.
    std::vector<std::string> args = {"copy",
                                     "--filter",
                                     "- /" + std::string(kArchiveFolder) + "/**",
                                     "--filter",
                                     "- /" + std::string(kRunMarkerName),
                                     "--backup-dir",
                                     archive,
                                     "--fast-list"};
    push_progress_log_args(args);
    // Makes rclone read the bucket as it was at that time, so it fits S3 sources only. It has to
    // be added before the "--" below, after which everything is a path.
    if (restore.version_at) {
        args.emplace_back("--s3-version-at");
        args.push_back(*restore.version_at);
    }
    args.insert(args.end(), {"--", restore.source, restore.destination});
    SyncProgress report{restore.run_id, "Restoring", std::nullopt, 0, 0, 0, 0, 0};
    // Sends a report of zeros first, so that the restore is visible before rclone prints its first
    // statistics.
    if (progress) progress(report);
    CopyCounters counters;
    // Captures by reference, which holds because the counters, the sink and `restore` live in this
    // coroutine until the copy has been awaited. Statistics lines go to the sink; other lines are
    // left to the counters that the final message uses.
    LogLineHandler on_line = [&](const LogLine& line) {
        if (line.stats) {
            if (!progress) return;
            const auto& s = *line.stats;
            progress(SyncProgress{restore.run_id, "Restoring", std::nullopt, s.bytes, s.total_bytes, s.transfers,
                                  s.total_transfers, s.speed});
            return;
        }
        count_copy_log_line(counters, line);
    };
    // Runs without a time limit, since a copy may take as long as its data needs.
    auto out = co_await rt::attempt_text(run_rclone_for(context, std::move(args), std::nullopt, std::move(on_line)));
    if (!out) {
        record.status = RunStatus::Failed;
        record.message = out.failure();
    } else if (out->cancelled) {
        record.status = RunStatus::Cancelled;
        record.message = "Restore cancelled. Files already copied are kept.";
    } else if (out->success) {
        record.message =
            "Copied " + count_text(counters.copied, "file", "files") + " (" + format_size(counters.copied_bytes) + ")";
        if (restore.version_at) record.message += " as they were at " + *restore.version_at;
        record.message += ".";
        if (counters.archived > 0)
            record.message += " " + std::to_string(counters.archived) + " existing file(s) it replaced were kept in " +
                              std::string(kArchiveFolder) + ".";
        // Items that could not be decrypted do not undo the rest: the copy still counts as done,
        // but the status drops to Warning so that the gap is noticed.
        if (!counters.undecryptable.empty()) {
            record.status = RunStatus::Warning;
            record.message += " " + count_text(counters.undecryptable.size(), "item", "items") +
                              " could not be decrypted with this key (written by something else, or damaged) and were "
                              "not restored.";
        }
    } else {
        record.status = RunStatus::Failed;
        record.message = describe_engine_failure(*out, "Restoring");
    }
    // Reached by each outcome of the copy, so a cancelled or failed run also records the files
    // that were copied before it ended.
    record.finished_at = unix_now_secs();
    record.copied_files = counters.copied;
    record.copied_bytes = counters.copied_bytes;
    record.archived_files = counters.archived;
    co_return record;
}

// The target has to be empty, because the final file count is taken from what it holds afterwards.
rt::awaitable<ResticRestored> restore_restic_snapshot(const ResticInvocation& repository, std::string snapshot_id,
                                                      std::optional<std::string> folder, std::string target,
                                                      std::optional<CancelSignal> cancel, std::string run_id,
                                                      ProgressSink progress) {
    // The form "id:path" makes restic take that folder as the root, so its contents land directly
    // in the target. Id 1a2b3c4d with folder "c:\Work" gives "1a2b3c4d:/C/Work".
    std::string snapshot = folder ? snapshot_id + ":" + restic_snapshot_path(*folder) : snapshot_id;
    ResticRestored restored;
    ResticRun run;
    // "--verify" makes restic read the restored files again and compare them with the snapshot.
    // "--no-lock" lets the restore run without writing to the repository.
    run.args = {"restore", "--target", target, "--json", "--verify", "--no-lock", "--", snapshot};
    run.cancel = std::move(cancel);
    // The messages are used as they arrive, so the status lines of a long restore need not pile up
    // in memory.
    run.collect_stdout = false;
    run.on_message = [&](const Json& message) {
        auto type = message.find("message_type");
        if (type == message.end() || !type->is_string()) return;
        if (*type == "status" && progress) {
            progress(SyncProgress{run_id, "Restoring", std::nullopt, json_count(message, "bytes_restored"),
                                  json_count(message, "total_bytes"), json_count(message, "files_restored"),
                                  json_count(message, "total_files"), 0});
        } else if (*type == "summary") {
            // Only the byte count lasts from here; the file count is replaced after the run.
            restored = {json_count(message, "files_restored"), json_count(message, "bytes_restored")};
        }
    };
    auto out = co_await run_restic(repository, std::move(run));
    // Tested before `success`, which is false for a cancelled run too and would word the cancel as
    // a failure.
    if (out.cancelled) throw AppError::sync("Restore cancelled. Files already restored are kept.");
    if (!out.success) throw AppError::sync(describe_restic_failure(out, "Restoring"));
    // restic counts the folders it made as well; the target was empty, so what it holds now is
    // exactly what was restored.
    auto count = [target = std::move(target)] { return count_files_below(target); };
    // Walking a large tree blocks its thread, so the count is handed to run_blocking. The lambda
    // owns the target path and does not depend on this function's parameter.
    restored.files = co_await rt::run_blocking(std::move(count));
    co_return restored;
}

// Says "verified", which holds for counts from restore_restic_snapshot, as it always asks restic
// to verify.
std::string restic_restore_message(const ResticRestored& restored, const std::string& target) {
    return "Restored and verified " + std::to_string(restored.files) + " file(s) (" + format_size(restored.bytes) +
           ") into " + target + ".";
}

}  // namespace av::backup
