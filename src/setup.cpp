#include "setup.hpp"

#include "app.hpp"
#include "help_menu.hpp"
#include "i18n.hpp"
#include "storage_dir.hpp"

namespace av {

void setup_services(App& app, const StartupOptions& options) {
    // The storage folder; moves into init_credentials once the profile store exists.
    auto storage_dir = options.storage_dir ? prepare_storage_dir(*options.storage_dir) : resolve_storage_dir();
    load_ui_language(storage_dir);
    rebuild_help_menu(app);
}

}  // namespace av
