/*
 * Fetches a web URL for the import, following redirects itself so that each hop passes the same
 * checks. For each hop the host is resolved, its addresses are tested against the policy, and the
 * connection is pinned to them. The request runs as a separate task that feeds a BodyPipe, while
 * this side waits for the response head. The first response that is not a redirect is returned
 * with the pipe and the task, its body still to be read by the caller.
 */
#include "transfer/web_source.hpp"

#include "base/error.hpp"
#include "base/text.hpp"
#include "platform/http/web_url.hpp"
#include "platform/runtime/time_limit.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <curl/curl.h>

#include <algorithm>

namespace av {
namespace asio = boost::asio;
namespace {

const char* const kPrivateAddress =
    "URL imports and access checks require a public internet address; private/local networks are blocked.";

// Scheme, host and port compared as a whole; decides whether the caller's headers go along to a
// redirect target.
struct Origin {
    std::string scheme;
    std::string host;
    int port = 0;
    friend bool operator==(const Origin&, const Origin&) = default;
};

// Fills in the default port, so that an https URL with ":443" and one without a port count as the
// same origin.
int port_of(const WebUrl& url) {
    if (url.port) return std::stoi(*url.port);
    return url.scheme == "http" ? 80 : 443;
}

Origin origin_of(const WebUrl& url) { return {url.scheme, ascii_lower(url.host), port_of(url)}; }

// Takes the brackets off an IPv6 literal, "[::1]" to "::1", since make_address does not accept
// them.
std::string bare_host(const std::string& host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

bool visible_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return (c >= 0x20 && c < 0x7f) || c == '\t'; });
}

// `location` resolved against `base`, or nothing.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
    CURLU* url = curl_url();
    if (!url) return std::nullopt;
    std::optional<std::string> out;
    char* text = nullptr;
    // Setting a URL on a handle that already holds one resolves it as a relative reference: path
    // "/x/y" with "z" gives "/x/z". Unknown schemes are let through here because the caller passes
    // the result to validate_web_url.
    if (curl_url_set(url, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
        curl_url_set(url, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        curl_url_get(url, CURLUPART_URL, &text, 0) == CURLUE_OK && text) {
        out = text;
        // The text belongs to libcurl, so it is copied first and released with curl_free.
        curl_free(text);
    }
    curl_url_cleanup(url);
    return out;
}

rt::awaitable<std::vector<asio::ip::address>> resolve_host(const std::string& host, int port,
                                                           std::chrono::milliseconds limit) {
    auto executor = co_await asio::this_coro::executor;
    // Takes everything by value and captures nothing: parameters are kept in the coroutine's
    // frame, captures would not be.
    auto lookup = [](asio::any_io_executor executor, std::string host,
                     int port) -> rt::awaitable<asio::ip::tcp::resolver::results_type> {
        asio::ip::tcp::resolver resolver(executor);
        co_return co_await resolver.async_resolve(host, std::to_string(port), asio::use_awaitable);
    };
    std::optional<asio::ip::tcp::resolver::results_type> results;
    try {
        results = co_await within_time_limit(limit, lookup(executor, host, port));
    } catch (const boost::system::system_error& e) {
        // An abort means cancellation, not a failed lookup, and must not become an S3Error, which
        // the import would retry.
        if (e.code() == asio::error::operation_aborted) throw;
        throw AppError::s3("Cannot resolve source host.");
    }
    if (!results) throw AppError::s3("Source DNS lookup timed out.");
    std::vector<asio::ip::address> addresses;
    for (const auto& entry : *results) addresses.push_back(entry.endpoint().address());
    co_return addresses;
}

// Pins the host name to the checked addresses, so that the connection goes nowhere else.
std::string pin(const std::string& host, int port, const std::vector<asio::ip::address>& addresses) {
    // Builds libcurl's resolve format, the host, the port and then the addresses separated by
    // commas, with IPv6 ones in brackets.
    std::string entry = host + ":" + std::to_string(port) + ":";
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        if (i) entry += ",";
        entry += addresses[i].is_v6() ? "[" + addresses[i].to_string() + "]" : addresses[i].to_string();
    }
    return entry;
}

}  // namespace

