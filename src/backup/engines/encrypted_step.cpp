/*
 * Runs one encrypted backup with restic and decides whether old snapshots may be removed
 * afterwards. run_encrypted_backup clears stale locks, finds the snapshot to compare with, takes
 * the new one, and passes the counts and paths gathered from restic's messages to
 * check_snapshot_guard. The guard judges a snapshot that is already saved, so a stop protects the
 * older ones by skipping the clean-up, not by undoing the backup. Clean-up needs a complete
 * snapshot, no failed lookup of the last one and no stop. Outcomes are collected as sentences in
 * one RunRecord.
 */
#include "backup/engines/encrypted_step.hpp"

#include "backup/engines/remotes.hpp"
#include "backup/engines/sample_check.hpp"
#include "base/error.hpp"
#include "base/logging.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>

namespace av::backup {
using namespace plans;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// kUnlockLimit also bounds the reading of snapshot lists. Clean-up gets 6 hours (21600 s) and the
// check 3 hours (10800 s); the backup itself is given no time limit here.
constexpr auto kUnlockLimit = std::chrono::seconds(120);
constexpr auto kCleanUpLimit = std::chrono::seconds(21600);
constexpr auto kCheckLimit = std::chrono::seconds(10800);
constexpr auto kReportInterval = std::chrono::milliseconds(900);

std::string joined(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& t : texts) {
        if (!out.empty()) out += ' ';
        out += t;
    }
    return out;
}

// Warnings stay warnings; a later text never makes the record look better.
void mark_warning(RunRecord& record) {
    if (record.status == RunStatus::Completed) record.status = RunStatus::Warning;
}

// The folder as restic records it in a snapshot: absolute, without "." or ".." or a final "/".
std::string snapshot_folder(const std::string& source) {
    std::error_code ec;
    auto absolute = fs::absolute(fs::path(source), ec);
    // lexically_normal works on the text alone and does not follow symbolic links. "/home/a/../b/"
    // becomes "/home/b/" and the loop then takes the final slash off, while "/" stays as it is.
    // The result has to equal the path restic recorded, because it is the --path filter that finds
    // the last snapshot.
    std::string path = (ec ? fs::path(source) : absolute).lexically_normal().string();
    while (path.size() > 1 && path.ends_with('/')) path.pop_back();
    return path;
}

// The snapshot a new one is weighed against, and the number of files it holds when it says.
struct Reference {
    std::string id;
    std::optional<std::uint64_t> files;
    // The snapshot this one was itself compared with, used to step back past a stopped one.
    std::optional<std::string> parent;
};

// A failed command throws, and an empty list gives nothing. The caller treats the two differently:
// after a throw the old snapshots are kept, while nothing means a first backup with no earlier one
// to compare with.
rt::awaitable<std::optional<Reference>> read_snapshot(const ResticInvocation& repository,
                                                      std::vector<std::string> args) {
    auto out = co_await run_restic(repository, std::move(args), kUnlockLimit);
    if (!out.success) throw AppError::sync(describe_restic_failure(out, "Reading the last snapshot"));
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
    // A snapshot without this count leaves files unset, and the guard then counts no files as
    // gone.
    if (auto summary = item.find("summary"); summary != item.end() && summary->contains("total_files_processed"))
        reference.files = json_count(*summary, "total_files_processed");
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
    // Say S1 was good and S2 was stopped with S1 as its parent. The next run reads S2, steps back
    // to S1 and names S1 as the parent of its own snapshot S3, so if S3 is stopped too, the run
    // after it still lands on S1.
    if (!newest || !job.awaiting_review || !newest->parent) co_return newest;
    std::vector<std::string> parent = {"snapshots", "--json", "--no-lock", "--", *newest->parent};
    auto before = co_await read_snapshot(repository, std::move(parent));
    co_return before ? before : newest;
}

}  // namespace

