/*
 * Makes database dumps in a staging folder, sends them to a destination and tidies up there. For a
 * plain destination the dumps are moved into an upload folder laid out like the destination,
 * copied, checked, and then older ones are pruned. The check decides which databases may lose old
 * dumps, and the runs claimed before the copy decide which files count as this destination's own.
 * Encrypted destinations take the staging folder through other steps. The order of claim, copy,
 * check and prune must stay, since each deletion rests on what came before it.
 */
#include "backup/runs/steps/dump_step.hpp"

#include "backup/engines/log_line.hpp"
#include "backup/engines/markers.hpp"
#include "backup/engines/rclone.hpp"
#include "backup/engines/run_files.hpp"
#include "backup/plans/secret_names.hpp"
#include "backup/plans/service_tasks.hpp"
#include "backup/runs/engine/outcomes.hpp"
#include "backup/runs/engine/progress.hpp"
#include "backup/runs/steps/destination_copy.hpp"
#include "backup/runs/steps/encrypted_backups.hpp"
#include "backup/runs/steps/folder_copy.hpp"
#include "backup/runs/steps/staging.hpp"
#include "backup/sources/databases/tools.hpp"
#include "base/logging.hpp"
#include "base/text.hpp"
#include "platform/runtime/attempt.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace av::runs {
namespace fs = std::filesystem;
using namespace plans;

namespace {

// Copies each line out of `text`, so the result does not depend on the buffer it was read from.
// Blank lines are dropped.
std::vector<std::string> listing_lines(std::string_view text) {
    std::vector<std::string> lines;
    LineReader reader(text);
    while (auto line = reader.next())
        if (!line->empty()) lines.emplace_back(*line);
    return lines;
}

// The folder name of a database. Layout, pruning and the remembered folders all take it from here;
// if one of them built the name differently, pruning would look in the wrong folder.
std::string dump_stem(const sources::DumpFile& dump) {
    return dump.stem.empty() ? backup::safe_file_stem(dump.database) : dump.stem;
}

// The layout of the destination, made by moving the dumps into the upload folder: one folder per
// database, one file named by the run's start. The error's text when a dump could not be moved.
std::optional<std::string> lay_out_dumps(const sources::DumpReport& dumps, const fs::path& upload,
                                         std::int64_t started_at) {
    try {
        for (const auto& dump : dumps.dumps) {
            auto folder = upload / dump_stem(dump);
            fs::create_directories(folder);
            // A rename moves the dump without keeping a second copy in staging, and it fails
            // across file systems. Afterwards `dump.path` no longer leads to the file.
            fs::rename(dump.path, folder / backup::dump_object_name(dump_stem(dump), dump.extension, started_at));
        }
    } catch (const fs::filesystem_error& e) {
        // Dumps moved before the failure stay in the upload folder; the caller ends the run as
        // failed and copies nothing.
        return "Could not prepare the dumps: " + e.code().message();
    }
    return std::nullopt;
}

// The databases whose dump this run proved at the destination; only those are pruned.
struct CheckedDumps {
    // True only when the check ran to its end without a difference; it then covers all folders at
    // once.
    bool verified = false;
    std::uint64_t mismatches = 0;
    std::set<std::string> mismatched_folders;

