#include "backup/runs/steps/copy_step.hpp"

#include "backup/engines/markers.hpp"
#include "backup/plans/log_targets.hpp"
#include "backup/plans/validation.hpp"
#include "backup/runs/engine/outcomes.hpp"
#include "backup/runs/steps/change_check.hpp"
#include "backup/runs/steps/copy_filters.hpp"
#include "backup/runs/steps/dated_step.hpp"
#include "backup/runs/steps/destination_copy.hpp"
#include "base/logging.hpp"
#include "base/text.hpp"
#include "platform/runtime/attempt.hpp"
#include "platform/runtime/task.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>

namespace av::runs {
namespace asio = boost::asio;
namespace {

std::optional<std::string> place_unavailable(const plans::Place& place) {
    return plans::check_source_available(std::visit([](const auto& p) { return plans::Source{p}; }, place));
}

// A destination folder not made yet is fine (the copy makes it) when the folder it goes into is
// there; when that is missing too, the drive it lives on is most likely not connected.
std::optional<std::string> destination_unavailable(const plans::Place& place) {
    auto missing = place_unavailable(place);
    const auto* local = std::get_if<plans::LocalFolder>(&place);
    if (!missing || !local) return missing;
    std::error_code ec;
    auto parent = std::filesystem::path(local->path).lexically_normal().parent_path();
    if (!parent.empty() && std::filesystem::is_directory(parent, ec)) return std::nullopt;
    return missing;
}

rt::awaitable<backup::RcloneOutput> list_archive_folders(backup::RcloneContext& engine, const std::string& root) {
    std::vector<std::string> list = {"lsf", "--dirs-only", "--use-json-log"};
    auto connection = co_await backup::reading_connection_args(engine.engine);
    list.insert(list.end(), connection.begin(), connection.end());
    list.insert(list.end(), {"--", root});
    co_return co_await backup::run_rclone_for(engine, std::move(list), std::chrono::seconds(300));
}

using ArchiveListing = rt::TextAttempt<backup::RcloneOutput>;

// Removes the archive folders of runs that started more than 30 days before this one. Folders
// whose names are not run times are never touched.
rt::awaitable<void> expire_old_archives(CopyJob& job, const std::string& archive_root, ArchiveListing listing) {
    if (!listing) {
        av::log::target(plans::kRunnerLog)->warn("Could not expire old archives: {}", listing.failure());
        co_return;
    }
    const auto& out = *listing;
    if (!out.success) co_return;
    const std::int64_t oldest_kept = job.run.started_at - kArchiveDays * 86400;
    for (const auto& name : backup::parse_lsf_folders(lossy_utf8(out.stdout_bytes))) {
        auto t = backup::run_folder_time(name);
        if (!t || *t >= oldest_kept) continue;
        co_await remove_at_destination(job.engine, "purge", backup::format_location_message(archive_root, name),
                                       std::chrono::seconds(3600), kRunFolderRemovalLog);
    }
}

// As an optional: a task of a parallel group gives a value that can be made empty.
rt::awaitable<std::optional<ArchiveListing>> list_archives(backup::RcloneContext& engine, const std::string& root) {
    co_return co_await rt::attempt_text(list_archive_folders(engine, root));
}

struct Verified {
    bool verified = false;
    std::optional<ArchiveListing> archives;  // only when asked for
};

// The check of what was copied and, when old archives may expire, the listing of the archive
// folders beside it: both only read, so the run waits for the slower instead of both in turn. A
// signed-in drive's processes might each renew the same token, so there they run in turn.
rt::awaitable<Verified> verify_and_list_archives(CopyJob& job, const CopyTally& tally, plans::RunRecord& record,
                                                 RunOutcome& outcome, const std::optional<std::string>& archive_root) {
    constexpr std::string_view advice = "they will be copied again next run.";
    Verified result;
    if (!archive_root || !job.engine.tokens.empty()) {
        result.verified = co_await verify_copied(job, job.destination_path, tally, record, outcome, advice);
        if (archive_root && result.verified) result.archives = co_await list_archives(job.engine, *archive_root);
        co_return result;
    }
    auto executor = co_await asio::this_coro::executor;
    auto [order, verify_error, verified, list_error, listing] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, verify_copied(job, job.destination_path, tally, record, outcome, advice),
                           asio::deferred),
            asio::co_spawn(executor, list_archives(job.engine, *archive_root), asio::deferred))
            .async_wait(asio::experimental::wait_for_all(), asio::deferred);
    (void)order;
    for (const auto& error : {verify_error, list_error})
        if (error) std::rethrow_exception(error);
    result.verified = verified;
    result.archives = std::move(listing);
    co_return result;
}

