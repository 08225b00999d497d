/*
 * Decides whether a planned copy may go on. The plan comes from the source listing when the
 * destination is empty, and otherwise from the log lines of a dry run. The guard step then samples
 * some of the files to be copied and weighs plan, listings and samples together. Each stage gives
 * its result or a run record that ends the step, so a caller tests the variant before it uses the
 * plan.
 */
#include "backup/runs/steps/change_check.hpp"

#include "backup/engines/sample_check.hpp"
#include "backup/runs/engine/outcomes.hpp"
#include "base/error.hpp"
#include "platform/runtime/attempt.hpp"

#include <chrono>
#include <filesystem>

namespace av::runs {
namespace {

constexpr const char* kCancelledChecking = "Cancelled while checking.";

// The first bytes of one source file: read directly from a local folder, through rclone
// otherwise. Any failure gives no bytes.
rt::awaitable<std::string> read_sample(CopyJob& job, const std::string& path) {
    if (std::holds_alternative<plans::LocalFolder>(job.run.plan.spec.source))
        co_return backup::read_file_bytes(std::filesystem::path(job.source_path) / path);
    // The "--" ends the flags, so a location that begins with a dash is not taken for an option.
    std::vector<std::string> args = {"cat",
                                     "--head",
                                     std::to_string(backup::kSampleBytes),
                                     "--use-json-log",
                                     "--",
                                     backup::format_location_message(job.source_path, path)};
    // An engine error or an unsuccessful exit falls through to the empty text below, so one
    // unreadable file does not end the whole check.
    try {
        auto out = co_await backup::run_rclone_for(job.engine, std::move(args), std::chrono::seconds(120));
        if (out.success) co_return std::move(out.stdout_bytes);
    } catch (const AppError&) {}
    co_return std::string();
}

}  // namespace

backup::PlannedChanges planned_into_empty(const plans::FileSizes& source) {
    backup::PlannedChanges planned;
    planned.copies.reserve(source.size());
    for (const auto& [path, size] : source) planned.copies.emplace_back(path, static_cast<std::int64_t>(size));
    return planned;
}

rt::awaitable<DryRunResult> dry_run_changes(CopyJob& job, std::string verb, std::string destination_path,
                                            std::vector<std::string> filters, bool skip_existing) {
    // rclone logs what a dry run would have done at NOTICE level; a stricter level would leave the
    // collector without lines and the plan empty.
    std::vector<std::string> args = {std::move(verb), job.source_path, std::move(destination_path),
                                     "--dry-run",     "--fast-list",   "--use-json-log",
                                     "--log-level",   "NOTICE"};
    args.insert(args.end(), filters.begin(), filters.end());
    if (skip_existing) args.emplace_back("--ignore-existing");
    auto connections = co_await rt::attempt_text(backup::reading_connection_args(job.engine.engine));
    if (!connections) co_return run_record_with_text(job.run, plans::RunStatus::Failed, connections.failure());
    args.insert(args.end(), connections->begin(), connections->end());

    backup::PlannedChanges planned;
    // The handler writes into a local of this coroutine by reference, so `planned` may be moved
    // out only after the engine call has been awaited.
    backup::LogLineHandler collect = [&planned](const backup::LogLine& line) {
        backup::collect_planned_changes(planned, line);
    };
    auto out = co_await rt::attempt_text(
        backup::run_rclone_for(job.engine, std::move(args), std::nullopt, std::move(collect)));
    if (!out) co_return run_record_with_text(job.run, plans::RunStatus::Failed, out.failure());
    // Tested before success, so that a stopped process is recorded as cancelled and not as a
    // failure.
    if (out->cancelled) co_return run_record_with_text(job.run, plans::RunStatus::Cancelled, kCancelledChecking);
    if (!out->success)
        co_return run_record_with_text(job.run, plans::RunStatus::Failed,
                                       backup::describe_engine_failure(*out, "Checking changes"));
    co_return std::move(planned);
}

rt::awaitable<CheckResult> guard_planned_changes(CopyJob& job, backup::PlannedChanges planned,
                                                 const plans::FileSizes& source, const plans::FileSizes& destination,
                                                 bool mirror) {
    CheckedChanges checked{std::move(planned), {}};
    // Leaves before any sample is read: the report stays as default-made, and an approved report
    // is not compared either.
    if (job.skip_guard) co_return std::move(checked);

    std::vector<plans::ContentSample> samples;
    for (auto& path : backup::select_guard_samples(checked.planned.copies, destination)) {
        // Looked at before each file, because a sample from a source that is not local starts an
        // rclone process of its own.
        if (job.run.cancelled())
            co_return run_record_with_text(job.run, plans::RunStatus::Cancelled, kCancelledChecking);
        auto bytes = co_await read_sample(job, path);
        // An empty sample is judged too, and the verdict is made before `path` is moved into the
        // list.
        auto verdict = backup::check_sample_content(path, bytes);
        samples.push_back({std::move(path), std::move(verdict)});
    }
    checked.report =
        plans::check_mirror_guard({job.last_source_bytes, checked.planned.copies, checked.planned.deletions, source,
                                   destination, job.run.plan.spec.guard, samples, mirror});
    // Without an approval the guard's own verdict decides. With one, that verdict no longer stops
    // the run, only changes beyond the approved report do: a blocked report that stays within the
    // approved one goes on, while one that exceeds it stops with the other message.
    const bool beyond = job.approved_report && plans::goes_beyond_approved(*job.approved_report, checked.report);
    if ((checked.report.blocked && !job.approved_report) || beyond) {
        auto record =
            run_record_with_text(job.run, plans::RunStatus::Blocked, beyond ? kBeyondApprovedMessage : kBlockedMessage);
        // The report goes along with the blocked record, where it can serve as the approved report
        // of a later run.
        record.guard = std::move(checked.report);
        co_return record;
    }
    co_return std::move(checked);
}

rt::awaitable<CheckResult> check_planned_changes(CopyJob& job, std::string verb, std::string destination_path,
                                                 std::vector<std::string> filters, const plans::FileSizes& source,
                                                 const plans::FileSizes& destination, bool mirror, bool skip_existing) {
    report_copy_progress(job, "Checking");
    if (destination.empty()) {
        auto planned = planned_into_empty(source);
        co_return co_await guard_planned_changes(job, std::move(planned), source, destination, mirror);
    }
    auto dry =
        co_await dry_run_changes(job, std::move(verb), std::move(destination_path), std::move(filters), skip_existing);
    // A dry run that failed or was cancelled has no plan to weigh, so its record is passed on
    // unchanged.
    if (auto* ended = std::get_if<plans::RunRecord>(&dry)) co_return std::move(*ended);
    co_return co_await guard_planned_changes(job, std::get<backup::PlannedChanges>(std::move(dry)), source, destination,
                                             mirror);
}

}  // namespace av::runs