    // With one mismatch in "shop", "shop" is not proven but "crm" is. With no mismatch and no
    // success the check did not finish, so no folder is proven and nothing is pruned.
    bool proven(const std::string& folder) const {
        return verified || (mismatches > 0 && !mismatched_folders.contains(folder));
    }
};

rt::awaitable<CheckedDumps> check_dumps(const RunContext& context, DestinationEngine& destination,
                                        const fs::path& upload, RunRecord& record, RunOutcome& outcome) {
    emit_run_phase(context, "Verifying");
    CheckedDumps checked;
    auto args = one_way_check_args(upload.string(), destination.path, destination.can_compare_checksums);
    auto out = co_await rt::attempt_text<std::exception>(
        backup::run_rclone_for(destination.rclone, std::move(args), std::nullopt, [&](const backup::LogLine& line) {
            // Error lines without an object, such as a closing summary, name no file and are not
            // counted as mismatches.
            if (!backup::is_rclone_error_level(line) || !line.object) return;
            ++checked.mismatches;
            // The part before the first slash is the database's folder: "shop/x.sql" gives "shop".
            // A name without a slash is taken whole.
            checked.mismatched_folders.insert(line.object->substr(0, line.object->find('/')));
        }));
    if (!out) {
        outcome.warn("Could not verify the copy: " + out.failure());
    } else if (out->success) {
        checked.verified = true;
        outcome.note("Verified.");
    } else if (out->cancelled) {
        // Asked before the mismatches, so a check cut short is reported as cancelled and not as
        // dumps that differ.
        outcome.warn("Could not verify the copy: the run was cancelled.");
    } else if (checked.mismatches > 0) {
        record.verify_mismatches = checked.mismatches;
        outcome.warn("Some dumps did not match after copying; they are made again next run.");
    } else {
        // The check itself could not run to its end (network, the engine's own error).
        outcome.warn("Could not verify the copy: " + backup::describe_engine_failure(*out, "Checking the copy"));
    }
    co_return checked;
}

// The files directly inside each database folder of the destination, by folder: one listing of
// the whole destination, however many databases it holds.
rt::awaitable<std::optional<std::map<std::string, std::vector<std::string>>>> list_dump_folders(
    DestinationEngine& destination) {
    std::vector<std::string> args{"lsf", "-R", "--files-only", "--use-json-log", "--", destination.path};
    auto listing = co_await rt::attempt_text<std::exception>(
        backup::run_rclone_for(destination.rclone, std::move(args), std::chrono::seconds(1800)));
    // Nothing at all means the listing failed, which differs from an empty map. The caller then
    // neither deletes nor forgets runs on the strength of a listing it does not have.
    if (!listing || !listing->success) co_return std::nullopt;
    std::map<std::string, std::vector<std::string>> folders;
    for (const auto& line : listing_lines(listing->stdout_bytes)) {
        const auto slash = line.find('/');
        // Exactly one slash is wanted: "shop/a.sql" is taken, while "notes.txt" and
        // "shop/old/a.sql" are passed over and so never pruned.
        if (slash == std::string::npos || line.find('/', slash + 1) != std::string::npos) continue;
        folders[line.substr(0, slash)].push_back(line.substr(slash + 1));
    }
    co_return folders;
}

// One deletion of every listed file (paths below the destination); those the engine reports deleted.
rt::awaitable<std::set<std::string>> delete_dump_files(DestinationEngine& destination,
                                                       const std::vector<std::string>& files) {
    // One path per line, written to a file so that the number of dumps is not bound by the length
    // of a command line. `list` stays in this frame while the engine reads it.
    auto list = co_await rt::run_blocking(
        [&] { return backup::RunFile::create(destination.rclone.engine.run_dir, "prune-", "", join(files, "\n")); });
    // "--files-from-raw": the plain form trims each line and skips those starting with "#" or ";".
    std::vector<std::string> args{
        "delete", "--files-from-raw", list->path().string(), "--use-json-log", "--log-level", "INFO",
        "--",     destination.path};
    std::set<std::string> removed;
    backup::LogLineHandler count = [&](const backup::LogLine& line) {
        // rclone logs each deletion at INFO, hence the log level above. Counting these lines gives
        // the true set even when the run fails halfway.
        if (line.msg == "Deleted" && line.object) removed.insert(*line.object);
    };
    auto out = co_await rt::attempt_text<std::exception>(
        backup::run_rclone_for(destination.rclone, std::move(args), std::chrono::seconds(3600), std::move(count)));
    if (!out)
        log::target(kSetRemovalLog.target)->warn("Removing old dumps: {}", out.failure());
    else if (!out->success && !out->cancelled)
        log::target(kSetRemovalLog.target)->warn("{}", backup::describe_engine_failure(*out, "Removing old dumps"));
    co_return removed;
}

// The start times of the dumps of a listing (the database folders' files by folder), but `gone`.
std::set<std::int64_t> dump_times(const std::map<std::string, std::vector<std::string>>& folders,
                                  const std::set<std::string>& gone) {
    // Leftovers with a readable time count as well, so a run stays noted while some file of it
    // remains. `gone` holds paths as "folder/name", the form in which the engine reports them.
    std::set<std::int64_t> times;
    for (const auto& [folder, names] : folders)
        for (const auto& name : names)
            if (auto time = backup::dump_name_time(folder, name); time && !gone.contains(folder + "/" + name))
                times.insert(*time);
    return times;
}

// The dumps of each proven database beyond the newest `keep`; the number removed. Only whole
// dumps of the destination's own runs (`ours`) count: what a killed copy left (rclone's
// "<name>.<hash>.partial") is removed, never kept in place of a good dump, and a dump of another
// run stays untouched. The runs none of whose dumps are left are forgotten.
rt::awaitable<std::uint64_t> prune_dumps(const RunContext& context, DestinationEngine& destination,
                                         const sources::DumpReport& dumps, const CheckedDumps& checked,
                                         const std::set<std::int64_t>& ours) {
    emit_run_phase(context, "Cleaning up");
    if (context.cancelled()) co_return 0;
    auto folders = co_await list_dump_folders(destination);
    // Without a listing the kept runs stay as noted, since nothing shows which dumps are still
    // there.
    if (!folders) co_return 0;
    // `files` is all that is to be deleted, leftovers included; `old` is the whole dumps among
    // them, for the number in the run's message.
    std::vector<std::string> files;
    std::set<std::string> old;
    for (const auto& dump : dumps.dumps) {
        const auto stem = dump_stem(dump);
        // A failed run never removes the last good dump.
        auto listed = folders->find(stem);
        if (!checked.proven(stem) || listed == folders->end()) continue;
        // Drops the dumps of foreign runs from the listing itself, so they neither use up a place
        // among the newest nor get deleted, and `dump_times` below does not see them either. Names
        // without a time stay here and are passed over by `dump_series`.
        std::erase_if(listed->second, [&](const std::string& name) {
            auto time = backup::dump_name_time(stem, name);
            return time && !ours.contains(*time);
        });
        const auto series = dump_series(stem, dump.extension, listed->second);
        for (const auto& leftover : series.leftovers) files.push_back(stem + "/" + leftover);
        // With `keep` at 3 and five whole dumps, the two oldest are added to the list.
        for (const auto& name : backup::oldest_beyond_newest(stem, series.whole, context.destination.keep))
            old.insert(files.emplace_back(stem + "/" + name.first));
    }
    // Asked again because the listing may have taken long; from here on files are deleted.
    if (context.cancelled()) co_return 0;
    std::set<std::string> removed;
    if (!files.empty()) removed = co_await delete_dump_files(destination, files);
    // Runs even when nothing was deleted, so that runs whose dumps vanished by other means are
    // forgotten too.
    co_await keep_found_runs(context, dump_times(*folders, removed));
    // Counts what the engine reported deleted, not what was asked for. Two old dumps and one
    // leftover removed give 2.
    co_return std::count_if(old.begin(), old.end(), [&](const std::string& path) { return removed.contains(path); });
}

}  // namespace

