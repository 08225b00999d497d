// The transfer manager at start-up: made once and registered as managed state; the journal
// "transfers.json" read back; the queue started when uploads were taken over from the last run.
#pragma once
#include <filesystem>

namespace av {

class App;

// Needs the profile and S3 client states registered first. A failed recovery is only logged.
void setup_transfers(App& app, const std::filesystem::path& storage_dir);

}  // namespace av
