/*
 * Backs up databases to one destination by dumping them into a staging folder and sending that
 * folder on. run_database_destination makes the dumps, picks one of three routes by the
 * destination's settings, and removes the staging folder afterwards. The plain-files route,
 * copy_dumps, arranges the dumps in one folder per database, copies them with rclone, checks them
 * and then prunes old dumps. The folder name made from a database's name ties these steps
 * together: the upload, the mismatches found by the check and the pruning all use it.
 */
#include "backup/runs/dump_step.hpp"

#include "backup/engines/log_line.hpp"
#include "backup/engines/markers.hpp"
#include "backup/engines/rclone.hpp"
#include "backup/runs/encrypted_backups.hpp"
#include "backup/runs/folder_copy.hpp"
#include "backup/runs/outcomes.hpp"
#include "backup/runs/place_remote.hpp"
#include "backup/runs/progress.hpp"
#include "backup/sources/databases/tools.hpp"
#include "base/error.hpp"
#include "base/logging.hpp"

#include <map>
#include <set>

namespace av::runs {
namespace fs = std::filesystem;
using namespace plans;

namespace {

constexpr const char* kDumpStepLogTarget = "ambrel_data_lib::syncjobs";

std::string join_engine_path(std::string_view root, std::string_view name) {
    std::string out(root);
    // No slash is added after a remote's colon or an existing separator: "backup:" and "shop" give
    // "backup:shop", while "backup:dumps" and "shop" give "backup:dumps/shop". An empty root gives
    // the bare name, which a leading slash would turn into a path from the root.
    if (!out.empty() && !out.ends_with(':') && !out.ends_with('/') && !out.ends_with('\\')) out += '/';
    return out + std::string(name);
}

std::vector<std::string> listing_lines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        auto nl = text.find('\n');
        // Without a newline this takes the rest of the text, and the loop then ends below.
        // "a\r\n\nb" gives "a" and "b": the carriage return is cut off and the empty line is
        // dropped.
        auto line = text.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!line.empty()) lines.emplace_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

}  // namespace

std::optional<std::string> read_source_secret(const SyncService& service, const std::string& plan_id) {
    try {
        return service.secrets().read_secret("sync-source-" + plan_id);
    } catch (const std::exception&) {
        // A secret that cannot be read gives the same result as having no password, and the dump
        // is then tried without one.
        return std::nullopt;
    }
}

fs::path staging_path(const fs::path& data_dir, const std::string& plan_id, const std::string& destination_id) {
    // Plan and destination both go into the path, so two destinations of one plan do not write
    // their dumps into the same folder.
    return data_dir / "staging" / backup::safe_file_stem(plan_id) / backup::safe_file_stem(destination_id);
}

