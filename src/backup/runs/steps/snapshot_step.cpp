#include "backup/runs/steps/snapshot_step.hpp"

#include "backup/engines/sample_check.hpp"
#include "backup/plans/log_targets.hpp"
#include "backup/plans/validation.hpp"
#include "backup/runs/engine/outcomes.hpp"
#include "base/logging.hpp"
#include "base/text.hpp"
#include "platform/runtime/attempt.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>

namespace av::runs {
using namespace plans;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
using backup::ResticInvocation;
using backup::ResticOutput;
using backup::ResticRun;

constexpr auto kUnlockLimit = std::chrono::seconds(120);
constexpr auto kCleanUpLimit = std::chrono::seconds(21600);
constexpr auto kCheckLimit = std::chrono::seconds(10800);
constexpr auto kReportInterval = std::chrono::milliseconds(900);

// The folder as restic records it in a snapshot: absolute, without "." or ".." or a final "/".
std::string snapshot_folder(const std::string& source) {
    std::error_code ec;
    auto absolute = fs::absolute(fs::path(source), ec);
    std::string path = (ec ? fs::path(source) : absolute).lexically_normal().string();
    while (path.size() > 1 && path.ends_with('/')) path.pop_back();
    return path;
}

std::string short_snapshot_id(std::string_view id) { return std::string(id.substr(0, 8)); }

std::string for_example_text(const std::optional<std::string>& line) {
    return line ? " (for example " + *line + ")" : std::string();
}

void report(const EncryptedBackupJob& job, std::string phase, const backup::BackupProgress* progress = nullptr) {
    if (!job.progress) return;
    backup::SyncProgress p{job.run.run_id, std::move(phase), job.run.plan.id, 0, 0, 0, 0, 0};
    if (progress) {
        p.bytes = progress->bytes_done;
        p.total_bytes = progress->total_bytes;
        p.transfers = progress->files_done;
        p.total_transfers = progress->total_files;
    }
    job.progress(p);
}

// The snapshot a new one is weighed against, and the number of files it holds when it says.
struct Reference {
    std::string id;
    std::optional<std::uint64_t> files;
    std::optional<std::string> parent;
};

rt::awaitable<std::optional<Reference>> read_snapshot(const ResticInvocation& repository,
                                                      std::vector<std::string> args) {
    auto out = co_await backup::run_restic(repository, std::move(args), kUnlockLimit);
    if (!out.success) throw AppError::sync(backup::describe_restic_failure(out, "Reading the last snapshot"));
    auto list = json::try_parse_strict(trim_white_space(out.stdout_text));
    if (!list || !list->is_array() || list->empty() || !list->front().is_object()) co_return std::nullopt;
    const auto& item = list->front();
    auto text = [&item](const char* key) -> std::optional<std::string> {
        auto it = item.find(key);
        return it != item.end() && it->is_string() ? std::optional(it->get<std::string>()) : std::nullopt;
    };
    auto id = text("id");
    if (!id) co_return std::nullopt;
    Reference reference{std::move(*id), std::nullopt, text("parent")};
    if (auto summary = item.find("summary"); summary != item.end() && summary->contains("total_files_processed"))
        reference.files = backup::json_count(*summary, "total_files_processed");
    co_return reference;
}

// The newest snapshot of this destination, folder and host; while the destination waits for a
// review its newest snapshot is the stopped one, and the snapshot that one was weighed against
// is taken instead, so that a stopped change never becomes the measure of the next run.
rt::awaitable<std::optional<Reference>> reference_snapshot(const ResticInvocation& repository,
                                                           const EncryptedBackupJob& job, const std::string& tag,
                                                           const std::string& source) {
    std::vector<std::string> latest = {"snapshots",
                                       "--json",
                                       "--no-lock",
                                       "--latest",
                                       "1",
                                       "--tag=" + tag,
                                       "--host=" + job.host_name,
                                       "--path=" + snapshot_folder(source)};
    auto newest = co_await read_snapshot(repository, std::move(latest));
    if (!newest || !job.awaiting_review || !newest->parent) co_return newest;
    std::vector<std::string> parent = {"snapshots", "--json", "--no-lock", "--", *newest->parent};
    auto before = co_await read_snapshot(repository, std::move(parent));
    co_return before ? before : newest;
}

// The recorded snapshot needs no restic start; a repository this run made has none to offer.
rt::awaitable<rt::TextAttempt<std::optional<Reference>>> find_reference(const ResticInvocation& repository,
                                                                        const EncryptedBackupJob& job,
                                                                        const std::string& tag,
                                                                        const std::string& source) {
    using Found = rt::TextAttempt<std::optional<Reference>>;
    if (job.new_repository) co_return Found::succeeded(std::nullopt);
    if (job.recorded) co_return Found::succeeded(Reference{job.recorded->id, job.recorded->files, std::nullopt});
    co_return co_await rt::attempt_text(reference_snapshot(repository, job, tag, source));
}

// Locks left by a stopped run would keep this one waiting; any failure only delays it.
rt::awaitable<void> clear_stale_locks(const ResticInvocation& repository) {
    std::vector<std::string> unlock_args = {"unlock"};
    auto unlocked =
        co_await rt::attempt<AppError>(backup::run_restic(repository, std::move(unlock_args), kUnlockLimit));
    if (unlocked && !unlocked->success)
        log::target(plans::kResticLog)->info("{}", backup::describe_restic_failure(*unlocked, "Clearing stale locks"));
}

// restic refuses to lock a repository that holds a lock of a killed run (a cancel kills restic),
// and says so at once; such locks are cleared only then and the start is tried once more, so a
// run pays no restic start for them when there are none. A lock of a live run stays (unlock leaves
// it), and the second try fails as the first did.
rt::awaitable<ResticOutput> run_restic_clearing_stale_locks(const ResticInvocation& repository, ResticRun run) {
    auto again = run;
    auto out = co_await backup::run_restic(repository, std::move(run));
    if (out.exit_code != backup::kResticLocked) co_return out;
    co_await clear_stale_locks(repository);
    co_return co_await backup::run_restic(repository, std::move(again));
}

// "restic backup" of the folder with the plan's exclusions and the destination's bandwidth,
// compared with the reference snapshot when there is one; progress goes to the job's sink.
rt::awaitable<ResticOutput> take_snapshot(const ResticInvocation& repository, const EncryptedBackupJob& job,
                                          const std::string& tag, const std::string& source,
                                          const std::optional<Reference>& reference, backup::BackupProgress& progress) {
    std::vector<std::string> args = {"backup", "--json",      "-v",    "--host=" + job.host_name,
                                     "--tag",  "ambrel-data", "--tag", tag};
    // Named, so that restic compares with the very snapshot the guard weighs against.
    if (reference) {
        args.emplace_back("--parent");
        args.push_back(reference->id);
    }
    for (const auto& pattern : job.run.plan.spec.exclude) {
        args.emplace_back("--exclude");
        args.emplace_back(trim_white_space(pattern));
    }
    if (job.run.destination.bandwidth_kib != 0) {
        args.emplace_back("--limit-upload");
        args.push_back(std::to_string(job.run.destination.bandwidth_kib));
    }
    args.emplace_back("--");
    args.push_back(source);

    auto last_report = Clock::now() - std::chrono::seconds(5);
    ResticRun run;
    run.args = std::move(args);
    run.cancel = job.run.cancel_signal();
    run.collect_stdout = false;
    run.on_message = [&](const Json& message) {
        if (!backup::apply_backup_message(progress, message)) return;
        auto now = Clock::now();
        if (now - last_report < kReportInterval) return;
        last_report = now;
        report(job, "Copying", &progress);
    };
    co_return co_await run_restic_clearing_stale_locks(repository, std::move(run));
}

// restic refuses a parent it does not have (the recorded snapshot was removed by hand, or the
// records name another repository's): the repository then says which snapshot to compare with,
// and the backup runs once more. The same snapshot there means the refusal had another cause.
rt::awaitable<void> back_up_again_if_parent_refused(const ResticInvocation& repository, const EncryptedBackupJob& job,
                                                    const std::string& tag, const std::string& source,
                                                    rt::TextAttempt<std::optional<Reference>>& reference,
                                                    rt::TextAttempt<ResticOutput>& backed_up,
                                                    backup::BackupProgress& progress) {
    if (!job.recorded || job.new_repository || !backed_up || backed_up->cancelled ||
        backup::summary_snapshot_id(progress))
        co_return;
    auto read = co_await rt::attempt_text(reference_snapshot(repository, job, tag, source));
    if (!read || (*read && (*read)->id == job.recorded->id)) co_return;
    reference = std::move(read);
    const std::optional<Reference> parent = *reference;
    progress = {};
    backed_up = co_await rt::attempt_text(take_snapshot(repository, job, tag, source, parent, progress));
}

// The guard's report on a saved snapshot, with samples of the new and changed files' first
// bytes where the guard may stop the run.
GuardReport weigh_snapshot(const EncryptedBackupJob& job, const std::optional<Reference>& reference,
                           const backup::BackupProgress& progress) {
    SnapshotGuardInput guard;
    guard.previous_source_bytes = job.last_source_bytes;
    if (reference) guard.previous_files = reference->files;
    guard.new_paths = progress.new_paths;
    guard.modified_paths = progress.modified_paths;
    guard.settings = job.run.plan.spec.guard;
    if (job.guard_may_stop)
        for (auto& path : backup::select_snapshot_samples(progress.new_paths, progress.modified_paths)) {
            auto head = backup::read_file_bytes(path);
            auto verdict = backup::check_sample_content(path, head);
            guard.samples.push_back(ContentSample{std::move(path), std::move(verdict)});
        }
    guard.files_new = backup::summary_count(progress, "files_new");
    guard.files_changed = backup::summary_count(progress, "files_changed");
    guard.files_unmodified = backup::summary_count(progress, "files_unmodified");
    guard.source_bytes = backup::summary_count(progress, "total_bytes_processed");
    return check_snapshot_guard(guard);
}

// A snapshot in which no file is new or changed, and no folder but the source's parents (a file
// another program made in the home folder around it), holds the source folder exactly as the one
// it was compared with did: every piece of the source's data the older one held, the new one holds.
bool same_source_as_parent(const backup::BackupProgress& progress, const std::string& folder) {
    if (!progress.summary) return false;
    for (const char* key : {"files_new", "files_changed"})
        if (backup::summary_count(progress, key) != 0) return false;
    const auto folders = backup::summary_count(progress, "dirs_new") + backup::summary_count(progress, "dirs_changed");
    if (folders != progress.changed_folders.size()) return false;  // not every one was named
    const std::string inside = folder.ends_with('/') ? folder : folder + "/";
    return std::all_of(progress.changed_folders.begin(), progress.changed_folders.end(),
                       [&](const std::string& changed) { return inside.starts_with(changed) && inside != changed; });
}

rt::awaitable<rt::TextAttempt<ResticOutput>> run_clean_up(const ResticInvocation& repository,
                                                          const EncryptedBackupJob& job,
                                                          std::vector<std::string> args) {
    ResticRun clean_up{.args = std::move(args),
                       .time_limit = kCleanUpLimit,
                       .cancel = job.run.cancel_signal(),
                       .collect_stdout = true};
    co_return co_await rt::attempt_text(run_restic_clearing_stale_locks(repository, std::move(clean_up)));
}

// The snapshots past the destination's retention go, then the data only they held. restic prunes
// after a forget only when it removed snapshots. After a snapshot that holds its parent's source
// folder unchanged (`repeated` names that parent) the one retention removes is most often that
// parent, whose data the new one still holds: the forget then runs alone, and a prune follows only
// when it removed another snapshot whose tree no kept snapshot has. What a removed parent leaves
// unused is the record of its parent folders alone, a few hundred bytes for the next prune.
rt::awaitable<void> clean_up_snapshots(const ResticInvocation& repository, const EncryptedBackupJob& job,
                                       const std::string& tag, const std::optional<std::string>& repeated,
                                       RunRecord& record, RunOutcome& outcome) {
    report(job, "Cleaning up");
    std::vector<std::string> forget = {"forget", "--json", "--tag", tag, "--group-by", "host,paths"};
    if (!repeated) forget.emplace_back("--prune");
    for (auto& flag : backup::restic_retention_flags(job.run.destination.retention)) forget.push_back(std::move(flag));
    auto out = co_await run_clean_up(repository, job, std::move(forget));
    const auto removed = out && out->success ? backup::count_removed_snapshots(out->stdout_text) : 0;
    if (repeated && out && out->success && !backup::forget_left_no_data_unused(out->stdout_text, *repeated)) {
        std::vector<std::string> prune = {"prune"};
        out = co_await run_clean_up(repository, job, std::move(prune));
    }
    if (!out) {
        outcome.warn("Old snapshots were not removed: " + out.failure());
    } else if (out->success) {
        record.deleted_files = removed;
        if (record.deleted_files != 0)
            outcome.note("Removed " + count_text(record.deleted_files, "old snapshot", "old snapshots") +
                         " past the retention policy.");
    } else if (out->cancelled) {
        outcome.note("Clean-up was cancelled; it runs again next time.");
    } else {
        outcome.warn("Old snapshots were not removed (" + backup::describe_restic_failure(*out, "Clean-up") +
                     "). With Object Lock or a key without delete rights this is expected; storage keeps growing "
                     "until they are removed.");
    }
}

// "restic check" of the repository.
rt::awaitable<void> check_repository(const ResticInvocation& repository, const EncryptedBackupJob& job,
                                     RunRecord& record, RunOutcome& outcome) {
    report(job, "Verifying");
    ResticRun check{
        .args = {"check"}, .time_limit = kCheckLimit, .cancel = job.run.cancel_signal(), .collect_stdout = false};
    auto out = co_await rt::attempt_text(run_restic_clearing_stale_locks(repository, std::move(check)));
    if (!out) {
        outcome.warn("Could not check the encrypted backup: " + out.failure());
    } else if (out->success) {
        outcome.note("Verified.");
    } else if (!out->cancelled) {
        record.verify_mismatches = 1;
        outcome.warn(backup::describe_restic_failure(*out, "Checking the encrypted backup"));
    }
}

}  // namespace