// Sorts names by their length and ending. A name with another extension lands in neither list, so
// it is neither counted nor deleted.
DumpSeries dump_series(const std::string& stem, const std::string& extension,
                       const std::vector<std::string>& file_names) {
    DumpSeries series;
    // Stem, dash, 18 characters of time stamp, dot, extension. For "shop" and "sql" that is 4 + 1
    // + 18 + 1 + 3 = 27. This must match the names that `dump_object_name` gives; otherwise no
    // dump is recognised and none is pruned.
    const auto whole_size = stem.size() + 1 + 18 + 1 + extension.size();
    for (const auto& name : file_names) {
        if (!backup::dump_name_time(stem, name)) continue;
        const auto whole = name.substr(0, whole_size);
        if (!whole.ends_with("." + extension)) continue;
        // With the 27 from above, a name of 27 characters is whole. A longer one is a leftover
        // only if a dot follows at index 27 and it ends with ".partial".
        if (name.size() == whole_size)
            series.whole.push_back(name);
        else if (name.ends_with(".partial") && name[whole_size] == '.')
            series.leftovers.push_back(name);
    }
    return series;
}

// Each early return before the check leaves the older dumps at the destination untouched.
rt::awaitable<RunRecord> copy_dumps(const RunContext& context, const sources::DumpReport& dumps) {
    // 1. The destination, and the dumps laid out as it keeps them.
    auto opened = co_await rt::attempt_text<std::exception>(open_destination(context));
    if (!opened) co_return run_record_with_message(context, RunStatus::Failed, opened.failure());
    auto& destination = *opened;
    // Lies inside the staging folder, so it goes when `run_database_destination` removes that
    // folder.
    const fs::path upload = dumps.folder / ".upload";
    if (auto failure = lay_out_dumps(dumps, upload, context.started_at))
        co_return run_record_with_message(context, RunStatus::Failed, std::move(*failure));
    // Before the copy, because a copy that is killed leaves partial files bearing this run's time.
    // Only if that time is already noted may a later run's clean-up treat them as its own and
    // remove them.
    const auto ours = co_await claim_kept_runs(context);

    // 2. The copy.
    auto copy = co_await rt::attempt_text<std::exception>(
        copy_into_destination(context, destination.rclone, upload.string(), destination.path, "Copying"));
    if (!copy) co_return run_record_with_message(context, RunStatus::Failed, copy.failure());
    // Asked before `success`, so that a cancelled copy is not reported as an engine failure.
    if (copy->out.cancelled)
        co_return run_record_with_text(context, RunStatus::Cancelled, "Cancelled while copying the dumps.");
    if (!copy->out.success)
        co_return run_record_with_message(context, RunStatus::Failed,
                                          backup::describe_engine_failure(copy->out, "Copying the dumps"));
    auto record = run_record_with_text(context, RunStatus::Completed, "");
    // The engine's count can fall short of the dumps, for instance when a file is already there:
    // with 5 dumps and 3 "Copied" lines the record says 5.
    record.copied_files = std::max<std::uint64_t>(copy->copied, dumps.dumps.size());
    for (const auto& dump : dumps.dumps) record.copied_bytes += dump.size;
    RunOutcome outcome;
    outcome.note("Copied " + std::to_string(dumps.dumps.size()) + " dump file(s) to " + destination.shown + ".");

    // 3. The check, then the older dumps of the databases it proved.
    const auto checked = co_await check_dumps(context, destination, upload, record, outcome);
    // Must follow the check, whose result names the databases that may be pruned.
    record.deleted_files = co_await prune_dumps(context, destination, dumps, checked, ours);
    if (record.deleted_files > 0)
        outcome.note("Removed " + std::to_string(record.deleted_files) + " old dump(s), keeping the newest " +
                     std::to_string(context.destination.keep) + " of each database.");
    outcome.fill(record);
    co_return record;
}

