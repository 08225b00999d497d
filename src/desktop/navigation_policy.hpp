// Keeps the window on the page it shows. The main frame moves to another document only when the
// host loads one of the page's own (`load_page`, `reload_page`); links the user clicked to http(s)
// or mailto open in the desktop's handler; frames may show web pages and previews; no new window
// is ever created.
#pragma once
#include <webkit2/webkit2.h>

#include <string>

namespace av::window {

// A navigation as WebKit tells it, which is without the frame that asked for it or the frame it
// is for.
struct Navigation {
    std::string url;
    std::string shown_url;      // what the main view shows now
    bool clicked_link = false;  // the user clicked a link
    bool redirect = false;
    bool host_load = false;  // the host itself loads `url` into the main view
};

enum class NavigationVerdict { Allow, Refuse, OpenOutside };

NavigationVerdict decide_navigation(const Navigation& navigation);

void install_navigation_policy(WebKitWebView* view);

// Loads `url`, an address of the page's own origin, into the main view.
void load_page(WebKitWebView* view, const std::string& url);

// Loads the page shown again; where the view shows nothing of the page's own, `start_url`.
void reload_page(WebKitWebView* view, const std::string& start_url);

}  // namespace av::window
