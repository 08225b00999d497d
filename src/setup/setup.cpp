#include "setup.hpp"

#include "app.hpp"
#include "credentials/mod.hpp"
#include "help_menu.hpp"
#include "i18n.hpp"
#include "transfer/startup.hpp"

namespace av {

void setup_services(App& app, const StartupOptions& options) {
    auto storage_dir = init_credentials(app, options.storage_dir);
    load_ui_language(storage_dir);
    rebuild_help_menu(app);
    setup_transfers(app, storage_dir);
}

}  // namespace av
