// Start-up of the profile store: the storage folder, `ProfileState` and `S3ClientManager`.
#pragma once
#include <filesystem>
#include <optional>

namespace av {

class App;

// Prepares the storage folder (`storage_dir` when given, else the portable or per-user folder,
// private to the user), opens the profile store in it (the secret store is fallback-only in
// portable mode) and registers `ProfileState` and `S3ClientManager` as managed state. Returns the
// folder. Throws AppError: the start-up cannot go on without it.
std::filesystem::path init_credentials(App& app, const std::optional<std::filesystem::path>& storage_dir);

}  // namespace av
