#include "desktop/navigation_policy.hpp"

#include "desktop/links.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace av::window {
namespace {

// Schemes that frames of the page may load (its policy allows previews and web pages in frames).
// WebKit does not say which frame a navigation is for, so the main frame is held to the page's
// origin when its response arrives.
bool frame_content_scheme(const std::string& url) {
    static constexpr std::array<std::string_view, 6> kSchemes = {"http", "https", "about",
                                                                 "data", "blob",  "ambrelpreview"};
    return std::ranges::find(kSchemes, url_scheme(url)) != kSchemes.end();
}

WebKitNavigationAction* action_of(WebKitPolicyDecision* decision) {
    return webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
}

std::string request_url(WebKitPolicyDecision* decision) {
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action_of(decision)));
    return uri ? uri : "";
}

// Refuses the navigation; when the user asked for it, an external link goes to the desktop's
// handler instead.
void refuse(WebKitPolicyDecision* decision, const std::string& url, bool user_asked) {
    webkit_policy_decision_ignore(decision);
    if (user_asked && is_external_link(url)) open_external_link(url);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        auto url = request_url(decision);
        if (is_page_url(url)) return FALSE;
        // Only a clicked link counts: a frame that the page adds in a click handler also loads
        // with a user gesture, and must load in place.
        WebKitNavigationAction* action = action_of(decision);
        bool clicked_link =
            webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
            webkit_navigation_action_is_user_gesture(action);
        if (clicked_link && is_external_link(url)) {
            refuse(decision, url, true);
            return TRUE;
        }
        if (frame_content_scheme(url)) return FALSE;
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        refuse(decision, request_url(decision), webkit_navigation_action_is_user_gesture(action_of(decision)));
        return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) return FALSE;
        const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response_decision));
        if (uri && is_page_url(uri)) return FALSE;
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    default: return FALSE;
    }
}

}  // namespace

void install_navigation_policy(WebKitWebView* view) {
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    // No window.open: the page has one window.
    g_signal_connect(
        view, "create",
        G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }), nullptr);
}

}  // namespace av::window
