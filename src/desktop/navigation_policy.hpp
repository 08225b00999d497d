// Keeps the window on the page's own origin: navigations elsewhere are refused, links the user
// clicked to http(s) or mailto open in the desktop's handler, and no new window is ever created.
#pragma once
#include <webkit2/webkit2.h>

namespace av::window {

void install_navigation_policy(WebKitWebView* view);

}  // namespace av::window
