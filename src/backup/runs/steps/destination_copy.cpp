/*
 * Opens a run's destination for rclone, copies a folder into it while the engine's log lines
 * become progress, and keeps the store's notes on which folders and runs belong there. A step
 * opens the destination first, because the copy and the removals take the rclone context made
 * there. Opening and copying let exceptions through to the step. Store updates and removals turn
 * them into a warning in the log, so a finished copy is not lost to a failed note.
 */
#include "backup/runs/steps/destination_copy.hpp"

#include "backup/connections/saved_connections.hpp"
#include "backup/engines/log_line.hpp"
#include "backup/plans/entry_folders.hpp"
#include "backup/plans/kept_runs.hpp"
#include "backup/plans/operations.hpp"
#include "backup/plans/service.hpp"
#include "backup/runs/engine/progress.hpp"
#include "backup/runs/steps/place_remote.hpp"
#include "base/logging.hpp"
#include "base/text.hpp"
#include "platform/runtime/attempt.hpp"

namespace av::runs {

namespace {

// An SFTP folder that does not start at "/" lies in the home folder: it is shown as it was typed.
rt::awaitable<std::string> shown_path(const RunContext& context, const std::string& engine_path) {
    // Null for a destination that is no connection folder; `typed` then stays empty and the
    // engine's path is shown.
    const auto* folder = std::get_if<plans::ConnectionFolder>(&context.destination.destination);
    std::string_view typed = folder ? trim_white_space(folder->path) : std::string_view();
    if (folder && !typed.empty() && !typed.starts_with('/')) {
        auto connection = co_await connections::saved_connection(context.service(), folder->connection_id);
        while (typed.size() > 1 && typed.ends_with('/')) typed.remove_suffix(1);
        // "backups//" is shown as "backups". A connection that is not found or is no SFTP falls
        // through to the engine's path.
        if (connection && std::holds_alternative<plans::SftpKind>(connection->kind)) co_return std::string(typed);
    }
    co_return backup::strip_remote_name(engine_path);
}

}  // namespace

rt::awaitable<DestinationEngine> open_destination(const RunContext& context) {
    auto& service = context.service();
    auto engine = backup::locate_rclone(service.data_dir());
    auto place = co_await place_remote(std::string(kDestinationRemote), *context.app, service, engine,
                                       context.destination.destination, true);
    DestinationEngine opened;
    opened.path = place.path;
    opened.shown = co_await shown_path(context, place.path);
    opened.can_compare_checksums = place.can_compare_checksums;
    // `place` is moved away here, so its path and checksum flag are read before this line.
    opened.rclone = rclone_context_for(service, engine, std::move(place), context.cancel_signal());
    // Dumps and images are private in staging and stay so at a local destination.
    opened.rclone.private_files = true;
    co_return opened;
}

rt::awaitable<FolderCopy> copy_into_destination(const RunContext& context, backup::RcloneContext& rclone,
                                                std::string source, std::string destination, std::string phase) {
    emit_run_phase(context, phase);
    FolderCopy copy;
    // The handler refers to `copy` and `phase` in this coroutine's frame, which stays alive until
    // the engine run below has ended.
    backup::LogLineHandler on_line = [&](const backup::LogLine& line) {
        if (line.stats)
            emit_run_counters(context, phase, line.stats);
        else if (line.msg.starts_with("Copied") || line.msg.starts_with("Multi-thread Copied"))
            ++copy.copied;
    };
    auto args =
        backup::rclone_transfer_args(std::move(source), std::move(destination), context.destination.bandwidth_kib);
    // No time limit, since a large copy may take hours. An engine run that fails or is cancelled
    // does not throw for that: callers must look at `out`.
    copy.out = co_await backup::run_rclone_for(rclone, std::move(args), std::nullopt, std::move(on_line));
    co_return copy;
}

std::vector<std::string> one_way_check_args(std::string source, std::string destination, bool checksums) {
    // One way, because the destination also holds older runs' files that the source lacks.
    // Mismatches are logged as errors, which NOTICE lets through.
    std::vector<std::string> args{"check", "--one-way", "--use-json-log", "--log-level", "NOTICE"};
    if (!checksums) args.emplace_back("--size-only");
    // After "--" a path that starts with a dash is still read as a path.
    args.insert(args.end(), {"--", std::move(source), std::move(destination)});
    return args;
}

plans::EntryFolders remembered_entry_folders(const RunContext& context) {
    return plans::remembered_folders(context.plan, context.destination.id);
}

rt::awaitable<void> remember_entry_folders(const RunContext& context, plans::EntryFolders folders) {
    auto remember = [&, folders = std::move(folders)](plans::SyncStore& store) {
        plans::store_remember_folders(store, context.plan.id, context.destination.id, folders);
    };
    auto kept = co_await rt::attempt_text<std::exception>(context.service().with_store_async(std::move(remember)));
    if (!kept) log::target(plans::kSyncJobsLog)->warn("Could not remember the folders of the run: {}", kept.failure());
}

rt::awaitable<std::set<std::int64_t>> claim_kept_runs(const RunContext& context) {
    // Adding and reading share one store access, so the set is read with this run already noted.
    auto claim = [&](plans::SyncStore& store) {
        plans::store_add_kept_run(store, context.plan.id, context.destination.id, context.started_at);
        return plans::kept_runs(store.data(), context.plan.id, context.destination.id);
    };
    auto runs = co_await rt::attempt_text<std::exception>(context.service().with_store_async(std::move(claim)));
    if (runs) co_return std::move(*runs);
    log::target(plans::kSyncJobsLog)->warn("Could not note the run at its destination: {}", runs.failure());
    // With runs 100 and 200 noted before and 300 as this one, a failure gives {300}: the clean-up
    // then treats 100 and 200 as foreign and leaves them.
    co_return std::set<std::int64_t>{context.started_at};
}

rt::awaitable<void> keep_found_runs(const RunContext& context, std::set<std::int64_t> found) {
    auto keep = [&, found = std::move(found)](plans::SyncStore& store) {
        plans::store_keep_found_runs(store, context.plan.id, context.destination.id, found);
    };
    auto kept = co_await rt::attempt_text<std::exception>(context.service().with_store_async(std::move(keep)));
    if (!kept)
        log::target(plans::kSyncJobsLog)->warn("Could not note the runs kept at the destination: {}", kept.failure());
}

rt::awaitable<bool> remove_at_destination(backup::RcloneContext& rclone, std::string command, std::string path,
                                          std::chrono::seconds limit, RemovalLog log) {
    // `path` is copied, not moved, because the warnings below still name it.
    std::vector<std::string> args{std::move(command), "--use-json-log", "--", path};
    auto out = co_await rt::attempt_text<std::exception>(backup::run_rclone_for(rclone, std::move(args), limit));
    if (out && out->success) co_return true;
    // Tested before the warnings, so a path that was already gone gives false without a log line.
    if (out && backup::is_not_found_message(*out)) co_return false;
    if (out)
        log::target(log.target)->warn("{}", backup::describe_engine_failure(*out, "Removing " + path));
    else
        log::target(log.target)->warn("{} {}: {}", log.could_not_run, path, out.failure());
    co_return false;
}

}  // namespace av::runs
