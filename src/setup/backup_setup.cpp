#include "setup/backup_setup.hpp"

#include "app/app.hpp"
#include "app/storage_dir.hpp"
#include "backup/plans/service.hpp"

namespace av {

void setup_backup(App& app, const std::filesystem::path& storage_dir) {
    auto portable = portable_data_dir();
    bool is_portable = portable && *portable == storage_dir;
    // The helper-program folders come with the resource folder, which this build does not resolve yet.
    auto service = std::make_shared<plans::SyncService>(storage_dir, std::nullopt, is_portable);
    app.manage(service);
    app.emit("sync-changed", Json());
}

}  // namespace av