// Both listings and the dry run of the copy. They only read, so they run side by side and the run
// waits for the slowest instead of all three in turn; each ends on the run's cancel. A signed-in
// drive's processes might each renew the same token, so there they run in turn. A destination
// without files needs no dry run (`planned_into_empty`): it is stopped once the destination's
// listing says so, and a local destination folder that is not there or holds nothing is neither
// listed nor dry-run.
struct BothSides {
    ScanResult source;
    ScanResult destination;
    std::optional<DryRunResult> dry_run;  // nothing when the destination holds no files
};

bool holds_no_files(const ScanResult& scan) {
    const auto* listing = std::get_if<backup::FileListing>(&scan);
    return listing && listing->files.empty();
}

// The destination's listing; `empty` is raised when it holds no files.
rt::awaitable<ScanResult> scan_destination(CopyJob& job, const std::vector<std::string>& filters,
                                           backup::CancelSource& empty) {
    auto scan = co_await scan_files(job.destination_path, filters, job, true);
    if (holds_no_files(scan)) empty.set(true);
    co_return scan;
}

// The dry run, or nothing when `not_needed` fires first (the dry run is then stopped).
rt::awaitable<std::optional<DryRunResult>> dry_run_unless(CopyJob& job, const std::string& verb,
                                                          const std::vector<std::string>& filters, bool skip_existing,
                                                          backup::CancelSignal not_needed) {
    auto executor = co_await asio::this_coro::executor;
    auto [order, dry_run_error, dry_run, wait_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, dry_run_changes(job, verb, job.destination_path, filters, skip_existing),
                           asio::deferred),
            asio::co_spawn(executor, not_needed.wait(), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    if (order[0] == 1 && !wait_error) co_return std::nullopt;
    if (dry_run_error) std::rethrow_exception(dry_run_error);
    co_return std::move(dry_run);
}

// A local destination folder that is not there yet, or is there without a single entry, has
// nothing to list or to compare with and holds no archive folders, which the program can see
// without starting the engine twice (the listing and the dry run). Anything inside, even an empty
// folder, is left to the engine's listing.
bool local_destination_holds_nothing(const CopyJob& job) {
    const auto* local = std::get_if<plans::LocalFolder>(&job.run.destination.destination);
    if (!local || local->path != job.destination_path) return false;
    std::error_code ec;
    const auto type = std::filesystem::status(local->path, ec).type();
    if (type == std::filesystem::file_type::not_found) return true;
    if (type != std::filesystem::file_type::directory) return false;
    std::filesystem::directory_iterator entries(local->path, ec);
    return !ec && entries == std::filesystem::directory_iterator();
}

rt::awaitable<BothSides> look_at_both_sides(CopyJob& job, const std::string& verb,
                                            const std::vector<std::string>& filters, bool skip_existing) {
    if (local_destination_holds_nothing(job)) {
        BothSides sides;
        sides.source = co_await scan_files(job.source_path, filters, job, false);
        // Marked missing: like a folder not made yet, it holds no archives to expire.
        sides.destination = backup::FileListing{{}, true};
        co_return sides;
    }
    if (!job.engine.tokens.empty()) {
        BothSides sides;
        sides.source = co_await scan_files(job.source_path, filters, job, false);
        if (std::holds_alternative<plans::RunRecord>(sides.source)) co_return sides;
        sides.destination = co_await scan_files(job.destination_path, filters, job, true);
        if (std::holds_alternative<plans::RunRecord>(sides.destination) || holds_no_files(sides.destination))
            co_return sides;
        sides.dry_run = co_await dry_run_changes(job, verb, job.destination_path, filters, skip_existing);
        co_return sides;
    }
    auto executor = co_await asio::this_coro::executor;
    backup::CancelSource destination_empty;
    auto [order, source_error, source, destination_error, destination, dry_run_error, dry_run] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, scan_files(job.source_path, filters, job, false), asio::deferred),
            asio::co_spawn(executor, scan_destination(job, filters, destination_empty), asio::deferred),
            asio::co_spawn(executor, dry_run_unless(job, verb, filters, skip_existing, destination_empty.signal()),
                           asio::deferred))
            .async_wait(asio::experimental::wait_for_all(), asio::deferred);
    (void)order;
    for (const auto& error : {source_error, destination_error, dry_run_error})
        if (error) std::rethrow_exception(error);
    co_return BothSides{std::move(source), std::move(destination), std::move(dry_run)};
}