rt::awaitable<RunRecord> copy_dumps(const RunContext& context, const sources::DumpReport& dumps) {
    const auto& target = context.destination;
    std::optional<std::string> failure;
    backup::RcloneEngine engine;
    std::optional<PlaceRemote> destination;
    try {
        engine = backup::locate_rclone(context.service().data_dir());
        destination = co_await place_remote(std::string(kDestinationRemote), *context.app, context.service(), engine,
                                            target.destination, true);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) co_return run_record_with_message(context, RunStatus::Failed, std::move(*failure));
    // The path and the checksum flag are copied out here because the next step moves the whole
    // destination into the rclone context.
    const std::string destination_path = destination->path;
    const bool checksums = destination->can_compare_checksums;
    auto rclone = rclone_context_for(context.service(), engine, std::move(*destination), context.cancel_signal());

    // The layout of the destination, made by moving the dumps into the upload folder.
    const fs::path upload = dumps.folder / ".upload";
    try {
        for (const auto& dump : dumps.dumps) {
            auto folder = upload / backup::safe_file_stem(dump.database);
            fs::create_directories(folder);
            fs::rename(dump.path, folder / backup::dump_object_name(dump.database, dump.extension, context.started_at));
        }
    } catch (const fs::filesystem_error& e) {
        co_return run_record_with_message(context, RunStatus::Failed,
                                          "Could not prepare the dumps: " + e.code().message());
    }

    emit_run_phase(context, "Copying");
    auto copy = backup::rclone_transfer_args(upload.string(), destination_path, target.bandwidth_kib);
    std::uint64_t copied = 0;
    backup::RcloneOutput out;
    try {
        // No time limit is given, unlike for the listing and the deletions, since the time a copy
        // takes depends on the size of the dumps.
        out = co_await backup::run_rclone_for(rclone, std::move(copy), std::nullopt, [&](const backup::LogLine& line) {
            if (line.stats)
                emit_run_counters(context, "Copying", line.stats);
            else if (line.msg.starts_with("Copied") || line.msg.starts_with("Multi-thread Copied"))
                ++copied;
        });
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) co_return run_record_with_message(context, RunStatus::Failed, std::move(*failure));
    if (out.cancelled)
        co_return run_record_with_text(context, RunStatus::Cancelled, "Cancelled while copying the dumps.");
    if (!out.success)
        co_return run_record_with_message(context, RunStatus::Failed,
                                          backup::describe_engine_failure(out, "Copying the dumps"));

    auto record = run_record_with_text(context, RunStatus::Completed, "");
    // The log lines may name fewer files than were sent, so the number of dumps is the lower
    // bound: 2 "Copied" lines for 3 dumps give 3.
    record.copied_files = std::max<std::uint64_t>(copied, dumps.dumps.size());
    for (const auto& dump : dumps.dumps) record.copied_bytes += dump.size;
    std::vector<std::string> lines{"Copied " + std::to_string(dumps.dumps.size()) + " dump file(s) to " +
                                   backup::strip_remote_name(destination_path) + "."};

    // The check. Only databases whose dump is proven at the destination are pruned below.
    emit_run_phase(context, "Verifying");
    // The destination also holds dumps of earlier runs that are not in the upload folder. Without
    // --one-way each of them would be reported as a difference.
    std::vector<std::string> check{"check", "--one-way", "--use-json-log", "--log-level", "NOTICE"};
    // Where checksums cannot be compared, equal sizes are what counts as a match.
    if (!checksums) check.emplace_back("--size-only");
    check.insert(check.end(), {"--", upload.string(), destination_path});
    std::uint64_t mismatches = 0;
    std::set<std::string> mismatched_folders;
    bool verified = false;
    try {
        out = co_await backup::run_rclone_for(rclone, std::move(check), std::nullopt, [&](const backup::LogLine& line) {
            // Error lines that name no file, such as a closing summary, are not counted as
            // mismatches.
            if (!backup::is_rclone_error_level(line) || !line.object) return;
            ++mismatches;
            // Keeps the first part of the path, which is the database's folder: "shop/x.sql" gives
            // "shop", the same value as the stem compared during pruning.
            mismatched_folders.insert(line.object->substr(0, line.object->find('/')));
        });
        if (out.success) {
            verified = true;
            lines.emplace_back("Verified.");
        } else if (out.cancelled) {
            // The copy itself had finished by now, so a cancelled check gives a warning and not a
            // cancelled run. This case comes before the mismatches, which may be incomplete after
            // a stop.
            record.status = RunStatus::Warning;
            lines.emplace_back("Could not verify the copy: the run was cancelled.");
        } else if (mismatches > 0) {
            record.status = RunStatus::Warning;
            record.verify_mismatches = mismatches;
            lines.emplace_back("Some dumps did not match after copying; they are made again next run.");
        } else {
            // The check itself could not run to its end (network, the engine's own error).
            record.status = RunStatus::Warning;
            lines.emplace_back("Could not verify the copy: " +
                               backup::describe_engine_failure(out, "Checking the copy"));
        }
    } catch (const std::exception& e) {
        record.status = RunStatus::Warning;
        lines.emplace_back(std::string("Could not verify the copy: ") + e.what());
    }

    emit_run_phase(context, "Cleaning up");
    std::uint64_t removed = 0;
    for (const auto& dump : dumps.dumps) {
        const auto stem = backup::safe_file_stem(dump.database);
        // A failed run never removes the last good dump: prune only after this run's dump of the
        // database is proven at the destination.
        if (!verified && (mismatches == 0 || mismatched_folders.contains(stem))) continue;
        if (context.cancelled()) break;
        const auto folder = join_engine_path(destination_path, stem);
        backup::RcloneOutput listing;
        try {
            std::vector<std::string> args{"lsf", "--files-only", "--use-json-log", "--", folder};
            listing = co_await backup::run_rclone_for(rclone, std::move(args), std::chrono::seconds(300));
        } catch (const std::exception&) {
            continue;
        }
        // A folder that cannot be listed is skipped without changing the outcome; its old dumps
        // stay where they are.
        if (!listing.success) continue;
        // The listing is made after the copy, so the new dump is in it and takes one of the kept
        // places. With keep at 3 and four dumps listed, one is removed.
        for (const auto& [name, time] :
             backup::oldest_beyond_newest(dump.database, listing_lines(listing.stdout_bytes), target.keep)) {
            (void)time;
            const auto file = join_engine_path(folder, name);
            try {
                // deletefile removes a single file and refuses a folder, so a wrong path cannot
                // take a whole database folder with it.
                std::vector<std::string> args{"deletefile", "--use-json-log", "--", file};
                auto del = co_await backup::run_rclone_for(rclone, std::move(args), std::chrono::seconds(600));
                if (del.success)
                    ++removed;
                else
                    log::target(kDumpStepLogTarget)
                        ->warn("{}", backup::describe_engine_failure(del, "Removing " + file));
            } catch (const std::exception& e) {
                log::target(kDumpStepLogTarget)->warn("Removing {}: {}", file, e.what());
            }
        }
    }
    if (removed > 0) {
        lines.push_back("Removed " + std::to_string(removed) + " old dump(s), keeping the newest " +
                        std::to_string(target.keep) + " of each database.");
        record.deleted_files = removed;
    }
    std::string message;
    for (const auto& line : lines) message += (message.empty() ? "" : " ") + line;
    record.message = std::move(message);
    co_return record;
}

