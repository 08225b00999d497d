#include "app/app_config.hpp"

#include "base/identity.hpp"

#include <algorithm>
#include <array>

// Set by cmake/AppConfig.cmake from the cache variables of the same names.
#if !defined(AV_UPDATER_ENDPOINT) || !defined(AV_UPDATER_PUBKEY)
#error "AV_UPDATER_ENDPOINT and AV_UPDATER_PUBKEY come from cmake/AppConfig.cmake"
#endif

namespace av::config {
namespace {

constexpr ProductInfo kProduct{
    .name = identity::product_name,
    .version = identity::version,
    .authors = "Ambrel Cloud",
    .description = "Ambrel Cloud desktop client for Ambrel Object Storage (S3-compatible).",
    .package_name = identity::package_name,
};

constexpr WindowSettings kMainWindow{
    .label = "main",
    .url = "index.html",
    .title = identity::product_name,
    .width = 1280,
    .height = 800,
    .min_width = 800,
    .min_height = 600,
    .center = true,
    .visible = false,
    .devtools = false,
};

// The web-font stylesheet service and its font-file host are the only remote sources of styles
// and fonts; previews come through the private scheme, also in its loopback http form. The web
// view's media engine plays nothing from a custom scheme, so the page plays its own recordings from
// blob addresses of the files it fetched.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; "
    "script-src 'self' 'unsafe-inline'; "
    "style-src 'self' 'unsafe-inline' https://fonts.googleapis.com; "
    "font-src 'self' data: https://fonts.gstatic.com; "
    "img-src 'self' asset: ambrelpreview: https: http: data:; "
    "connect-src 'self' https: ipc: ambrelpreview: http://ambrelpreview.localhost; "
    "frame-src 'self' ambrelpreview: https: http:; "
    "media-src 'self' blob: ambrelpreview: https: http:; "
    "object-src 'self' ambrelpreview: https: http:; "
    "worker-src 'self' blob:;";

constexpr UpdaterSettings kUpdater{
    .endpoint = AV_UPDATER_ENDPOINT,
    .pubkey = AV_UPDATER_PUBKEY,
};

constexpr auto kHostFunctions = std::to_array<std::string_view>({
    "app.version",
    "clipboard.read_text",
    "clipboard.write_text",
    "dialog.ask",
    "dialog.confirm",
    "dialog.message",
    "dialog.open",
    "dialog.save",
    "path.app_data_dir",
    "shell.open",
});

}  // namespace

const ProductInfo& product_info() { return kProduct; }

const WindowSettings& main_window() { return kMainWindow; }

std::string_view content_security_policy() { return kContentSecurityPolicy; }

const UpdaterSettings& updater_settings() { return kUpdater; }

bool host_function_allowed(std::string_view function, std::string_view caller_origin, std::string_view window_label) {
    return caller_origin == page_origin && window_label == kMainWindow.label &&
           std::ranges::find(kHostFunctions, function) != kHostFunctions.end();
}

}  // namespace av::config
