// The backup side at start-up: the plan store opened and locked once, saved jobs of the earlier
// version converted, the service registered as managed state.
#pragma once
#include <filesystem>

namespace av {

class App;

// Never fails: a store that cannot be opened stays unavailable (logged) for the life of the process.
void setup_backup(App& app, const std::filesystem::path& storage_dir);

}  // namespace av
