/*
 * Sets up the backup side's shared state and carries on when the plan store cannot be opened or
 * old jobs cannot be converted: an AppError from either step is logged and construction continues.
 * The store is opened first, because the migration writes into it. The report time has its own
 * mutex, so reading it does not wait for a store change in progress.
 */
#include "backup/plans/service.hpp"

#include "backup/plans/log_targets.hpp"
#include "backup/plans/migration.hpp"
#include "backup/plans/schedule.hpp"
#include "base/clock.hpp"
#include "base/logging.hpp"

namespace av::plans {
namespace {

SyncStore open_or_unavailable(const std::filesystem::path& path) {
    try {
        return SyncStore::open(path);
    } catch (const AppError& e) {
        log::target(kSyncJobsLog)->error("Sync jobs unavailable: {}", e.text());
        return SyncStore::unavailable(path, e.text());
    }
}

std::optional<std::filesystem::path> collector_dir_beside(const std::optional<std::filesystem::path>& db_tools) {
    // A bare name such as "db" has no parent and gives nothing; "tools/db" gives
    // "tools/collector".
    if (!db_tools || !db_tools->has_parent_path()) return std::nullopt;
    return db_tools->parent_path() / "collector";
}

}  // namespace

// The later initialisers read the members, not the moved-from parameters, so data_dir_ and
// db_tools_dir_ must stay declared before the members built from them.
SyncService::SyncService(std::filesystem::path data_dir, std::optional<std::filesystem::path> db_tools_dir,
                         bool portable)
    : data_dir_(std::move(data_dir)), db_tools_dir_(std::move(db_tools_dir)),
      collector_dir_(collector_dir_beside(db_tools_dir_)),
      secrets_(open_secret_store("ambrel-data", data_dir_, portable)),
      store_(open_or_unavailable(data_dir_ / "sync.json")) {
    auto logger = log::target(kSyncJobsLog);
    try {
        auto converted = migrate_saved_jobs(store_, data_dir_ / "saved-jobs.json", unix_now_secs());
        if (converted > 0) logger->info("Converted {} saved job(s) from an earlier version", converted);
    } catch (const AppError& e) {
        logger->warn("Saved jobs from an earlier version were not converted: {}", e.text());
    }
}

std::optional<std::int64_t> SyncService::last_report_attempt() const {
    std::lock_guard lock(report_mutex_);
    return last_report_attempt_;
}

void SyncService::set_last_report_attempt(std::int64_t at) {
    std::lock_guard lock(report_mutex_);
    last_report_attempt_ = at;
}

}  // namespace av::plans
