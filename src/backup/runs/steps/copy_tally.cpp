/*
 * Runs an rclone transfer for the copy steps and turns its outcome into values a step can act on.
 * A step lists files with scan_files, passes the arguments from copy_args to run_copy, then gives
 * the resulting tally to verify_copied and note_undecryptable. The tally fills while rclone logs,
 * so those two belong after the transfer has ended. Engine errors arrive as text through
 * rt::attempt_text and end in a record, a warning or CopyAttempt::failure.
 */
#include "backup/runs/steps/copy_tally.hpp"

#include "backup/runs/engine/outcomes.hpp"
#include "backup/runs/engine/progress.hpp"
#include "base/text.hpp"
#include "platform/runtime/attempt.hpp"

namespace av::runs {

void note_undecryptable(const CopyTally& tally, RunOutcome& outcome) {
    if (tally.undecryptable.empty()) return;
    outcome.warn(count_text(tally.undecryptable.size(), "item", "items") +
                 " at the destination could not be decrypted with its key (written by something else, or damaged) and "
                 "were left as they are.");
}

void report_copy_progress(const CopyJob& job, std::string phase, const std::optional<backup::Stats>& stats) {
    if (!job.progress) return;
    SyncProgress p;
    p.run_id = job.run.run_id;
    p.job_id = job.run.plan.id;
    p.phase = std::move(phase);
    add_engine_counters(p, stats);
    job.progress(p);
}

rt::awaitable<ScanResult> scan_files(std::string path, std::vector<std::string> filters, CopyJob& job,
                                     bool missing_is_empty) {
    // The result has two layers: the outer is empty when the listing failed, the inner when it was
    // cancelled, so the outer must be tested first.
    auto files = co_await rt::attempt_text(
        backup::rclone_list_folder(job.engine, std::move(path), std::move(filters), missing_is_empty));
    if (!files) co_return run_record_with_text(job.run, plans::RunStatus::Failed, files.failure());
    if (!*files) co_return run_record_with_text(job.run, plans::RunStatus::Cancelled, "Cancelled while scanning.");
    co_return std::move(**files);
}

// Callers may append further flags to the result, as the dated copy does with --copy-dest and its
// path.
std::vector<std::string> copy_args(std::string verb, std::string source, std::string destination,
                                   const std::vector<std::string>& filters) {
    std::vector<std::string> args = {std::move(verb), std::move(source), std::move(destination)};
    args.insert(args.end(), filters.begin(), filters.end());
    backup::push_progress_log_args(args);
    for (const char* a : {"--fast-list", "--retries", "3", "--low-level-retries", "10"}) args.emplace_back(a);
    return args;
}

rt::awaitable<CopyAttempt> run_copy(CopyJob& job, std::vector<std::string> args, bool copy_dest) {
    CopyAttempt attempt;
    // Set before the transfer starts, because lines are tallied as they arrive.
    attempt.tally.count_server_side = copy_dest;
    // Refers to job and attempt, which outlive the transfer because this coroutine awaits it
    // before returning.
    backup::LogLineHandler on_line = [&job, &attempt](const backup::LogLine& line) {
        if (line.stats)
            report_copy_progress(job, "Copying", line.stats);
        else
            tally_copy_log_line(attempt.tally, line);
    };
    auto out = co_await rt::attempt_text(
        backup::run_rclone_for(job.engine, std::move(args), std::nullopt, std::move(on_line)));
    // On failure, out keeps its defaults, so callers test failure before reading it.
    if (out)
        attempt.out = std::move(*out);
    else
        attempt.failure = out.failure();
    co_return attempt;
}

rt::awaitable<bool> verify_copied(CopyJob& job, std::string destination, const CopyTally& tally,
                                  plans::RunRecord& record, RunOutcome& outcome, std::string_view mismatch_advice) {
    // Nothing copied counts as verified, without a note; a dated folder is then still marked
    // finished.
    if (tally.copied_paths.empty()) co_return true;
    report_copy_progress(job, "Verifying");
    auto checked = co_await rt::attempt_text(
        backup::verify_copy(job.engine, job.source_path, std::move(destination), tally.copied_paths, job.verify_mode));
    // A check that could not run also returns false, but leaves verify_mismatches alone because no
    // count is known.
    if (!checked) {
        outcome.warn("Could not verify the copy: " + checked.failure());
        co_return false;
    }
    if (*checked > 0) {
        record.verify_mismatches = *checked;
        outcome.warn(count_text(*checked, "file", "files") + " did not match after copying; " +
                     std::string(mismatch_advice));
        co_return false;
    }
    outcome.note("Verified.");
    co_return true;
}

}  // namespace av::runs