// The tag is the key both for finding the last snapshot and for choosing which ones to forget, so
// changing its form would cut a plan off from the snapshots it already has. Plan "p1" gives
// "ambrel-plan:p1" for destination "main" and "ambrel-plan:p1:d2" for "d2". These are different
// tags, so the clean-up of one leaves the other's snapshots alone.
std::string plan_snapshot_tag(std::string_view plan_id, std::string_view destination_id) {
    std::string tag = "ambrel-plan:" + std::string(plan_id);
    if (destination_id != "main") tag += ":" + std::string(destination_id);
    return tag;
}

// An id shorter than eight characters comes back whole, and an empty one stays empty.
std::string short_snapshot_id(std::string_view id) { return std::string(id.substr(0, 8)); }

// The text brings its own leading space, so it can be appended directly to a sentence; without a
// line it adds nothing.
std::string for_example_text(const std::optional<std::string>& line) {
    return line ? " (for example " + *line + ")" : std::string();
}

// Adds up the lengths of the "remove" arrays over all groups: one group removing two snapshots and
// another with a null "remove" give 2. Output without such a list counts as 0, so 0 does not mean
// that the command failed.
std::uint64_t count_removed_snapshots(std::string_view forget_output) {
    auto count = [](const Json& doc) -> std::uint64_t {
        std::uint64_t n = 0;
        for (const auto& group : doc) {
            if (!group.is_object()) continue;
            auto it = group.find("remove");
            if (it != group.end() && it->is_array()) n += it->size();
        }
        return n;
    };
    if (auto doc = json::try_parse_strict(trim_white_space(forget_output)); doc)
        return doc->is_array() ? count(*doc) : 0;
    // Some restic versions print prune's progress lines around the JSON.
    std::string_view rest = forget_output;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        auto line = trim_white_space(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // The first line that parses as an array settles the count. A progress line such as
        // "[0:00] 100%" also begins with a bracket, but it fails to parse and is passed over.
        if (!line.starts_with('[')) continue;
        if (auto doc = json::try_parse_strict(line); doc && doc->is_array()) return count(*doc);
    }
    return 0;
}

