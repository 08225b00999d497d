/*
 * Sorts addresses by scheme and origin with GLib's URI parser and hands links to the desktop's
 * default handler. The page test compares origins as text, while the link test wants a permitted
 * scheme and, for web addresses, a host too. Opening is asynchronous, so the caller's callback
 * waits on the heap until GLib reports the result.
 */
#include "desktop/links.hpp"

#include "app/app_config.hpp"
#include "base/text.hpp"

#include <gio/gio.h>

#include <memory>

namespace av::window {
namespace {

std::string lower(const char* text) { return ascii_lower(text ? text : ""); }

}  // namespace

std::string url_scheme(std::string_view url) {
    const char* scheme = g_uri_peek_scheme(std::string(url).c_str());  // interned, lower-case
    return scheme ? scheme : "";
}

std::string url_origin(std::string_view url) {
    GUri* uri = g_uri_parse(std::string(url).c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!uri) return {};
    std::string origin;
    if (const char* host = g_uri_get_host(uri); host && *host) {
        origin = lower(g_uri_get_scheme(uri)) + "://" + lower(host);
        if (int port = g_uri_get_port(uri); port >= 0) origin += ":" + std::to_string(port);
    }
    g_uri_unref(uri);
    return origin;
}

bool is_page_url(std::string_view url) { return url_origin(url) == config::page_origin; }

bool is_external_link(std::string_view url) {
    auto scheme = url_scheme(url);
    if (scheme == "mailto") return true;
    return (scheme == "http" || scheme == "https") && !url_origin(url).empty();
}

void open_external_link(const std::string& url, std::function<void(std::optional<std::string>)> done) {
    auto* callback = new std::function<void(std::optional<std::string>)>(std::move(done));
    g_app_info_launch_default_for_uri_async(
        url.c_str(), nullptr, nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
            // Takes the callback back from GLib's user data, so it is freed on success and on
            // failure, after it has run.
            std::unique_ptr<std::function<void(std::optional<std::string>)>> done(
                static_cast<std::function<void(std::optional<std::string>)>*>(data));
            GError* error = nullptr;
            std::optional<std::string> failure;
            if (!g_app_info_launch_default_for_uri_finish(result, &error)) {
                failure = std::string("Could not open the link: ") + (error ? error->message : "unknown error");
                g_clear_error(&error);
            }
            if (*done) (*done)(failure);
        },
        callback);
}

}  // namespace av::window
