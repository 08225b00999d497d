// The updater at start-up: its managed state, with the idle check wired to the transfer queue
// (and later to the running backups).
#pragma once
#include <filesystem>

namespace av {

class App;

// Needs the transfer manager registered first.
void setup_updates(App& app, const std::filesystem::path& storage_dir);

}  // namespace av
