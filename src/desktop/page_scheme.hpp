// The web view's private schemes: the page's own origin, answered from the embedded assets, and
// the preview scheme of the cloud account.
#pragma once
#include <webkit2/webkit2.h>

namespace av {
struct AssetTable;
}

namespace av::window {

// Registers both schemes with `context` as secure and CORS-enabled. Requests are answered off the
// main thread (decompression can take a while for fonts and sounds).
void register_page_schemes(WebKitWebContext* context, const AssetTable& assets);

}  // namespace av::window
