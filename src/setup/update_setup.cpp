#include "setup/update_setup.hpp"

#include "app/app.hpp"
#include "transfer/manager.hpp"
#include "update/state.hpp"

namespace av {

void setup_updates(App& app, const std::filesystem::path& storage_dir) {
    auto updates = update::load_update_state(storage_dir, update::default_updater_config());
    std::weak_ptr<TransferManager> transfers = app.try_state<TransferManager>();
    updates->set_idle_check([transfers] {
        update::IdleCheck check;
        if (auto manager = transfers.lock())
            for (const auto& job : manager->snapshot_transfers()) {
                auto kind = job.status.kind();
                if (kind == TransferStatus::Kind::Pending || kind == TransferStatus::Kind::InProgress)
                    ++check.transfers;
            }
        return check;
    });
    app.manage(updates);
}

}  // namespace av