// A folder source, or a destination folder, that is not there: the run is skipped.
std::optional<plans::RunRecord> skipped_when_unavailable(const CopyJob& job) {
    auto source = plans::source_folder_place(job.run.plan.spec.source);
    if (!source) return std::nullopt;
    auto missing = place_unavailable(*source);
    if (!missing) missing = destination_unavailable(job.run.destination.destination);
    if (!missing) return std::nullopt;
    return run_record_with_text(job.run, plans::RunStatus::Skipped, *missing);
}

// The record of a listing or dry run that ended the run.
std::optional<plans::RunRecord> ended_scan(BothSides& looked) {
    for (auto* result : {&looked.source, &looked.destination})
        if (auto* ended = std::get_if<plans::RunRecord>(result)) return std::move(*ended);
    if (looked.dry_run)
        if (auto* ended = std::get_if<plans::RunRecord>(&*looked.dry_run)) return std::move(*ended);
    return std::nullopt;
}

plans::RunRecord nothing_to_copy(const CopyJob& job, plans::GuardReport report, bool mirror) {
    // A copy never deletes, so an emptied source (a drive whose mount point stays) would pass
    // as "nothing to copy": it is said whenever the last run or the destination saw files.
    const bool emptied =
        !mirror && report.source_files == 0 && (report.destination_files > 0 || job.last_source_bytes.value_or(0) > 0);
    auto record = emptied ? run_record_with_text(job.run, plans::RunStatus::Warning,
                                                 "The source is empty, so nothing was copied and the " +
                                                     count_text(report.destination_files, "file", "files") +
                                                     " at the destination stay as they are. Check that the drive or "
                                                     "server is connected.")
                          : run_record_with_text(job.run, plans::RunStatus::Completed,
                                                 "Nothing to copy: the destination already matches.");
    record.guard = std::move(report);
    return record;
}

// Where this run keeps the files it replaces or deletes.
struct Archiving {
    std::string run_folder;    // this run's folder under the archive
    std::string archive_root;  // the archive folder at the destination
    bool object_storage = false;
    bool possible = false;  // false where a versioned bucket keeps the old versions instead
};

Archiving archiving_of(const CopyJob& job) {
    Archiving a;
    a.run_folder = backup::run_folder_name(job.run.started_at);
    a.archive_root = backup::format_location_message(job.destination_path, backup::kArchiveFolder);
    a.object_storage = std::holds_alternative<plans::AmbrelPlace>(job.run.destination.destination);
    a.possible = job.always_archive || !a.object_storage || !job.bucket_versioning;
    return a;
}

std::vector<std::string> copy_command(const CopyJob& job, const std::string& verb,
                                      const std::vector<std::string>& filters, const plans::GuardReport& report,
                                      const Archiving& archiving) {
    const auto& target = job.run.destination;
    auto args = copy_args(verb, job.source_path, job.destination_path, filters);
    if (target.skip_existing) args.emplace_back("--ignore-existing");
    if (archiving.possible) {
        // Always given where archiving applies: a file changed after the dry run is archived too.
        args.emplace_back("--backup-dir");
        args.push_back(backup::format_location_message(archiving.archive_root, archiving.run_folder));
    }
    if (target.mode == plans::TargetMode::Mirror) {
        args.emplace_back("--max-delete");
        args.push_back(
            std::to_string(deletion_cap(report, job.approved_report, archiving.possible, archiving.object_storage)));
    }
    backup::push_bandwidth_limit(args, target.bandwidth_kib);
    return args;
}

// The record of a finished copy: its counts, and its ending when it was cancelled or failed.
plans::RunRecord record_of_copy(const CopyJob& job, const CopyAttempt& attempt, const plans::GuardReport& report) {
    const auto& tally = attempt.tally;
    const auto& out = attempt.out;
    auto record = run_record_with_text(job.run, plans::RunStatus::Completed, "");
    record.copied_files = tally.copied;
    record.copied_bytes = tally.copied_bytes;
    record.archived_files = tally.archived;
    record.deleted_files = tally.deleted;
    record.errors = out.tail.size();
    record.guard = report;
    if (out.cancelled) {
        record.status = plans::RunStatus::Cancelled;
        record.message = "Cancelled after copying " + count_text(tally.copied, "file", "files") +
                         ". Files already copied stay at the destination.";
    } else if (!out.success) {
        record.status = plans::RunStatus::Failed;
        record.message = backup::describe_engine_failure(out, "Copying");
    }
    return record;
}