std::optional<RecordedSnapshot> recorded_reference(const std::vector<RunRecord>& history, const EncryptedBackupJob& job,
                                                   const std::string& source) {
    const auto folder = snapshot_folder(source);
    for (auto it = history.rbegin(); it != history.rend(); ++it) {
        const auto& run = *it;
        if (run.job_id != job.run.plan.id || run.target_id != job.run.destination.id || !run.snapshot_id) continue;
        if (job.awaiting_review && run.status == RunStatus::Blocked) continue;
        if (run.snapshot_host != job.host_name || run.snapshot_folder != folder) continue;
        // The id goes on restic's command line.
        if (!backup::is_snapshot_id(*run.snapshot_id)) return std::nullopt;
        std::optional<std::uint64_t> files;
        if (run.guard) files = run.guard->source_files;
        return RecordedSnapshot{*run.snapshot_id, files};
    }
    return std::nullopt;
}

std::string plan_snapshot_tag(std::string_view plan_id, std::string_view destination_id) {
    std::string tag = "ambrel-plan:" + std::string(plan_id);
    if (destination_id != "main") tag += ":" + std::string(destination_id);
    return tag;
}

rt::awaitable<RunRecord> run_encrypted_backup(const ResticInvocation& repository, std::string source,
                                              EncryptedBackupJob job) {
    // 1. A folder that is not there is skipped.
    if (auto missing = check_folder_available(source))
        co_return run_record_with_message(job.run, RunStatus::Skipped, std::move(*missing));
    report(job, "Scanning");

    // 2. The snapshot, compared with the last one of this destination, folder and host. When that
    // could not be read the backup goes on, but nothing is pruned.
    const auto tag = plan_snapshot_tag(job.run.plan.id, job.run.destination.id);
    auto reference = co_await find_reference(repository, job, tag, source);
    const auto began = Clock::now();
    backup::BackupProgress progress;
    const std::optional<Reference> parent = reference ? *reference : std::nullopt;
    auto backed_up = co_await rt::attempt_text(take_snapshot(repository, job, tag, source, parent, progress));
    co_await back_up_again_if_parent_refused(repository, job, tag, source, reference, backed_up, progress);
    const std::optional<Reference> compared_with = reference ? *reference : std::nullopt;
    if (!backed_up) co_return run_record_with_message(job.run, RunStatus::Failed, backed_up.failure());
    if (backed_up->cancelled)
        co_return run_record_with_text(job.run, RunStatus::Cancelled, "Cancelled. Earlier snapshots are unchanged.");
    auto snapshot_id = backup::summary_snapshot_id(progress);
    const bool partial = backed_up->exit_code == backup::kResticPartialBackup;
    // Without a snapshot id nothing was saved, whatever the exit code says.
    if (!snapshot_id || !(backed_up->success || partial))
        co_return run_record_with_message(job.run, RunStatus::Failed,
                                          backup::describe_restic_failure(*backed_up, "Backing up"));

    auto record = run_record_with_text(job.run, RunStatus::Completed, "");
    const auto files_new = backup::summary_count(progress, "files_new");
    const auto files_changed = backup::summary_count(progress, "files_changed");
    const auto data_added = backup::summary_count(progress, "data_added");
    record.copied_files = files_new + files_changed;
    record.copied_bytes = data_added;
    record.errors = backed_up->tail.size();
    record.snapshot_id = snapshot_id;
    record.snapshot_host = job.host_name;
    record.snapshot_folder = snapshot_folder(source);
    RunOutcome outcome;
    outcome.note("Snapshot " + short_snapshot_id(*snapshot_id) + " saved: " + count_text(files_new, "file", "files") +
                 " new and " + count_text(files_changed, "file", "files") + " changed (" + format_size(data_added) +
                 " of new data after deduplication and compression).");
    if (partial) {
        std::optional<std::string> last;
        if (!backed_up->tail.empty()) last = backed_up->tail.back();
        outcome.warn("Some files could not be read and are missing from this snapshot" + for_example_text(last) + ".");
    }

    // 3. The guard's verdict: a stopped run keeps every older snapshot until it is reviewed.
    record.guard = weigh_snapshot(job, compared_with, progress);
    const bool approved = job.run.trigger == RunTrigger::Approved;
    const bool beyond = approved && job.approved_report && goes_beyond_approved(*job.approved_report, *record.guard);
    if (job.guard_may_stop && record.guard->blocked && (!approved || beyond)) {
        outcome.end(RunStatus::Blocked, std::string(beyond ? "The changes go beyond the ones you approved."
                                                           : "The changes look like ransomware or a mass rewrite.") +
                                            " Older snapshots are kept, and removing old snapshots is paused until "
                                            "you review this run.");
        outcome.fill(record);
        co_return record;
    }

    // 4. Clean-up by retention, once the snapshot is complete and was compared with the last one;
    // then the check of the repository.
    if (partial)
        // The complete snapshots stay until a complete one can replace them.
        outcome.note("Old snapshots were kept, as this snapshot is incomplete.");
    else if (!reference)
        outcome.warn("Old snapshots were kept, as this snapshot could not be compared with the last one (" +
                     reference.failure() + ").");
    // The first snapshot of this folder and host is the only one of its group, and every retention
    // keeps a group's newest: a forget could remove nothing, so none is started.
    else if (*reference) {
        std::optional<std::string> repeated;
        if (same_source_as_parent(progress, snapshot_folder(source))) repeated = (*reference)->id;
        co_await clean_up_snapshots(repository, job, tag, repeated, record, outcome);
    }
    co_await check_repository(repository, job, record, outcome);

    auto seconds = std::chrono::duration<double>(Clock::now() - began).count();
    log::target(plans::kEncryptedLog)->info("Encrypted backup of {} took {:.0f}s", source, seconds);
    outcome.fill(record);
    co_return record;
}

}  // namespace av::runs