rt::awaitable<SourceResponse> fetch_url_source(std::string url, std::string method,
                                               std::map<std::string, std::string> headers,
                                               const WebSourcePolicy& policy) {
    WebUrl current = validate_web_url(url);
    const Origin first_origin = origin_of(current);

    // Counts requests from 0, so five redirects are followed and a sixth is refused when request
    // is 5.
    for (int request = 0;; ++request) {
        if (current.host.empty()) throw AppError::config("Missing URL host.");
        const int port = port_of(current);
        const std::string host = bare_host(current.host);

        std::vector<asio::ip::address> addresses;
        // Serves again further down: no error means that the host is itself an address, which
        // needs neither a lookup nor a pin.
        boost::system::error_code literal_error;
        auto literal = asio::ip::make_address(host, literal_error);
        if (!literal_error)
            addresses.push_back(literal);
        else
            addresses = co_await resolve_host(host, port, policy.resolve_timeout);
        // One refused address refuses the host, because the connection could go to any address in
        // the list.
        if (addresses.empty() ||
            std::any_of(addresses.begin(), addresses.end(), [&](const auto& a) { return !policy.address_allowed(a); }))
            throw AppError::config(kPrivateAddress);

        http::Request req;
        req.method = method;
        req.url = current.text;
        // Headers may carry credentials, so they go only to the origin first asked for. It is
        // compared on each hop, so a redirect back to that origin gets them again.
        if (origin_of(current) == first_origin)
            for (const auto& [name, value] : headers)
                if (ascii_lower(name) != "accept-encoding") req.headers.push_back({name, value});
        req.headers.push_back({"accept-encoding", "identity"});
        req.connect_timeout = policy.connect_timeout;
        // The client must not follow redirects by itself, or the next host would be reached
        // without the address check.
        req.max_redirects = 0;
        // A proxy would look up the host name itself, and the pinned addresses would have no
        // effect.
        req.proxy = http::Proxy::None;
        if (literal_error) req.resolve.push_back(pin(host, port, addresses));
        req.extra_ca_file = policy.extra_ca_file;

        // Shared with the callbacks, which run in the send task while this function waits and, for
        // the body, after it has returned.
        auto pipe = std::make_shared<BodyPipe>();
        auto head = std::make_shared<std::pair<int, http::Headers>>();
        // The head is stored before head_ready wakes the waiting side, which then reads it.
        req.on_headers = [pipe, head](int status, const http::Headers& h) {
            *head = {status, h};
            pipe->head_ready();
        };
        req.on_body = [pipe](std::string_view piece) { return pipe->push(piece); };
        req.pace = [pipe](std::size_t n, const http::Resume& resume) { return pipe->pace(n, resume); };
        auto send = [](http::Request req) -> rt::awaitable<void> {
            co_await http::Client::shared().send(std::move(req));
        };
        auto task = co_await PipeTask::start(pipe, send(std::move(req)));
        auto arrived = co_await pipe->wait_head(policy.head_timeout);
        if (arrived == BodyPipe::Head::TimedOut) throw AppError::s3("Source request timed out. Retry the import.");
        if (arrived == BodyPipe::Head::Ended) {
            // An AppError thrown in the first handler leaves the whole try, since handlers of the
            // same try do not catch each other's exceptions. Other errors fall through to the
            // general message below.
            try {
                if (auto error = pipe->error()) std::rethrow_exception(error);
            } catch (const http::Error& e) {
                if (e.kind() == http::ErrorKind::Build) throw AppError::config("Cannot initialize HTTP client.");
                if (e.kind() == http::ErrorKind::Timeout)
                    throw AppError::s3("Source request timed out. Retry the import.");
            } catch (...) {}
            throw AppError::s3("Cannot connect to source. Check the URL, TLS certificate and network, then retry.");
        }

        auto [status, response_headers] = *head;
        // Every 3xx counts as a redirect, so a 304 or one without a usable location header ends as
        // an invalid redirect.
        if (status < 300 || status > 399)
            co_return SourceResponse{status, std::move(response_headers), pipe, std::move(task)};

        auto location = http::find_header(response_headers, "location");
        std::optional<std::string> target;
        if (location && visible_ascii(*location)) target = resolve_location(current.text, *location);
        if (!target) throw AppError::config("Invalid source redirect.");
        WebUrl next = validate_web_url(*target);
        // Going from http to https is fine; only the step down is refused.
        if (current.scheme == "https" && next.scheme != "https")
            throw AppError::config("HTTPS downgrade redirects are blocked.");
        if (request == 5) throw AppError::config("Source redirected more than five times.");
        current = std::move(next);
    }
}

}  // namespace av
