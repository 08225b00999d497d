#include "desktop/navigation_policy.hpp"

#include "desktop/links.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>

namespace av::window {
namespace {

// What frames of the page may show (its policy allows previews and web pages in frames). The main
// frame is held to the page's origin when the answer of such a navigation arrives.
bool frame_content_scheme(const std::string& url) {
    static constexpr std::array<std::string_view, 3> kSchemes = {"http", "https", "ambrelpreview"};
    return std::ranges::find(kSchemes, url_scheme(url)) != kSchemes.end();
}

std::string_view without_fragment(std::string_view url) { return url.substr(0, url.find('#')); }

// A move to a fragment of the document shown, which stays.
bool same_document(const Navigation& navigation) {
    return !navigation.redirect && navigation.url.find('#') != std::string::npos &&
           without_fragment(navigation.url) == without_fragment(navigation.shown_url);
}

// The address the host is loading into the main view, until its navigation comes.
struct PolicyState {
    std::string host_load;
};

constexpr const char* kStateKey = "av-navigation-policy";

PolicyState* state_of(WebKitWebView* view) {
    return static_cast<PolicyState*>(g_object_get_data(G_OBJECT(view), kStateKey));
}

WebKitNavigationAction* action_of(WebKitPolicyDecision* decision) {
    return webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
}

std::string request_url(WebKitPolicyDecision* decision) {
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action_of(decision)));
    return uri ? uri : "";
}

Navigation navigation_of(WebKitWebView* view, WebKitPolicyDecision* decision, PolicyState& state) {
    WebKitNavigationAction* action = action_of(decision);
    const char* shown = webkit_web_view_get_uri(view);
    Navigation navigation{
        .url = request_url(decision),
        .shown_url = shown ? shown : "",
        // Only a clicked link counts: a frame that the page adds in a click handler also loads
        // with a user gesture, and must load in place.
        .clicked_link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                        webkit_navigation_action_is_user_gesture(action),
        .redirect = bool(webkit_navigation_action_is_redirect(action)),
    };
    if (!state.host_load.empty() && navigation.url == state.host_load) {
        navigation.host_load = true;
        state.host_load.clear();
    }
    return navigation;
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          PolicyState* state) {
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        const Navigation navigation = navigation_of(view, decision, *state);
        switch (decide_navigation(navigation)) {
        case NavigationVerdict::Allow: return FALSE;
        case NavigationVerdict::OpenOutside: open_external_link(navigation.url); [[fallthrough]];
        case NavigationVerdict::Refuse: webkit_policy_decision_ignore(decision); return TRUE;
        }
        return FALSE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
        // No window.open: the page has one window.
        webkit_policy_decision_ignore(decision);
        const std::string url = request_url(decision);
        if (webkit_navigation_action_is_user_gesture(action_of(decision)) && is_external_link(url))
            open_external_link(url);
        return TRUE;
    }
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

NavigationVerdict decide_navigation(const Navigation& navigation) {
    if (is_page_url(navigation.url))
        return navigation.host_load || same_document(navigation) ? NavigationVerdict::Allow : NavigationVerdict::Refuse;
    if (navigation.clicked_link && is_external_link(navigation.url)) return NavigationVerdict::OpenOutside;
    // Never about:blank and the like: no answer would come that holds the main frame to the page.
    return frame_content_scheme(navigation.url) ? NavigationVerdict::Allow : NavigationVerdict::Refuse;
}

void install_navigation_policy(WebKitWebView* view) {
    auto* state = new PolicyState;
    g_object_set_data_full(
        G_OBJECT(view), kStateKey, state, +[](gpointer data) { delete static_cast<PolicyState*>(data); });
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), state);
    g_signal_connect(
        view, "create",
        G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }), nullptr);
}

void load_page(WebKitWebView* view, const std::string& url) {
    if (auto* state = state_of(view)) state->host_load = url;
    webkit_web_view_load_uri(view, url.c_str());
}

void reload_page(WebKitWebView* view, const std::string& start_url) {
    const char* shown = webkit_web_view_get_uri(view);
    load_page(view, shown && is_page_url(shown) ? std::string(shown) : start_url);
}

}  // namespace av::window