rt::awaitable<RunRecord> run_database_destination(const RunContext& context, const DatabaseSource& source) {
    auto& service = context.service();
    const auto folder = staging_path(service.data_dir(), context.plan.id, context.destination.id);
    const auto run_dir = service.data_dir() / "sync-run";
    // The plan id is copied into the lambda, which runs on another thread; the service is held by
    // reference and outlives the awaited call.
    auto read_password = [&service, id = context.plan.id] { return read_source_secret(service, id); };
    auto password = co_await rt::run_blocking(std::move(read_password));

    emit_run_phase(context, "Dumping");
    std::optional<sources::DumpReport> report;
    std::optional<std::string> failure;
    try {
        report = co_await sources::dump_databases(
            source, std::move(password), folder, run_dir, service.db_tools_dir(),
            [&context](const std::string& label) { emit_run_phase(context, label); }, context.cancel_signal());
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) {
        // A dump that failed halfway can leave files behind, so the folder is removed here as well
        // as after a copy.
        co_await rt::run_blocking([&] { sources::remove_dump_folder(folder); });
        co_return run_failure_record(context, std::move(*failure));
    }
    const auto summary = sources::dump_summary_message(*report);

    RunRecord record;
    // The encrypted engine is tested first, so encrypt_files matters only for the other engine.
    if (context.destination.engine == Engine::Encrypted)
        record = co_await run_encrypted_destination(report->folder.string(), context, true);
    else if (context.destination.encrypt_files)
        record = co_await copy_dumps_to_encrypted_files(context, report->folder);
    else
        record = co_await copy_dumps(context, *report);
    // Has to wait for the chosen route to end, because that route reads its files from this
    // folder.
    co_await rt::run_blocking([&] { sources::remove_dump_folder(report->folder); });
    // The dump summary goes in front only when the dumps arrived. A failed or cancelled run keeps
    // its own text.
    if (record.status == RunStatus::Completed || record.status == RunStatus::Warning)
        record.message = summary + " " + record.message;
    co_return record;
}

}  // namespace av::runs
