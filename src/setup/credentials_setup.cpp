#include "setup/credentials_setup.hpp"

#include "app/app.hpp"
#include "app/storage_dir.hpp"
#include "base/logging.hpp"
#include "base/private_folder.hpp"
#include "credentials/manager.hpp"
#include "storage/client.hpp"

namespace av {
namespace fs = std::filesystem;

fs::path init_credentials(App& app, const std::optional<fs::path>& storage_dir) {
    bool portable = portable_data_dir().has_value();
    fs::path dir = storage_dir ? prepare_storage_dir(*storage_dir) : resolve_storage_dir();
    auto logger = log::target("ambrel_data_lib::credentials");
    // The folder holds the secrets file: nobody else may list or enter it. Some file systems
    // (a portable copy on a memory stick) have no such permissions; that alone does not stop us.
    try {
        make_private_folder(dir);
    } catch (const AppError& e) {
        logger->warn("Could not make the storage folder {} private: {}", dir.string(), e.detail());
    }

    auto manager = open_profile_manager(dir, open_secret_store("ambrel-data", dir, portable));
    app.manage(std::make_shared<ProfileState>(std::move(manager)));
    app.manage(std::make_shared<S3ClientManager>());
    logger->info("Credentials manager initialized{}", portable ? " in portable mode" : "");
    return dir;
}

}  // namespace av
