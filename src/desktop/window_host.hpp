// The GTK application: one instance per session (over D-Bus), the window "main" with its menu bar
// and web view, the setup step, and the window shell the back end talks to.
#pragma once
#include "app/app_config.hpp"
#include "app/legacy_data.hpp"

#include <vector>

namespace av {
struct AssetTable;
}

namespace av::window {

// What the window host is built from: fixed at build time, assembled once at start-up.
struct AppContext {
    const config::ProductInfo& product;
    const config::WindowSettings& window;
    const AssetTable& assets;
};

// Throws std::runtime_error when the table lacks the window's first page (a build without the page).
AppContext build_app_context(const AssetTable& assets);

struct HostOptions {
    // Hand later launches over to this process through the session bus.
    bool single_instance = true;
    // Outcomes of the predecessor's data takeover, logged once logging is up.
    std::vector<LegacyMigration> migrations;
};

// Runs the application until it ends and gives the process's exit status. A second launch in the
// same session hands its arguments to the running instance and returns at once.
int run_window_host(int argc, char** argv, const AppContext& context, HostOptions options);

}  // namespace av::window
