#include "setup/backup_setup.hpp"

#include "app/app.hpp"
#include "app/storage_dir.hpp"
#include "backup/engines/run_files.hpp"
#include "backup/plans/service.hpp"
#include "backup/runs/engine/run_start.hpp"
#include "backup/runs/engine/run_state.hpp"
#include "backup/runs/engine/scheduler.hpp"
#include "setup/resource_dir.hpp"

namespace av {

void setup_backup(App& app, const std::filesystem::path& storage_dir) {
    auto portable = portable_data_dir();
    bool is_portable = portable && *portable == storage_dir;
    auto resources = resource_dir();
    auto db_tools = resources ? std::optional(*resources / "db-tools") : std::nullopt;
    auto service = std::make_shared<plans::SyncService>(storage_dir, std::move(db_tools), is_portable);
    app.manage(service);
    auto runs = std::make_shared<runs::BackupRuns>(service);
    app.manage(runs);
    // Runs of an earlier process that ended during them are recorded before anything can start,
    // and the private files they left (configurations with passwords and tokens) are removed. Only
    // by the copy that holds the store's lock: in a second copy, refused the store, they are the
    // files of the running copy's runs.
    if (service->with_store([](const plans::SyncStore& store) { return store.holds_lock(); })) {
        runs::recover_interrupted_runs(*runs);
        backup::remove_stale_run_files(backup::run_files_dir(storage_dir));
    }
    runs::emit_sync_changed(app);
    runs::spawn_scheduler(app);
}

}  // namespace av
