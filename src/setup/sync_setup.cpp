/*
 * Loads the saved quick upload and desktop states from the storage folder and registers them,
 * together with a handler that turns a second launch's arguments into an upload request.
 */
#include "setup/sync_setup.hpp"

#include "app/app.hpp"
#include "app/main_window.hpp"
#include "sync/desktop_integration.hpp"
#include "sync/quick_upload.hpp"

namespace av {

void setup_quick_upload(App& app, const std::filesystem::path& storage_dir) {
    app.manage(load_pinned_destinations(storage_dir));
    app.manage(load_desktop_settings(storage_dir));
    app.manage(std::make_shared<SecondLaunchHandoff>(
        [](App& app, const std::vector<std::string>& args, const std::filesystem::path& cwd) {
            auto launch = parse_quick_upload_args(args, cwd.string());
            // False reports that the arguments held no quick upload; nothing is started then.
            if (!launch) return false;
            spawn_quick_upload_request(app, std::move(*launch));
            return true;
        }));
}

}  // namespace av
