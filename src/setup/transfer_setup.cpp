/*
 * Creates the transfer manager, connects it to the services it works with, reads back the journal
 * and starts the queue if transfers are pending. The manager is registered before recovery, so it
 * stays available to the rest of the program when the journal cannot be read.
 */
#include "setup/transfer_setup.hpp"

#include "account/cloud_transfer.hpp"
#include "app/app.hpp"
#include "base/error.hpp"
#include "base/logging.hpp"
#include "credentials/manager.hpp"
#include "storage/client.hpp"
#include "transfer/manager.hpp"

namespace av {

void setup_transfers(App& app, const std::filesystem::path& storage_dir) {
    auto manager = std::make_shared<TransferManager>();
    app.manage(manager);
    manager->set_cloud_runner(account::cloud_transfer_runner());
    manager->attach_services({app.state<S3ClientManager>(), app.state<ProfileState>()});
    try {
        rt::block_on(manager->restore_transfer_journal(storage_dir / "transfers.json"));
    } catch (const AppError& e) {
        log::target(log::kAppTarget)->error("Transfer recovery is unavailable: {}", e.text());
    }
    // block_on has waited for the restore, so this check already sees the transfers it brought
    // back.
    if (!manager->has_pending_transfers()) return;
    manager->attach_app_handle(app);
    start_transfer_queue(manager, app.state<S3ClientManager>(), app.state<ProfileState>());
}

}  // namespace av
