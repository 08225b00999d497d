// The program's fixed configuration: who it is, its one window, the security policy of the
// embedded page, the updater's settings and what the page may ask of the window host itself.
// Nothing here changes while the program runs; what the user changes lives in the storage folder.
#pragma once
#include <string_view>

namespace av::config {

// The origin of the embedded page: the scheme the window host registers and serves from memory.
inline constexpr std::string_view page_scheme = "ambervault";
inline constexpr std::string_view page_host = "localhost";
inline constexpr std::string_view page_origin = "ambervault://localhost";

// The back end's private scheme for file previews.
inline constexpr std::string_view preview_scheme = "ambrelpreview";

struct ProductInfo {
    std::string_view name;  // also the window title
    std::string_view version;
    std::string_view authors;
    std::string_view description;
    std::string_view package_name;  // also the executable's name
};
const ProductInfo& product_info();

// The one window. Keys it does not name keep the host's defaults (resizable, decorated, ...).
struct WindowSettings {
    std::string_view label;
    std::string_view url;  // a page of the asset table, relative to `page_origin`
    std::string_view title;
    int width;
    int height;
    int min_width;
    int min_height;
    bool center;
    bool visible;  // created hidden: start-up shows it, or leaves it in the tray
    bool devtools;
};
const WindowSettings& main_window();

// The content security policy of every page, before the per-page script hashes are added.
std::string_view content_security_policy();

struct UpdaterSettings {
    // The release manifest; its last path segment is "latest.json".
    std::string_view endpoint;
    // Base64 text of the minisign public-key file that update signatures must verify against.
    // Empty when the build was given no key: then no update can be verified or installed.
    std::string_view pubkey;
};
const UpdaterSettings& updater_settings();

// Whether a host function may run for a caller: it must be one of the window host's own functions
// (application version and data folder, dialogs, clipboard text, opening a link) that the page may
// call, named "<area>.<operation>", and called from a page of our own origin in the window "main".
// Everything else the host can do (change the window, notifications, updates) is the back end's to
// drive. The back end's commands are not listed: they are open to the page.
bool host_function_allowed(std::string_view function, std::string_view caller_origin, std::string_view window_label);

}  // namespace av::config
