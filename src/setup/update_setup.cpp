#include "setup/update_setup.hpp"

#include "app/app.hpp"
#include "backup/runs/engine/run_state.hpp"
#include "transfer/manager.hpp"
#include "update/state.hpp"

namespace av {

void setup_updates(App& app, const std::filesystem::path& storage_dir) {
    auto updates = update::load_update_state(storage_dir, update::default_updater_config());
    std::weak_ptr<TransferManager> transfers = app.try_state<TransferManager>();
    // The backup side is set up after the updater: its runs are looked up at each check. The
    // application outlives its managed states, this check among them.
    updates->set_idle_check([transfers, &app] {
        update::IdleCheck check;
        if (auto manager = transfers.lock())
            for (const auto& job : manager->snapshot_transfers()) {
                auto kind = job.status.kind();
                if (kind == TransferStatus::Kind::Pending || kind == TransferStatus::Kind::InProgress)
                    ++check.transfers;
            }
        if (auto runs = runs::backup_runs(app)) check.backups = runs->running().count();
        return check;
    });
    app.manage(updates);
}

}  // namespace av
