// Start-up decisions that need no window: the process environment the web view needs, whether a
// D-Bus session exists for the single-instance rule, and whether to start hidden in the tray.
#pragma once
#include "app/storage_dir.hpp"

#include <optional>
#include <string>
#include <vector>

namespace av {

// Sets WEBKIT_DISABLE_DMABUF_RENDERER=1 unless the variable is present (an empty value counts).
void apply_webkit_renderer_default();

// A session bus can be reached: DBUS_SESSION_BUS_ADDRESS is present, or XDG_RUNTIME_DIR names a
// folder that holds an entry "bus" (any kind, links followed).
bool session_bus_available(const EnvLookup& env = process_env);

// Start hidden in the tray (asked only while a tray icon exists and the tray is not quitting):
// the update-restart note's hidden flag decides when there is a note; otherwise an argument
// exactly "--hidden", or a quick-upload request that names a destination.
bool should_start_hidden(std::optional<bool> restart_note_hidden, const std::vector<std::string>& args,
                         bool quick_upload_names_destination);

}  // namespace av