void note_copied(const CopyTally& tally, const Archiving& archiving, RunOutcome& outcome) {
    outcome.note("Copied " + count_text(tally.copied, "file", "files") + " (" + format_size(tally.copied_bytes) + ").");
    if (tally.archived + tally.deleted == 0) return;
    if (archiving.possible)
        outcome.note(std::to_string(tally.archived) + " replaced or deleted file(s) kept in " +
                     std::string(backup::kArchiveFolder) + "/" + archiving.run_folder + " for " +
                     std::to_string(kArchiveDays) + " days.");
    else if (archiving.object_storage)
        outcome.note(std::to_string(tally.archived + tally.deleted) +
                     " replaced or deleted file(s) kept as old versions in the bucket.");
}

// The notes of a successful copy, its check and, once the copy is known good, the expiry of old
// archives. A destination that was not there before this run, or held nothing, holds none.
rt::awaitable<void> settle_copy(CopyJob& job, const CopyTally& tally, const Archiving& archiving,
                                bool destination_missing, plans::RunRecord& record) {
    RunOutcome outcome;
    note_copied(tally, archiving, outcome);
    std::optional<std::string> expiring;
    if (archiving.possible && !destination_missing) expiring = archiving.archive_root;
    auto checked =
        co_await rt::await_on(rt::task_executor(), verify_and_list_archives(job, tally, record, outcome, expiring));
    note_undecryptable(tally, outcome);
    if (checked.verified && checked.archives)
        co_await expire_old_archives(job, archiving.archive_root, std::move(*checked.archives));
    outcome.fill(record);
}

}  // namespace

std::uint64_t deletion_cap(const plans::GuardReport& report, const std::optional<plans::GuardReport>& approved,
                           bool archive, bool moves_delete) {
    auto planned_of = [archive](const plans::GuardReport& r) {
        return r.deleted_files + (archive ? r.updated_files : 0);
    };
    std::uint64_t planned = planned_of(report);
    if (approved) planned = std::max(planned, planned_of(*approved));
    // Object storage has no move: a file archived there is copied, then deleted, and rclone
    // counts that deletion too.
    if (archive && moves_delete) planned *= 2;
    return planned + planned / 10 + 10;
}

rt::awaitable<plans::RunRecord> copy_folder_step(CopyJob job) {
    // 1. A source or destination that is not there is skipped; dated run folders have a step of
    // their own.
    if (auto skipped = skipped_when_unavailable(job)) co_return std::move(*skipped);
    if (job.run.destination.dated_folders) co_return co_await run_folder_copy_step(std::move(job));
    const auto& target = job.run.destination;
    const bool mirror = target.mode == plans::TargetMode::Mirror;
    const std::string verb = mirror ? "sync" : "copy";
    const auto filters = build_filter_args(job.run.plan.spec);

    // 2. Both sides and the dry run, weighed by the change check.
    report_copy_progress(job, "Scanning");
    // On a strand of their own, so that the three never run on two threads at once.
    auto looked =
        co_await rt::await_on(rt::task_executor(), look_at_both_sides(job, verb, filters, target.skip_existing));
    if (auto ended = ended_scan(looked)) co_return std::move(*ended);
    auto source = std::get<backup::FileListing>(std::move(looked.source)).files;
    auto [destination, destination_missing] = std::get<backup::FileListing>(std::move(looked.destination));
    report_copy_progress(job, "Checking");
    auto planned =
        looked.dry_run ? std::get<backup::PlannedChanges>(std::move(*looked.dry_run)) : planned_into_empty(source);
    auto check = co_await guard_planned_changes(job, std::move(planned), source, destination, mirror);
    if (auto* ended = std::get_if<plans::RunRecord>(&check)) co_return std::move(*ended);
    auto [planned_changes, report] = std::get<CheckedChanges>(std::move(check));
    // The listings are no longer needed; a large tree should not hold them through the copy.
    source = {};
    destination = {};
    if (planned_changes.copies.empty() && planned_changes.deletions.empty())
        co_return nothing_to_copy(job, std::move(report), mirror);

    // 3. The copy, with replaced and deleted files archived where that applies.
    const Archiving archiving = archiving_of(job);
    report_copy_progress(job, "Copying");
    auto args = copy_command(job, verb, filters, report, archiving);
    auto attempt = co_await run_copy(job, std::move(args), false);
    if (attempt.failure) co_return run_record_with_text(job.run, plans::RunStatus::Failed, *attempt.failure);
    auto record = record_of_copy(job, attempt, report);
    if (attempt.out.cancelled || !attempt.out.success) co_return record;

    // 4. The check of the copy, then the expiry of old archives.
    co_await settle_copy(job, attempt.tally, archiving, destination_missing, record);
    co_return record;
}

}  // namespace av::runs