// Each test that trips adds a reason, and a single reason is enough to block. The tests do not
// exclude one another, so one run can collect several.
GuardReport check_snapshot_guard(const SnapshotGuardInput& in) {
    GuardReport report;
    const std::uint64_t changed = in.files_changed;
    const std::uint64_t kept = in.files_changed + in.files_unmodified;
    // Files of the last snapshot that are no longer in the source: the next clean-up would drop
    // the snapshots that still hold them, just as a mirror would delete them.
    const std::uint64_t gone = in.previous_files && *in.previous_files > kept ? *in.previous_files - kept : 0;
    // With 1000 files before and now 50 changed and 850 unmodified, kept is 900, gone 100, known
    // 1000 and touched 150, or 15%. New files are in none of these, so a renamed file shows up as
    // one gone and one new. The comparison made before subtracting keeps the unsigned value from
    // wrapping.
    const std::uint64_t known = kept + gone;
    const std::uint64_t touched = changed + gone;
    const std::string how = gone > 0 ? " changed or disappeared" : " changed";
    const auto& settings = in.settings;

    // As kept is 0 here, known can be above 0 only through gone. A first backup of an empty folder
    // has known 0 and passes.
    if (known > 0 && kept + in.files_new == 0)
        report.reasons.push_back("The source is empty, so removing old snapshots would drop all " +
                                 std::to_string(known) +
                                 " files of the last backup. Check that the drive or server is connected.");
    // At least 20 files must be touched, so a few edits in a small folder do not trip this.
    // Multiplying both sides avoids rounding: with a limit of 30 and 1000 known files, 300 touched
    // compares 30000 with 30000 and passes, while 301 trips.
    if (touched >= 20 && known > 0 && touched * 100 > std::uint64_t(settings.max_changed_percent) * known)
        report.reasons.push_back(std::to_string(touched) + " of " + std::to_string(known) + " files (" +
                                 std::to_string(touched * 100 / known) + "%)" + how +
                                 " since the last backup; the limit is " +
                                 std::to_string(settings.max_changed_percent) + "%.");
    // This limit has no minimum and ignores the share, so it catches large changes that are a
    // small percentage of a big source.
    if (touched > settings.max_changed_files)
        report.reasons.push_back(std::to_string(touched) + " files" + how + " since the last backup; the limit is " +
                                 std::to_string(settings.max_changed_files) + ".");
    // Paths are sampled here when one of the count tests above tripped. Files that disappeared are
    // known only as a number, so the sample lists changed ones, eight at most.
    if (!report.reasons.empty()) {
        std::vector<std::string> lines;
        for (std::size_t i = 0; i < in.modified_paths.size() && i < 8; ++i)
            lines.push_back("changed " + in.modified_paths[i]);
        push_guard_sample(report.samples, lines);
    }

    // Only new paths are searched; a file with such a name that was there before and merely
    // changed does not count.
    std::vector<std::string> notes;
    for (const auto& path : in.new_paths)
        if (is_ransom_note_name(path)) notes.push_back(path);
    if (!notes.empty()) {
        report.reasons.push_back(std::to_string(notes.size()) + " new file" + (notes.size() == 1 ? "" : "s") +
                                 " named like a ransom note (for example " +
                                 std::string(path_base_name(notes.front())) + ").");
        push_guard_sample(report.samples, notes);
    }

    std::map<std::string, std::vector<std::string>> by_extension;
    for (const auto* list : {&in.new_paths, &in.modified_paths})
        for (const auto& path : *list)
            if (auto ext = file_extension(path)) by_extension[*ext].push_back(path);
    // The pointers stay valid because by_extension is not changed after this point.
    std::vector<const std::pair<const std::string, std::vector<std::string>>*> groups;
    for (const auto& entry : by_extension) groups.push_back(&entry);
    // The map already orders by extension; a stable sort by size keeps that order among equals.
    std::stable_sort(groups.begin(), groups.end(),
                     [](const auto* a, const auto* b) { return a->second.size() > b->second.size(); });
    for (const auto* group : groups) {
        const auto& [ext, paths] = *group;
        // Two files with a listed extension pass and three trip the test. Each such extension gets
        // its own reason, the largest group first, with up to five sample paths.
        if (paths.size() < 3 || !is_ransomware_extension(ext)) continue;
        report.reasons.push_back(std::to_string(paths.size()) + " files end in ." + ext +
                                 ", an extension used by ransomware.");
        push_guard_sample(report.samples, std::vector<std::string>(
                                              paths.begin(), paths.begin() + std::min<std::size_t>(5, paths.size())));
    }

    std::vector<std::string> flagged;
    const ContentSample* first_flagged = nullptr;
    for (const auto& sample : in.samples) {
        if (!sample.verdict) continue;
        if (!first_flagged) first_flagged = &sample;
        flagged.push_back(sample.path);
    }
    const std::uint64_t sampled = in.samples.size();
    // Both conditions must hold: two flagged files and a share of at least 30%. With 2 flagged, 6
    // samples trip the test (200 against 180) and 7 do not (200 against 210). A flagged file also
    // means that first_flagged is set, so it can be dereferenced below.
    if (flagged.size() >= 2 && flagged.size() * 100 >= sampled * 30) {
        report.reasons.push_back(std::to_string(flagged.size()) + " of " + std::to_string(sampled) +
                                 " sampled files look encrypted (" + std::string(path_base_name(first_flagged->path)) +
                                 ": " + *first_flagged->verdict + ").");
        push_guard_sample(report.samples, flagged);
    }

    // Growth counts as much as shrinkage: from 200 MiB, both 100 MiB and 300 MiB give exactly 0.5
    // and trip. Sources that were below 104857600 bytes (100 MiB) are left out, which also keeps
    // the divisor above zero.
    if (in.previous_source_bytes && *in.previous_source_bytes >= 104857600) {
        double previous = static_cast<double>(*in.previous_source_bytes);
        double now = static_cast<double>(in.source_bytes);
        if (std::fabs(now - previous) / previous >= 0.5)
            report.reasons.push_back("The source size changed from " + format_size(*in.previous_source_bytes) + " to " +
                                     format_size(in.source_bytes) + " since the last successful run.");
    }

    report.blocked = !report.reasons.empty();
    report.source_files = kept + in.files_new;
    report.source_bytes = in.source_bytes;
    // This is what the last backup is known to have held, not the size of the new snapshot; new
    // files are counted in source_files only.
    report.destination_files = known;
    report.new_files = in.files_new;
    report.updated_files = changed;
    report.deleted_files = gone;
    return report;
}

