/*
 * Answers the web view's requests for two custom schemes. WebKit calls in on the main thread,
 * where the address is copied out; a pool thread then builds the response, and a function posted
 * back to the main thread gives it to WebKit. A reference taken on the request at the start is
 * dropped after the answer, so the request survives both hops.
 */
#include "desktop/page_scheme.hpp"

#include "account/preview.hpp"
#include "app/app_config.hpp"
#include "app/page_assets.hpp"
#include "platform/runtime/runtime.hpp"

#include <libsoup/soup.h>
#include <boost/asio/post.hpp>

#include <string>

namespace av::window {
namespace {

// Header names are compared without regard to case; the first match wins, and a missing header
// gives an empty string.
std::string header_value(const PageResponse& response, std::string_view name) {
    for (const auto& [n, v] : response.headers)
        if (g_ascii_strcasecmp(n.c_str(), std::string(name).c_str()) == 0) return v;
    return {};
}

void finish_request(WebKitURISchemeRequest* request, PageResponse response) {
    // The body moves to the heap and is lent to GBytes without a copy; the free function deletes
    // it when the last reference to the bytes goes.
    auto* body = new std::string(std::move(response.body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, gint64(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(answer, guint(response.status), nullptr);
    if (auto type = header_value(response, "Content-Type"); !type.empty())
        webkit_uri_scheme_response_set_content_type(answer, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : response.headers)
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    // The answer takes over the headers, which is why they are not released with the other objects
    // below.
    webkit_uri_scheme_response_set_http_headers(answer, headers);
    webkit_uri_scheme_request_finish_with_response(request, answer);
    g_object_unref(answer);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
    const auto* assets = static_cast<const AssetTable*>(data);
    g_object_ref(request);
    // Copied here so that the pool thread works on a plain string and leaves the WebKit object
    // alone.
    std::string url = webkit_uri_scheme_request_get_uri(request);
    boost::asio::post(rt::blocking_pool(), [assets, request, url = std::move(url)] {
        auto response = serve_page_request(*assets, url);
        rt::post_to_main([request, response = std::move(response)]() mutable {
            finish_request(request, std::move(response));
            g_object_unref(request);
        });
    });
}

// A cloud preview: its bytes with the byte range asked for, read off the main thread.
void on_preview_request(WebKitURISchemeRequest* request, gpointer) {
    g_object_ref(request);
    std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
    // Stays without a value when there is no Range header, which keeps "no range" apart from any
    // header text.
    std::optional<std::string> range;
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
        if (const char* value = soup_message_headers_get_one(headers, "Range")) range = value;
    }
    boost::asio::post(rt::blocking_pool(), [request, path = std::move(path), range = std::move(range)] {
        auto served = account::serve_preview_request(path, range);
        PageResponse response;
        response.status = served.status;
        for (auto& [name, value] : served.headers) response.headers.emplace_back(name, value);
        // The preview scheme is a different origin from the page, so the page's scripts may read
        // these bytes only with this header.
        response.headers.emplace_back("Access-Control-Allow-Origin", std::string(config::page_origin));
        response.body = std::move(served.body);
        rt::post_to_main([request, response = std::move(response)]() mutable {
            finish_request(request, std::move(response));
            g_object_unref(request);
        });
    });
}

void register_secure_scheme(WebKitWebContext* context, const char* scheme, WebKitURISchemeRequestCallback callback,
                            gpointer data) {
    webkit_web_context_register_uri_scheme(context, scheme, callback, data, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
}

}  // namespace

// The table is kept as a bare pointer, so it must outlive every request to the page scheme. The
// const is cast away just to fit GLib's gpointer; on_page_request puts it back.
void register_page_schemes(WebKitWebContext* context, const AssetTable& assets) {
    register_secure_scheme(context, std::string(config::page_scheme).c_str(), on_page_request,
                           const_cast<AssetTable*>(&assets));
    register_secure_scheme(context, std::string(config::preview_scheme).c_str(), on_preview_request, nullptr);
}

}  // namespace av::window
