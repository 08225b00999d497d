#include "backup/runs/steps/dated_step.hpp"

#include "backup/runs/engine/outcomes.hpp"
#include "backup/runs/steps/change_check.hpp"
#include "backup/runs/steps/copy_filters.hpp"
#include "backup/runs/steps/destination_copy.hpp"
#include "backup/runs/steps/run_folders.hpp"
#include "base/text.hpp"
#include "platform/runtime/attempt.hpp"

#include <chrono>

namespace av::runs {
namespace {

// What the parts of one dated copy share: the run folders at the destination, the newest
// complete one (the base of the copy) and the new folder this run fills.
struct DatedCopy {
    CopyJob& job;
    std::vector<std::string> filters;
    std::vector<RunFolder> folders;
    std::optional<std::string> previous;
    std::optional<std::string> previous_path;
    std::optional<RunFolderReservation> reservation;
    backup::RunMarker marker;

    const std::string& new_name() const { return reservation->name(); }
    const std::string& new_path() const { return reservation->path(); }
    plans::RunRecord ended(plans::RunStatus status, std::string text) const {
        return run_record_with_message(job.run, status, std::move(text));
    }
};

bool lacks_server_side_copy(const backup::RcloneOutput& out) {
    for (const auto& line : out.tail)
        if (line.find("doesn't support server side copy") != std::string::npos) return true;
    return false;
}

// Removes one run folder; a failure is only logged.
rt::awaitable<bool> remove_run_folder(CopyJob& job, const std::string& name) {
    co_return co_await remove_at_destination(job.engine, "purge",
                                             backup::format_location_message(job.destination_path, name),
                                             std::chrono::seconds(3600), kRunFolderRemovalLog);
}

// The run folders at the destination, the newest complete one and the new folder's name.
// Nothing when they were read; else the record that ends the step.
rt::awaitable<std::optional<plans::RunRecord>> read_run_folders(DatedCopy& copy) {
    auto& job = copy.job;
    auto listed = co_await rt::attempt_text(read_run_marker(job.engine, job.destination_path));
    if (!listed) co_return copy.ended(plans::RunStatus::Failed, listed.failure());
    if (!*listed) co_return copy.ended(plans::RunStatus::Cancelled, "Cancelled while scanning.");
    copy.folders = std::move(**listed);
    const auto& run = job.run;
    copy.previous = latest_complete_run_folder(copy.folders, run.plan.id, run.destination.id);
    if (copy.previous) copy.previous_path = backup::format_location_message(job.destination_path, *copy.previous);
    copy.reservation.emplace(
        reserve_run_folder(job.destination_path, backup::run_folder_name(run.started_at), copy.folders));
    co_return std::nullopt;
}

// The unfinished copies of earlier runs (a full disk, a lost connection) go before this one
// starts: left in place they can keep every later copy from fitting. The number removed.
rt::awaitable<std::uint64_t> clear_unfinished_folders(DatedCopy& copy) {
    const auto& run = copy.job.run;
    std::uint64_t cleared = 0;
    for (const auto& name : unfinished_run_folders(copy.folders, run.plan.id, run.destination.id))
        if (co_await remove_run_folder(copy.job, name)) {
            ++cleared;
            std::erase_if(copy.folders, [&](const RunFolder& f) { return f.name == name; });
        }
    co_return cleared;
}

// The copy into the new folder; unchanged files are copied on the server from the previous
// complete folder where the destination can, and plainly where it says it cannot.
rt::awaitable<CopyAttempt> copy_into_run_folder(DatedCopy& copy) {
    auto& job = copy.job;
    const auto& target = job.run.destination;
    auto args = copy_args("copy", job.source_path, copy.new_path(), copy.filters);
    backup::push_bandwidth_limit(args, target.bandwidth_kib);
    report_copy_progress(job, "Copying");
    if (!copy.previous_path || std::holds_alternative<plans::LocalFolder>(target.destination))
        co_return co_await run_copy(job, std::move(args), true);
    auto first_args = args;
    first_args.emplace_back("--copy-dest");
    first_args.push_back(*copy.previous_path);
    auto attempt = co_await run_copy(job, std::move(first_args), true);
    if (!attempt.failure && !attempt.out.success && !attempt.out.cancelled && lacks_server_side_copy(attempt.out))
        attempt = co_await run_copy(job, std::move(args), true);
    co_return attempt;
}

// A verified folder is marked finished, and folders beyond the destination's `keep` go.
rt::awaitable<void> finish_run_folder(DatedCopy& copy, RunOutcome& outcome) {
    auto& job = copy.job;
    const auto& target = job.run.destination;
    copy.marker.complete = true;
    auto marked = co_await rt::attempt_text(backup::write_run_marker(job.engine, copy.new_path(), copy.marker));
    if (!marked) {
        outcome.warn("Could not mark " + copy.new_name() + "/ as finished: " + marked.failure());
        co_return;
    }
    copy.folders.push_back({copy.new_name(), copy.marker});
    std::uint64_t removed = 0;
    for (const auto& name : run_folders_to_remove(copy.folders, job.run.plan.id, target.id, target.keep))
        if (co_await remove_run_folder(job, name)) ++removed;
    if (removed > 0)
        outcome.note("Removed " + count_text(removed, "older run folder", "older run folders") + " beyond the newest " +
                     std::to_string(target.keep) + " kept.");
}

// The notes of a copy that ran to its end. Verified, the folder is marked finished and older
// folders beyond `keep` go. An unverified folder stays unfinished: it is never the base of a
// later copy, never counts among the kept copies, and so never causes a good one to be removed.
rt::awaitable<void> settle_run_folder(DatedCopy& copy, const CopyTally& tally, std::uint64_t cleared,
                                      plans::RunRecord& record, RunOutcome& outcome) {
    outcome.note("Copied " + count_text(tally.copied, "file", "files") + " (" + format_size(tally.copied_bytes) +
                 ") into " + copy.new_name() + "/.");
    if (tally.server_side_copies > 0 && copy.previous)
        outcome.note(count_text(tally.server_side_copies, "file", "files") + " unchanged taken from " + *copy.previous +
                     "/ on the server.");
    if (cleared > 0)
        outcome.note(count_text(cleared, "unfinished run folder", "unfinished run folders") +
                     " of earlier runs removed first.");
    const bool verified =
        co_await verify_copied(copy.job, copy.new_path(), tally, record, outcome, "the next run copies them again.");
    note_undecryptable(tally, outcome);
    if (verified)
        co_await finish_run_folder(copy, outcome);
    else
        outcome.note(copy.new_name() + "/ is kept as unfinished and does not count among the kept copies.");
}

}  // namespace

rt::awaitable<plans::RunRecord> run_folder_copy_step(CopyJob job) {
    const auto& plan = job.run.plan;
    const auto& target = job.run.destination;
    DatedCopy copy{job, job.skip_guard ? base_filter_args() : build_filter_args(plan.spec)};

    // 1. The source's files, the run folders at the destination and the files of the newest
    // complete one.
    report_copy_progress(job, "Scanning");
    auto source_scan = co_await scan_files(job.source_path, copy.filters, job, false);
    if (auto* ended = std::get_if<plans::RunRecord>(&source_scan)) co_return std::move(*ended);
    auto source = std::get<backup::FileListing>(std::move(source_scan)).files;
    if (auto ended = co_await read_run_folders(copy)) co_return std::move(*ended);
    plans::FileSizes previous_files;
    if (copy.previous_path) {
        auto scan = co_await scan_files(*copy.previous_path, copy.filters, job, true);
        if (auto* ended = std::get_if<plans::RunRecord>(&scan)) co_return std::move(*ended);
        previous_files = std::get<backup::FileListing>(std::move(scan)).files;
    }

    // 2. The change check against that folder; with nothing changed no new folder is made.
    auto check = co_await check_planned_changes(job, "sync", copy.previous_path.value_or(copy.new_path()), copy.filters,
                                                source, previous_files, true, false);
    if (auto* ended = std::get_if<plans::RunRecord>(&check)) co_return std::move(*ended);
    auto checked = std::get<CheckedChanges>(std::move(check));
    source = {};
    previous_files = {};
    if (copy.previous && !job.skip_guard && checked.planned.copies.empty() && checked.planned.deletions.empty()) {
        auto record = copy.ended(plans::RunStatus::Completed, "Nothing changed since the copy in " + *copy.previous +
                                                                  "/, so no new folder was made.");
        record.guard = std::move(checked.report);
        co_return record;
    }

    // 3. Earlier unfinished folders go; the new folder is marked as started.
    const auto cleared = co_await clear_unfinished_folders(copy);
    copy.marker = backup::RunMarker{plan.id, target.id, plan.spec.name, job.run.started_at, false};
    auto started = co_await rt::attempt_text(backup::write_run_marker(job.engine, copy.new_path(), copy.marker));
    if (!started)
        co_return copy.ended(plans::RunStatus::Failed,
                             "Could not create the folder " + copy.new_name() + ": " + started.failure());

    // 4. The copy, then its check, the finished mark and the removal of older folders.
    auto attempt = co_await copy_into_run_folder(copy);
    if (attempt.failure) co_return copy.ended(plans::RunStatus::Failed, *attempt.failure);
    const auto& tally = attempt.tally;
    auto record = copy.ended(plans::RunStatus::Completed, "");
    record.copied_files = tally.copied;
    record.copied_bytes = tally.copied_bytes;
    record.errors = attempt.out.tail.size();
    if (!job.skip_guard) record.guard = checked.report;
    RunOutcome outcome;
    if (attempt.out.cancelled)
        outcome.end(plans::RunStatus::Cancelled,
                    "Cancelled after copying " + count_text(tally.copied, "file", "files") + " into " +
                        copy.new_name() + "/. That folder is incomplete; it is removed when the next copy starts.");
    else if (!attempt.out.success)
        outcome.end(plans::RunStatus::Failed, backup::describe_engine_failure(attempt.out, "Copying") +
                                                  " The copy in " + copy.new_name() +
                                                  "/ is incomplete; it is removed when the next copy starts.");
    else
        co_await settle_run_folder(copy, tally, cleared, record, outcome);
    outcome.fill(record);
    co_return record;
}

}  // namespace av::runs
