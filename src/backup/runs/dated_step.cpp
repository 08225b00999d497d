/*
 * Makes one dated run folder for a plan's destination and then thins out the older ones. The
 * source and the latest finished run folder are scanned and compared first, and a run that finds
 * nothing to copy or delete can end there without a new folder. Otherwise the new folder gets a
 * marker saying unfinished, then the files, then a check of the copied files, and the marker turns
 * to finished only after that. The order matters because a run that stops anywhere in between
 * leaves a folder that the next run can recognise as unfinished and clear away.
 */
#include "backup/runs/dated_step.hpp"

#include "backup/runs/change_check.hpp"
#include "backup/runs/copy_filters.hpp"
#include "backup/runs/outcomes.hpp"
#include "backup/runs/run_folders.hpp"
#include "base/error.hpp"
#include "base/logging.hpp"
#include "base/text.hpp"

#include <chrono>

namespace av::runs {
namespace {

constexpr std::string_view kDatedStepLogTarget = "ambrel_data_lib::syncjobs::runner";

// Matches rclone's own English wording in the last output lines. The retry without --copy-dest
// depends on this exact text.
bool lacks_server_side_copy(const backup::RcloneOutput& out) {
    for (const auto& line : out.tail)
        if (line.find("doesn't support server side copy") != std::string::npos) return true;
    return false;
}

// Removes one run folder; a failure is only logged.
rt::awaitable<bool> remove_run_folder(CopyJob& job, const std::string& name) {
    auto path = backup::format_location_message(job.destination_path, name);
    // purge removes the folder with everything in it and ignores filters. The "--" ends the
    // options, so a path that begins with "-" is not read as one.
    std::vector<std::string> purge = {"purge", "--use-json-log", "--", path};
    try {
        auto out = co_await backup::run_rclone_for(job.engine, std::move(purge), std::chrono::seconds(3600));
        if (out.success) co_return true;
        av::log::target(kDatedStepLogTarget)->warn("{}", backup::describe_engine_failure(out, "Removing " + path));
    } catch (const AppError& err) {
        av::log::target(kDatedStepLogTarget)->warn("Could not remove {}: {}", path, err.text());
    }
    co_return false;
}

}  // namespace

rt::awaitable<plans::RunRecord> run_folder_copy_step(CopyJob job) {
    // These references and the finish helper point into job, which is taken by value and so lives
    // in the coroutine frame across each co_await.
    const auto& plan = job.run.plan;
    const auto& target = job.run.destination;
    // One filter list serves both scans, the change check and the copy. With differing lists, a
    // file left out of one of them would look like a change to another.
    const auto filters = job.skip_guard ? base_filter_args() : build_filter_args(plan.spec);
    const auto finish = [&job](plans::RunStatus status, const std::string& text) {
        return run_record_with_text(job.run, status, text);
    };

    report_copy_progress(job, "Scanning");
    auto source_scan = co_await scan_files(job.source_path, filters, job, false);
    // A scan gives either the file sizes or a finished record. Such a record ends the step here,
    // before anything has been written to the destination.
    if (auto* ended = std::get_if<plans::RunRecord>(&source_scan)) co_return std::move(*ended);
    auto source = std::get<plans::FileSizes>(std::move(source_scan));

    std::optional<std::vector<RunFolder>> listed;
    std::string failure;
    try {
        listed = co_await read_run_marker(job.engine, job.destination_path);
        // An empty result means the run was cancelled, while an engine error arrives as an
        // exception and becomes a failed record below.
        if (!listed) co_return finish(plans::RunStatus::Cancelled, "Cancelled while scanning.");
    } catch (const AppError& err) {
        failure = err.text();
    }
    if (!failure.empty()) co_return finish(plans::RunStatus::Failed, failure);
    auto folders = std::move(*listed);

    const auto previous = latest_complete_run_folder(folders, plan.id, target.id);
    const auto previous_path =
        previous ? std::optional(backup::format_location_message(job.destination_path, *previous)) : std::nullopt;
    // The reservation stays a local until the step returns, so it outlasts the copy and both
    // marker writes.
    auto reservation = reserve_run_folder(job.destination_path, backup::run_folder_name(job.run.started_at), folders);
    const auto& new_name = reservation.name();
    const auto& new_path = reservation.path();

    // Stays empty when there is no finished folder yet, so on a first run each source file counts
    // as new.
    plans::FileSizes previous_files;
    if (previous_path) {
        auto scan = co_await scan_files(*previous_path, filters, job, true);
        if (auto* ended = std::get_if<plans::RunRecord>(&scan)) co_return std::move(*ended);
        previous_files = std::get<plans::FileSizes>(std::move(scan));
    }

    // The comparison is made as a "sync" although the copy below is a "copy": files gone from the
    // source then show up as planned deletions, which the test for an unchanged source needs.
    auto check = co_await check_planned_changes(job, "sync", previous_path.value_or(new_path), filters, source,
                                                previous_files, true, false);
    if (auto* ended = std::get_if<plans::RunRecord>(&check)) co_return std::move(*ended);
    auto checked = std::get<CheckedChanges>(std::move(check));
    // The file lists can be large and are not read again, so their memory is given back before the
    // long copy.
    source = {};
    previous_files = {};
    // Deletions count as well as copies. With 0 files to copy and 1 deleted from the source, a new
    // folder is still made, since the previous one no longer shows the source as it is. With
    // skip_guard set, the step goes on to a new folder even when nothing changed.
    if (previous && !job.skip_guard && checked.planned.copies.empty() && checked.planned.deletions.empty()) {
        auto record = finish(plans::RunStatus::Completed,
                             "Nothing changed since the copy in " + *previous + "/, so no new folder was made.");
        record.guard = std::move(checked.report);
        co_return record;
    }

    // The unfinished copies of earlier runs (a full disk, a lost connection) go before this one
    // starts: left in place they can keep every later copy from fitting.
    std::uint64_t cleared = 0;
    for (const auto& name : unfinished_run_folders(folders, plan.id, target.id))
        if (co_await remove_run_folder(job, name)) {
            ++cleared;
            // A folder that could not be removed stays in the list, so the list keeps matching
            // what is at the destination when the older folders are chosen at the end.
            std::erase_if(folders, [&](const RunFolder& f) { return f.name == name; });
        }

    backup::RunMarker marker{plan.id, target.id, plan.spec.name, job.run.started_at, false};
    failure.clear();
    try {
        // Written before the first file, with complete still false. A run that breaks off during
        // the copy then leaves a folder that is known to be unfinished.
        co_await backup::write_run_marker(job.engine, new_path, marker);
    } catch (const AppError& err) {
        failure = err.text();
    }
    if (!failure.empty())
        co_return finish(plans::RunStatus::Failed, "Could not create the folder " + new_name + ": " + failure);

    auto args = copy_args("copy", job.source_path, new_path, filters);
    backup::push_bandwidth_limit(args, target.bandwidth_kib);
    // With --copy-dest, rclone takes unchanged files from the previous folder on the server
    // instead of uploading them again. Local folders and first runs get a plain copy of the whole
    // source.
    const bool copy_dest = previous_path && !std::holds_alternative<plans::LocalFolder>(target.destination);

    report_copy_progress(job, "Copying");
    CopyAttempt attempt;
    if (copy_dest) {
        auto first_args = args;
        first_args.emplace_back("--copy-dest");
        first_args.push_back(*previous_path);
        attempt = co_await run_copy(job, std::move(first_args), true);
        // Only a run that rclone itself ended with this error is tried again, not a cancelled one
        // or one that could not be carried out. The second attempt replaces the first, so the
        // tally below describes the second alone.
        if (!attempt.failure && !attempt.out.success && !attempt.out.cancelled && lacks_server_side_copy(attempt.out))
            attempt = co_await run_copy(job, args, true);
    } else {
        attempt = co_await run_copy(job, args, true);
    }
    // Returning here leaves the marker unfinished, so the next run that copies clears this folder.
    if (attempt.failure) co_return finish(plans::RunStatus::Failed, *attempt.failure);

    const auto& tally = attempt.tally;
    auto record = finish(plans::RunStatus::Completed, "");
    record.copied_files = tally.copied;
    record.copied_bytes = tally.copied_bytes;
    record.errors = attempt.out.tail.size();
    if (!job.skip_guard) record.guard = checked.report;
    if (attempt.out.cancelled) {
        record.status = plans::RunStatus::Cancelled;
        record.message = "Cancelled after copying " + count_text(tally.copied, "file", "files") + " into " + new_name +
                         "/. That folder is incomplete; it is removed when the next copy starts.";
        co_return record;
    }
    if (!attempt.out.success) {
        record.status = plans::RunStatus::Failed;
        record.message = backup::describe_engine_failure(attempt.out, "Copying") + " The copy in " + new_name +
                         "/ is incomplete; it is removed when the next copy starts.";
        co_return record;
    }

    std::vector<std::string> parts;
    parts.push_back("Copied " + count_text(tally.copied, "file", "files") + " (" + format_size(tally.copied_bytes) +
                    ") into " + new_name + "/.");
    if (tally.server_side_copies > 0 && previous)
        parts.push_back(count_text(tally.server_side_copies, "file", "files") + " unchanged taken from " + *previous +
                        "/ on the server.");
    if (cleared > 0)
        parts.push_back(count_text(cleared, "unfinished run folder", "unfinished run folders") +
                        " of earlier runs removed first.");
    // Starts as true because a run that copied no paths has nothing to compare. Its folder is
    // marked finished without the "Verified." note.
    bool verified = true;
    if (!tally.copied_paths.empty()) {
        report_copy_progress(job, "Verifying");
        std::optional<std::string> verify_failure;
        std::uint64_t mismatches = 0;
        try {
            mismatches = co_await backup::verify_copy(job.engine, job.source_path, new_path, tally.copied_paths,
                                                      job.verify_mode);
        } catch (const AppError& err) {
            verify_failure = err.text();
        }
        if (verify_failure) {
            record.status = plans::RunStatus::Warning;
            parts.push_back("Could not verify the copy: " + *verify_failure);
            verified = false;
        } else if (mismatches > 0) {
            record.verify_mismatches = mismatches;
            record.status = plans::RunStatus::Warning;
            parts.push_back(count_text(mismatches, "file", "files") +
                            " did not match after copying; the next run copies them again.");
            verified = false;
        } else {
            parts.emplace_back("Verified.");
        }
    }
    // Runs before the notes are joined, since it may add to both the record and the parts.
    note_undecryptable(tally, record, parts);

    // An unverified folder stays unfinished: it is never the base of a later copy, never counts
    // among the kept copies, and so never causes a good one to be removed.
    if (!verified) {
        parts.push_back(new_name + "/ is kept as unfinished and does not count among the kept copies.");
        record.message = join_notes(parts);
        co_return record;
    }
    // The same marker is written again, now complete. If that fails, the files are in place but
    // the folder still counts as unfinished, so the run ends with a warning and removes no older
    // folder.
    marker.complete = true;
    failure.clear();
    try {
        co_await backup::write_run_marker(job.engine, new_path, marker);
    } catch (const AppError& err) {
        failure = err.text();
    }
    if (!failure.empty()) {
        record.status = plans::RunStatus::Warning;
        parts.push_back("Could not mark " + new_name + "/ as finished: " + failure);
        record.message = join_notes(parts);
        co_return record;
    }

    // The new folder has to be in the list before the choice is made, because it takes one of the
    // kept places. With keep at 3 and three finished folders from before, the list holds four and
    // the oldest goes.
    folders.push_back({new_name, marker});
    std::uint64_t removed = 0;
    // A removal that fails is logged and left out of the count, but does not change the outcome of
    // the run.
    for (const auto& name : run_folders_to_remove(folders, plan.id, target.id, target.keep))
        if (co_await remove_run_folder(job, name)) ++removed;
    if (removed > 0)
        parts.push_back("Removed " + count_text(removed, "older run folder", "older run folders") +
                        " beyond the newest " + std::to_string(target.keep) + " kept.");
    record.message = join_notes(parts);
    co_return record;
}

}  // namespace av::runs