// Dumps first, then chooses the way to the destination, and removes the staging folder on both the
// failed and the finished path.
rt::awaitable<RunRecord> run_database_destination(const RunContext& context, const DatabaseSource& source) {
    auto& service = context.service();
    const auto folder = staging_path(service.data_dir(), context.plan.id, context.destination.id);
    const auto run_dir = service.data_dir() / "sync-run";
    auto password = co_await plans::read_secret(service, plans::source_secret_name(context.plan.id));

    emit_run_phase(context, "Dumping");
    // The remembered stems go in so that a database keeps the folder it had in earlier runs. The
    // progress callback holds `context` by reference, so `context` must outlive the dumping.
    sources::DumpRequest request{.source = source,
                                 .password = std::move(password),
                                 .dump_folder = folder,
                                 .temp_dir = run_dir,
                                 .tools_dir = service.db_tools_dir(),
                                 .progress = [&context](const std::string& label) { emit_run_phase(context, label); },
                                 .cancel = context.cancel_signal(),
                                 .stems = remembered_entry_folders(context)};
    auto report = co_await rt::attempt_text<std::exception>(sources::dump_databases(std::move(request)));
    if (!report) {
        // A failed dumping may leave some dumps behind; they are deleted on a blocking thread
        // before the failure is recorded.
        co_await rt::run_blocking([&] { sources::remove_dump_folder(folder); });
        co_return run_failure_record(context, report.failure());
    }
    const auto summary = sources::dump_summary_message(*report);
    plans::EntryFolders stems;
    // Includes stems worked out from the database name, so that they too are fixed for later runs.
    for (const auto& dump : report->dumps) stems.emplace(dump.database, dump_stem(dump));
    co_await remember_entry_folders(context, std::move(stems));

    RunRecord record;
    // The last argument marks the folder as database dumps, which keeps the backup's guard from
    // stopping the run.
    if (context.destination.engine == Engine::Encrypted)
        record = co_await run_encrypted_destination(report->folder.string(), context, true);
    else if (context.destination.encrypt_files)
        record = co_await copy_dumps_to_encrypted_files(context, report->folder);
    else
        record = co_await copy_dumps(context, *report);
    // Removed whatever the outcome, since the next run makes its dumps anew. It must wait until
    // the copy has ended, because the copy reads from this folder.
    co_await rt::run_blocking([&] { sources::remove_dump_folder(report->folder); });
    // A failed or cancelled record keeps its own message; a dump summary in front would read as if
    // the backup had worked.
    if (record.status == RunStatus::Completed || record.status == RunStatus::Warning) {
        record.message = summary + " " + record.message;
        // The other databases are copied all the same; the run says which one is missing.
        if (!report->failures.empty()) {
            record.status = RunStatus::Warning;
            record.message += " Not backed up: " + join(report->failures, " ");
        }
    }
    co_return record;
}

}  // namespace av::runs
