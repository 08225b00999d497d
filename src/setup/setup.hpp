// The part of start-up that needs no window: storage folder and profiles, transfer recovery, the
// managed states of the other subsystems and the interface language. The GTK program runs it
// inside its setup step; the command driver and the tests run it alone.
#pragma once
#include <filesystem>
#include <optional>

namespace av {

class App;

struct StartupOptions {
    // Used as the storage folder instead of the per-user or portable one (the command driver).
    std::optional<std::filesystem::path> storage_dir;
};

// Throws AppError when the storage folder cannot be prepared; every later step only logs.
void setup_services(App& app, const StartupOptions& options);

}  // namespace av
