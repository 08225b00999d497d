// Fetching a file that the user named by its web address, from the user's own computer: only
// public internet addresses are contacted (every address a name resolves to, for every redirect),
// through no proxy, with at most five redirects, never from HTTPS down to HTTP, and the caller's
// headers never leave the first address's origin.
#pragma once
#include "platform/http/http.hpp"
#include "platform/http/web_url.hpp"
#include "platform/runtime/runtime.hpp"
#include "transfer/body_pipe.hpp"

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace av {

// How web sources are reached.
struct WebSourcePolicy {
    std::function<bool(const boost::asio::ip::address&)> address_allowed = is_public_ip;
    std::optional<std::filesystem::path> extra_ca_file;
    std::chrono::milliseconds resolve_timeout{15000};
    std::chrono::milliseconds connect_timeout{15000};
    std::chrono::milliseconds head_timeout{60000};
};

// The rules the program reaches web sources under: always the defaults. The definition stands alone
// in its file so that a test program can link its own in its place and reach its loopback servers;
// nothing in the program can change it.
std::shared_ptr<const WebSourcePolicy> web_source_policy();

// The first answer that is not a redirect; its body has not been read yet and streams into
// `body` while the caller reads it. Dropping the answer stops the transfer.
struct SourceResponse {
    int status = 0;
    http::Headers headers;
    std::shared_ptr<BodyPipe> body;
    PipeTask task;

    std::optional<std::string> header(std::string_view name) const { return http::find_header(headers, name); }
};

// One guarded request with manual redirects. ConfigError for refusals (addresses, redirects),
// S3Error for the temporary failures a web import retries (name look-up, connection, time-out).
rt::awaitable<SourceResponse> fetch_url_source(std::string url, std::string method,
                                               std::map<std::string, std::string> headers,
                                               const WebSourcePolicy& policy);

}  // namespace av
