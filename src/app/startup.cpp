/*
 * Makes start-up decisions from the environment and the launch arguments, without keeping any
 * state.
 */
#include "app/startup.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace av {

void apply_webkit_renderer_default() {
    // The DMA-BUF renderer fails on many drivers and virtual displays; the user can still choose.
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", /*overwrite=*/0);
}

bool session_bus_available(const EnvLookup& env) {
    // Presence alone decides, so even an empty value counts and the socket is not looked for.
    if (env("DBUS_SESSION_BUS_ADDRESS")) return true;
    auto runtime_dir = env("XDG_RUNTIME_DIR");
    if (!runtime_dir || runtime_dir->empty()) return false;
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::path(*runtime_dir) / "bus", ec);
}

bool should_start_hidden(std::optional<bool> restart_note_hidden, const std::vector<std::string>& args,
                         bool quick_upload_names_destination) {
    // A note saying false also wins, so the window shows even when "--hidden" was passed.
    if (restart_note_hidden) return *restart_note_hidden;
    if (std::ranges::find(args, "--hidden") != args.end()) return true;
    return quick_upload_names_destination;
}

}  // namespace av
