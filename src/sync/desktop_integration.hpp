// The program's place on the desktop: the user's two options kept in "desktop-integration.json"
// (file-manager upload entries, start at login hidden in the tray), the start-at-login entry, and
// the file managers' "Upload with Ambervault" entries (a KDE service menu and a folder of Nautilus
// scripts, one entry per pinned destination and "Choose destination…").
#pragma once
#include "base/json.hpp"
#include "base/shell_quote.hpp"
#include "platform/runtime/runtime.hpp"
#include "sync/pinned.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace av {

class App;

struct DesktopSettings {
    bool context_menu = true;
    bool start_at_login = true;
    bool configured = false;
};

// The managed state: the settings file and the settings it holds.
class Desktop {
public:
    Desktop(std::filesystem::path path, DesktopSettings settings) : path_(std::move(path)), settings_(settings) {}
    const std::filesystem::path& path() const { return path_; }
    DesktopSettings settings() const;
    // Writes the file atomically, then takes the settings. AppError; memory unchanged on failure.
    // Blocking.
    void save(const DesktopSettings& settings);

private:
    std::filesystem::path path_;
    mutable std::mutex mutex_;
    DesktopSettings settings_;
};

// Missing, unreadable or unparsable file: the defaults (true, true, false), silently.
std::shared_ptr<Desktop> load_desktop_settings(const std::filesystem::path& storage_dir);

// The answer of both commands: the settings, "platform" and "translocated".
Json desktop_integration_answer(const DesktopSettings& settings);
bool is_translocated(std::string_view path);

Json get_desktop_integration(App& app);
// Saves, switches start at login, rewrites the file-manager entries (whose failure is thrown after
// the save). AppError.
rt::awaitable<Json> set_desktop_integration(App& app, bool context_menu, bool start_at_login);

// Once per run, in the background: the first run stores the defaults, then start at login (never
// in portable mode) and the file-manager entries are brought in line; failures are logged.
void spawn_desktop_integration_defaults(App& app);

// ---- Start at login: "{name}.desktop" in the autostart folder of the user's configuration folder.

// Switches the program's own entry (launch argument "--hidden"); failures logged.
void set_start_at_login(bool enable);
// Disables the entries of the earlier products; failures logged.
void remove_legacy_start_entry();

// ---- File-manager entries

struct UploadAction {
    std::string label;
    std::optional<std::string> dest;
};

// Profile name, bucket and prefix segments, unsafe characters as "_", joined with " › ".
std::string make_titled_item(std::string_view profile_name, std::string_view bucket, std::string_view prefix);
std::vector<UploadAction> build_upload_actions(
    const std::vector<std::pair<std::string, PinnedDestination>>& named_pins);

// `APPIMAGE` when set and not empty, else the running program. IoError when unknown.
std::filesystem::path upload_executable();

// One argument of a Desktop Entry Exec key: "%" doubled, always quoted with `"`, `` ` ``, `$` and
// `\` escaped inside the quotes. The whole value then goes through `escape_desktop_string`.
std::string quote_exec_argument(std::string_view arg);
// The string-level escapes of a Desktop Entry value: `\` `\n` `\t` `\r`.
std::string escape_desktop_string(std::string_view value);
using av::shell_quote;

// The whole KDE service menu and one Nautilus script, as written.
std::string kde_service_menu_text(const std::filesystem::path& program, const std::vector<UploadAction>& actions);
std::string nautilus_script_text(const std::filesystem::path& program, const UploadAction& action);

// Blocking; IoError. The install replaces the Nautilus folder whole (the new one is filled beside
// it, then swapped in) and removes every other earlier entry; an entry whose script cannot be
// written is left out while the others are installed, then reported as an IoError naming it.
void install_file_manager_entries(const std::filesystem::path& program, const std::vector<UploadAction>& actions);
void remove_file_manager_entries();

// Reads the settings, the pinned list and the profile names, then installs or removes the entries
// on a blocking worker. AppError.
rt::awaitable<void> apply_file_manager_integration(App& app);

}  // namespace av
