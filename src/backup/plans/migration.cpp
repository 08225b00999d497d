/*
 * Converts the jobs saved by an earlier version into backup plans, once per store.
 * migrate_saved_jobs reads the old file, read_journal decodes it into LegacyJob values, and
 * convert maps each to a plan with a single target. A file that cannot be decoded stops the
 * migration with an error, whereas a job that decodes but fails validation is only skipped. The
 * old file is renamed last, after the store has taken the plans.
 */
#include "backup/plans/migration.hpp"

#include "backup/plans/log_targets.hpp"
#include "backup/plans/operations.hpp"
#include "backup/plans/schedule.hpp"
#include "backup/plans/validation.hpp"
#include "base/ids.hpp"
#include "base/logging.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

namespace av::plans {
namespace fs = std::filesystem;
namespace {

struct LegacyJob {
    std::string name;
    std::string local_path;
    std::string profile_id;
    std::string bucket;
    std::string prefix;
    std::vector<std::string> include;
    std::vector<std::string> exclude;
    bool skip_existing = false;
    std::uint64_t bandwidth = 0;
    std::optional<std::uint32_t> interval_minutes;
    bool enabled = false;
};

// The result points into object, so it is valid only while that JSON value lives.
const Json* field(const Json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

template <typename T>
T required(const Json& object, const char* key) {
    const Json* v = field(object, key);
    if (!v) throw DecodeFailure{std::string("missing field `") + key + "`"};
    return decode_value<T>(*v);
}

// The fallback covers a missing key only; a key that is present, even with null, goes through
// decode_value.
template <typename T>
T defaulted(const Json& object, const char* key, T fallback) {
    const Json* v = field(object, key);
    return v ? decode_value<T>(*v) : std::move(fallback);
}

void expect_object(const Json& v) {
    if (!v.is_object()) throw_invalid_type(v, "a map");
}

// One malformed entry throws and so rejects the whole list. A root without "jobs" is valid and
// gives no jobs.
std::vector<LegacyJob> read_journal(const Json& root) {
    expect_object(root);
    std::vector<LegacyJob> jobs;
    const Json* list = field(root, "jobs");
    if (!list) return jobs;
    if (!list->is_array()) throw_invalid_type(*list, "a sequence");
    for (const auto& item : *list) {
        expect_object(item);
        const Json* config = field(item, "config");
        if (!config) throw DecodeFailure{"missing field `config`"};
        expect_object(*config);
        LegacyJob job;
        job.enabled = defaulted(item, "enabled", false);
        job.name = required<std::string>(*config, "name");
        job.local_path = required<std::string>(*config, "local_path");
        job.profile_id = required<std::string>(*config, "profile_id");
        job.bucket = required<std::string>(*config, "bucket");
        job.prefix = defaulted<std::string>(*config, "prefix", "");
        if (const Json* options = field(*config, "options")) {
            expect_object(*options);
            job.include = defaulted<std::vector<std::string>>(*options, "include", {});
            job.exclude = defaulted<std::vector<std::string>>(*options, "exclude", {});
            job.skip_existing = defaulted(*options, "skip_existing", false);
        }
        job.bandwidth = defaulted<std::uint64_t>(*config, "bandwidth", 0);
        // Here null means the same as a missing key: no interval.
        if (const Json* interval = field(*config, "interval_minutes"); interval && !interval->is_null())
            job.interval_minutes = decode_value<std::uint32_t>(*interval);
        jobs.push_back(std::move(job));
    }
    return jobs;
}

// Bytes to KiB per second. Anything under 1024 becomes 0, small rates rise to 64 and large ones
// stop at 1048576: 2048 gives 64 and 102400 gives 100. Clamping in 64 bits first keeps the
// narrowing cast from losing bits.
std::uint32_t bandwidth_kib(std::uint64_t bytes_per_second) {
    if (bytes_per_second < 1024) return 0;
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(bytes_per_second / 1024, 64, 1048576));
}

JobSpec convert(const LegacyJob& job) {
    Target target;
    target.id = "main";
    target.destination = AmbrelPlace{job.profile_id, job.bucket, job.prefix};
    // Intervals are held between 15 minutes and 10080, which is a week, so 5 becomes 15. Without
    // an interval the target keeps its default schedule.
    if (job.interval_minutes)
        target.schedule = Schedule::interval(std::clamp<std::uint32_t>(*job.interval_minutes, 15, 10080));
    target.skip_existing = job.skip_existing;
    target.bandwidth_kib = bandwidth_kib(job.bandwidth);

    JobSpec spec;
    spec.name = job.name;
    spec.source = LocalFolder{job.local_path};
    spec.targets.push_back(std::move(target));
    spec.include = job.include;
    spec.exclude = job.exclude;
    return spec;
}

}  // namespace

std::size_t migrate_saved_jobs(SyncStore& store, const fs::path& saved_jobs, std::int64_t now) {
    if (store.load_error()) throw AppError::sync(*store.load_error());
    if (store.data().migrated_saved_jobs) return 0;

    std::ifstream in(saved_jobs, std::ios::binary);
    if (!in) {
        // Saved at once, because the exists call below may overwrite errno.
        int err = errno;
        std::error_code ec;
        // Only a file that is definitely absent marks the store as migrated. If the check itself
        // fails, for example on a folder without access, the error is thrown and a later call can
        // try again.
        if (!fs::exists(saved_jobs, ec) && !ec) {
            store_mark_migrated(store);
            return 0;
        }
        throw AppError::from_errno(err ? err : EIO);
    }
    std::ostringstream content;
    content << in.rdbuf();
    // An empty file does not set bad; it passes here and is rejected by the JSON parse.
    if (in.bad()) throw AppError::from_errno(EIO);

    std::vector<LegacyJob> legacy;
    try {
        auto root = json::try_parse_strict(content.str());
        if (!root) throw DecodeFailure{"not JSON"};
        legacy = read_journal(*root);
    } catch (const DecodeFailure&) {
        throw AppError::sync("Jobs saved by an earlier version could not be read.");
    }

    auto logger = log::target(kStoreLog);
    std::vector<SyncJob> plans;
    for (const auto& job : legacy) {
        JobSpec spec = convert(job);
        try {
            // A job skipped here is not retried once the store is marked, but its data remains in
            // the renamed file.
            validate_job_spec(spec);
        } catch (const AppError& e) {
            logger->warn("Skipped a saved job that could not be converted: {}", e.text());
            continue;
        }
        // An enabled job stays enabled only with an interval schedule.
        bool enabled = job.enabled && spec.targets.front().schedule.kind == ScheduleKind::Interval;
        SyncJob plan{new_uuid_v4(), std::move(spec), enabled, now, now, {}};
        rebuild_target_states(plan);
        recompute_next_runs(plan, now);
        plans.push_back(std::move(plan));
    }
    // Counted before the move below gives the plans away, so this is the number converted, not the
    // number kept after the cut.
    std::size_t converted = plans.size();
    std::size_t cut = store_add_migrated_jobs(store, std::move(plans));
    if (cut > 0)
        logger->warn("Dropped {} converted saved job(s): a store keeps at most {} backup plans", cut, kMaxPlans);

    // "jobs.json" becomes "jobs.migrated.json". Any throw above leaves the old file under its own
    // name.
    fs::path migrated = saved_jobs;
    migrated.replace_extension("migrated.json");
    std::error_code ec;
    fs::rename(saved_jobs, migrated, ec);  // the flag already keeps the migration from running again
    return converted;
}

}  // namespace av::plans
