/*
 * Runs the start-up steps one after another, all working in the storage folder that the
 * credentials step returns. That step comes first because it also registers the profile and S3
 * client states that the transfer step looks up.
 */
#include "setup/setup.hpp"

#include "account/endpoints.hpp"
#include "account/preview.hpp"
#include "app/app.hpp"
#include "app/help_menu.hpp"
#include "app/i18n.hpp"
#include "base/error.hpp"
#include "base/logging.hpp"
#include "setup/backup_setup.hpp"
#include "setup/credentials_setup.hpp"
#include "setup/sync_setup.hpp"
#include "setup/transfer_setup.hpp"
#include "setup/update_setup.hpp"
#include "sync/folder_sync.hpp"
#include "transfer/spool_file.hpp"

namespace av {

void setup_services(App& app, const StartupOptions& options) {
    auto storage_dir = init_credentials(app, options.storage_dir);
    account::record_app_data_dir(storage_dir);
    account::clear_preview_files();
    load_ui_language(storage_dir);
    rebuild_help_menu(app);
    try {
        // A failure here is caught and logged, so the steps below still run.
        use_spool_folder(storage_dir / "spool");
    } catch (const AppError& e) {
        log::target(log::kAppTarget)->warn("Temporary transfer files stay in the system folder: {}", e.text());
    }
    setup_transfers(app, storage_dir);
    setup_quick_upload(app, storage_dir);
    app.manage(std::make_shared<SyncPlans>());
    // Must follow setup_transfers: the updater looks up the transfer manager while it is being set
    // up.
    setup_updates(app, storage_dir);
    setup_backup(app, storage_dir);
}

}  // namespace av