// source and job are taken by value and live in the coroutine's frame, while repository is a
// reference that the caller must keep alive until the run completes. AppErrors from the restic
// calls end up in the record, except those from unlocking, which are dropped.
rt::awaitable<RunRecord> run_encrypted_backup(const ResticInvocation& repository, std::string source,
                                              EncryptedBackupJob job) {
    auto record_now = [&](RunStatus status, std::string message) {
        auto record = new_run_record(job.run_id, job.plan.id, job.plan.spec.name, job.trigger, job.started_at, status,
                                     std::move(message));
        record.target_id = job.destination.id;
        return record;
    };
    auto report = [&](std::string phase, std::uint64_t bytes = 0, std::uint64_t total_bytes = 0,
                      std::uint64_t transfers = 0, std::uint64_t total_transfers = 0) {
        if (job.progress)
            job.progress(SyncProgress{job.run_id, std::move(phase), job.plan.id, bytes, total_bytes, transfers,
                                      total_transfers, 0});
    };

    std::error_code ec;
    // A missing folder ends the run before restic is started, so no empty snapshot is made from an
    // unplugged drive. With ec, a path that cannot be examined counts as missing instead of
    // throwing.
    if (!fs::is_directory(source, ec))
        co_return record_now(RunStatus::Skipped,
                             "Folder " + source +
                                 " is not available. If it is on a USB or external drive, connect the "
                                 "drive; the plan runs again at its next time.");
    report("Scanning");

    // A failure here is logged or dropped and the run goes on; a lock that still blocks the
    // repository then shows up as a failure of the backup itself.
    try {
        std::vector<std::string> unlock_args = {"unlock"};
        auto unlocked = co_await run_restic(repository, std::move(unlock_args), kUnlockLimit);
        if (!unlocked.success)
            log::target("ambrel_data_lib::syncjobs::restic")
                ->info("{}", describe_restic_failure(unlocked, "Clearing stale locks"));
    } catch (const AppError&) {}

    const auto tag = plan_snapshot_tag(job.plan.id, job.destination.id);
    std::optional<Reference> reference;
    // Unknown when the last snapshot could not be read: the backup goes on, but nothing is pruned.
    std::optional<std::string> reference_failure;
    try {
        reference = co_await reference_snapshot(repository, job, tag, source);
    } catch (const AppError& e) {
        reference_failure = e.text();
    }
    std::vector<std::string> args = {"backup", "--json",      "-v",    "--host=" + job.host_name,
                                     "--tag",  "ambrel-data", "--tag", tag};
    // Named, so that restic compares with the very snapshot the guard weighs against.
    if (reference) {
        args.emplace_back("--parent");
        args.push_back(reference->id);
    }
    for (const auto& pattern : job.plan.spec.exclude) {
        args.emplace_back("--exclude");
        args.emplace_back(trim_white_space(pattern));
    }
    // Zero means no limit, so the flag is left out.
    if (job.destination.bandwidth_kib != 0) {
        args.emplace_back("--limit-upload");
        args.push_back(std::to_string(job.destination.bandwidth_kib));
    }
    // "--" ends the options, so a folder whose name begins with a dash is still taken as a path.
    args.emplace_back("--");
    args.push_back(source);

    const auto began = Clock::now();
    BackupProgress progress;
    // Five seconds back is more than kReportInterval, so the first message that updates the
    // progress is reported at once.
    auto last_report = began - std::chrono::seconds(5);
    ResticRun run;
    run.args = std::move(args);
    run.cancel = job.cancel;
    run.collect_stdout = false;
    // The lambda refers to progress and last_report in this frame, which outlives the awaited run.
    // A message is applied before the 900 ms throttle is looked at, so skipped reports do not make
    // the final counts incomplete.
    run.on_message = [&](const Json& message) {
        if (!apply_backup_message(progress, message)) return;
        auto now = Clock::now();
        if (now - last_report < kReportInterval) return;
        last_report = now;
        report("Copying", progress.bytes_done, progress.total_bytes, progress.files_done, progress.total_files);
    };

    ResticOutput backed_up;
    try {
        backed_up = co_await run_restic(repository, std::move(run));
    } catch (const AppError& e) {
        co_return record_now(RunStatus::Failed, e.text());
    }
    // Tested before the exit code and the snapshot id, so that a cancelled run is not recorded as
    // a failed one.
    if (backed_up.cancelled) co_return record_now(RunStatus::Cancelled, "Cancelled. Earlier snapshots are unchanged.");
    auto snapshot_id = summary_snapshot_id(progress);
    const bool partial = backed_up.exit_code == kResticPartialBackup;
    // Without a snapshot id nothing was saved, whatever the exit code says.
    if (!snapshot_id || !(backed_up.success || partial))
        co_return record_now(RunStatus::Failed, describe_restic_failure(backed_up, "Backing up"));

    auto record = record_now(RunStatus::Completed, "");
    const auto files_new = summary_count(progress, "files_new");
    const auto files_changed = summary_count(progress, "files_changed");
    const auto data_added = summary_count(progress, "data_added");
    record.copied_files = files_new + files_changed;
    record.copied_bytes = data_added;
    record.errors = backed_up.tail.size();
    record.snapshot_id = snapshot_id;

    SnapshotGuardInput guard;
    guard.previous_source_bytes = job.last_source_bytes;
    if (reference) guard.previous_files = reference->files;
    guard.new_paths = progress.new_paths;
    guard.modified_paths = progress.modified_paths;
    guard.settings = job.plan.spec.guard;
    // File contents are read only when the guard can stop the run. Otherwise samples stays empty
    // and the content test cannot trip, while the other tests still fill the report.
    if (job.guard_may_stop)
        for (auto& path : select_snapshot_samples(progress.new_paths, progress.modified_paths)) {
            auto head = read_file_bytes(path);
            auto verdict = check_sample_content(path, head);
            guard.samples.push_back(ContentSample{std::move(path), std::move(verdict)});
        }
    guard.files_new = files_new;
    guard.files_changed = files_changed;
    guard.files_unmodified = summary_count(progress, "files_unmodified");
    guard.source_bytes = summary_count(progress, "total_bytes_processed");
    record.guard = check_snapshot_guard(guard);
    // An approval covers the changes in the approved report, so an approved run is stopped again
    // only when the new report goes beyond it. Without a stored report there is nothing to compare
    // with and the approval stands. With guard_may_stop off the run goes on, and the report is
    // still kept in the record.
    const bool approved = job.trigger == RunTrigger::Approved;
    const bool beyond = approved && job.approved_report && goes_beyond_approved(*job.approved_report, *record.guard);
    const bool stopped = job.guard_may_stop && record.guard->blocked && (!approved || beyond);

    std::vector<std::string> texts;
    texts.push_back("Snapshot " + short_snapshot_id(snapshot_id.value_or("")) + " saved: " +
                    count_text(files_new, "file", "files") + " new and " + count_text(files_changed, "file", "files") +
                    " changed (" + format_size(data_added) + " of new data after deduplication and compression).");
    if (partial) {
        record.status = RunStatus::Warning;
        std::optional<std::string> last;
        if (!backed_up.tail.empty()) last = backed_up.tail.back();
        texts.push_back("Some files could not be read and are missing from this snapshot" + for_example_text(last) +
                        ".");
    }
    // Returning here skips both the clean-up and the check. The record already holds the new
    // snapshot's id, and Blocked replaces the Warning of a partial snapshot.
    if (stopped) {
        record.status = RunStatus::Blocked;
        texts.emplace_back(std::string(beyond ? "The changes go beyond the ones you approved."
                                              : "The changes look like ransomware or a mass rewrite.") +
                           " Older snapshots are kept, and removing old snapshots is paused until you review this "
                           "run.");
        record.message = joined(texts);
        co_return record;
    }

    if (partial) {
        // The complete snapshots stay until a complete one can replace them.
        texts.emplace_back("Old snapshots were kept, as this snapshot is incomplete.");
    } else if (reference_failure) {
        // The reference decides what the guard can see, so without it a mass change could pass
        // unnoticed and nothing may be pruned on its word.
        mark_warning(record);
        texts.push_back("Old snapshots were kept, as this snapshot could not be compared with the last one (" +
                        *reference_failure + ").");
    } else {
        report("Cleaning up");
        // The tag limits the command to this plan and destination. Grouping by host and paths
        // applies the retention to each folder separately, so after a change of source the old
        // folder's snapshots do not use up the new one's share. --prune also frees the data that
        // no snapshot needs any more.
        std::vector<std::string> forget = {"forget", "--json", "--tag", tag, "--group-by", "host,paths", "--prune"};
        for (auto& flag : restic_retention_flags(job.destination.retention)) forget.push_back(std::move(flag));
        ResticRun clean_up{
            .args = std::move(forget), .time_limit = kCleanUpLimit, .cancel = job.cancel, .collect_stdout = true};
        try {
            auto out = co_await run_restic(repository, std::move(clean_up));
            if (out.success) {
                record.deleted_files = count_removed_snapshots(out.stdout_text);
                if (record.deleted_files != 0)
                    texts.push_back("Removed " + count_text(record.deleted_files, "old snapshot", "old snapshots") +
                                    " past the retention policy.");
            } else if (out.cancelled) {
                // The status is left alone, as the snapshot itself is already saved.
                texts.emplace_back("Clean-up was cancelled; it runs again next time.");
            } else {
                mark_warning(record);
                texts.push_back(
                    "Old snapshots were not removed (" + describe_restic_failure(out, "Clean-up") +
                    "). With Object Lock or a key without delete rights this is expected; storage keeps growing "
                    "until they are removed.");
            }
        } catch (const AppError& e) {
            mark_warning(record);
            texts.push_back("Old snapshots were not removed: " + e.text());
        }
    }

    report("Verifying");
    // The check follows whether the clean-up worked, failed or was skipped, and it watches the
    // same cancel signal. A cancelled check adds neither "Verified." nor a warning.
    ResticRun check{.args = {"check"}, .time_limit = kCheckLimit, .cancel = job.cancel, .collect_stdout = false};
    try {
        auto out = co_await run_restic(repository, std::move(check));
        if (out.success) {
            texts.emplace_back("Verified.");
        } else if (!out.cancelled) {
            mark_warning(record);
            record.verify_mismatches = 1;
            texts.push_back(describe_restic_failure(out, "Checking the encrypted backup"));
        }
    } catch (const AppError& e) {
        mark_warning(record);
        texts.push_back("Could not check the encrypted backup: " + e.text());
    }

    // began is taken just before the backup, so the time covers backup, clean-up and check, but
    // not unlocking or the search for the last snapshot.
    auto seconds = std::chrono::duration<double>(Clock::now() - began).count();
    log::target("ambrel_data_lib::syncjobs::encrypted")->info("Encrypted backup of {} took {:.0f}s", source, seconds);
    record.message = joined(texts);
    co_return record;
}

}  // namespace av::backup
