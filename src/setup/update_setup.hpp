// The updater at start-up: its managed state, with the idle check counting the transfers that
// wait or run and the backup runs and restores that run.
#pragma once
#include <filesystem>

namespace av {

class App;

// Needs the transfer manager registered first.
void setup_updates(App& app, const std::filesystem::path& storage_dir);

}  // namespace av
