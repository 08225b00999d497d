// Installing a downloaded update and restarting, the tray's install task, and the bodies of the
// update commands that change the state.
#pragma once
#include "platform/runtime/runtime.hpp"
#include "update/state.hpp"

#include <optional>
#include <string>

namespace av::update {

// Installs the ready update and restarts (never returns then); otherwise the failure message,
// already translated.
rt::awaitable<std::optional<std::string>> install_ready_update(App& app, bool hidden);

// The tray item "Restart to update to {version}": returns at once.
void start_tray_install(App& app);
rt::awaitable<void> install_from_tray(App& app);

// Writes "updates.json" (throws AppError when it cannot) and emits the new state.
UpdateState save_update_settings(App& app, const UpdateSettings& settings);
UpdateState set_install_when_idle(App& app, bool enabled);
UpdateState dismiss_installed_update(App& app);

// Puts the verified package in place: the AppImage file named by APPIMAGE is replaced, a deb goes
// to the package manager. Gives the program to start again. Throws with the installer's error.
std::filesystem::path install_package(const Updates& updates, const PendingUpdate& update);

}  // namespace av::update
