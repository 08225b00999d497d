#include "setup/setup.hpp"

#include "app/app.hpp"
#include "setup/credentials_setup.hpp"
#include "app/help_menu.hpp"
#include "app/i18n.hpp"
#include "setup/transfer_setup.hpp"

namespace av {

void setup_services(App& app, const StartupOptions& options) {
    auto storage_dir = init_credentials(app, options.storage_dir);
    load_ui_language(storage_dir);
    rebuild_help_menu(app);
    setup_transfers(app, storage_dir);
}

}  // namespace av
