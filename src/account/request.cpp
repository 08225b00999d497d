/*
 * Sends one HTTP request and turns the outcome into a CloudResponse or a TextError.
 * send_cloud_request starts from the options of cloud_http_request, gathers the body through a
 * size-limited callback and then reads the headers. An HTTP error status is still an answer, so
 * callers check the status themselves; exceptions stand for a refused method, a transport failure
 * or an oversized body.
 */
#include "account/request.hpp"

#include "base/error.hpp"
#include "base/error_chain.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <charconv>

namespace av::account {
namespace {

bool is_visible_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x21 && c <= 0x7e; });
}

bool is_visible_ascii_or_space(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return (c >= 0x20 && c <= 0x7e) || c == '\t'; });
}

class AnswerTooLarge : public std::exception {
public:
    const char* what() const noexcept override { return "the answer is too large"; }
};

}  // namespace

Json to_json(const CloudResponse& r) {
    Json out = Json::object();
    out["status"] = r.status;
    out["body"] = r.body;
    out["requestId"] = r.request_id ? Json(*r.request_id) : Json(nullptr);
    out["retryAfter"] = r.retry_after ? Json(*r.retry_after) : Json(nullptr);
    return out;
}

http::Request cloud_http_request(std::string method, std::string url) {
    http::Request request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.connect_timeout = std::chrono::seconds(15);
    // Without redirects the bearer header stays with the host it was meant for, and a 3xx comes
    // back to the caller. No overall timeout is set here; send_cloud_request adds one.
    request.max_redirects = 0;
    request.proxy = http::Proxy::Environment;
    return request;
}

std::string network_failure_text(const std::exception& error) { return "network: " + error_chain_text(error); }

// Reads whole seconds: " +5 " gives 5, while "-1", "1.5", an HTTP date or a number beyond 64 bits
// gives none. The retry loops then use their own default wait.
std::optional<std::uint64_t> parse_retry_after(const http::Headers& headers) {
    auto value = http::find_header(headers, "retry-after");
    if (!value || !is_visible_ascii_or_space(*value)) return std::nullopt;
    auto text = trim_white_space(*value);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint64_t seconds = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return seconds;
}

Json parse_json_body(const CloudResponse& response) {
    auto parsed = Json::parse(response.body, nullptr, false);
    return parsed.is_discarded() ? Json(nullptr) : parsed;
}

rt::awaitable<CloudResponse> send_cloud_request(std::string method, std::string url, std::optional<std::string> bearer,
                                                std::optional<std::string> body,
                                                std::optional<std::string> idempotency_key) {
    if (!is_http_token(method)) {
        throw TextError("method not allowed");
    }
    auto request = cloud_http_request(std::move(method), std::move(url));
    request.timeout = std::chrono::seconds(90);
    request.headers.push_back({"Accept", "application/json"});
    // An empty token sends no Authorization header at all.
    if (bearer && !bearer->empty()) request.headers.push_back({"Authorization", "Bearer " + *bearer});
    if (idempotency_key) request.headers.push_back({"Idempotency-Key", *idempotency_key});
    if (body) {
        request.headers.push_back({"Content-Type", "application/json"});
        request.body = std::move(*body);
    }
    // Shared with the callback, which lives on inside the moved request while this coroutine still
    // reads both.
    auto buffer = std::make_shared<std::string>();
    auto too_large = std::make_shared<bool>(false);
    request.on_body = [buffer, too_large](std::string_view piece) {
        // A body of exactly 16 MiB passes. One more byte sets the flag and stops the transfer, and
        // the piece that crosses the limit is not stored.
        if (buffer->size() + piece.size() > kMaxAnswerBytes) {
            *too_large = true;
            return false;
        }
        buffer->append(piece);
        return true;
    };
    http::Response answer;
    try {
        answer = co_await http::Client::shared().send(std::move(request));
    } catch (const http::Error& e) {
        // The stopped transfer surfaces as an ordinary http::Error; the flag tells it from a real
        // network failure.
        if (*too_large) throw TextError("network: the answer is too large");
        throw TextError(network_failure_text(e));
    }
    CloudResponse out;
    out.status = static_cast<std::uint16_t>(answer.status);
    if (auto id = answer.header("x-request-id"); id && !id->empty() && is_visible_ascii(*id)) out.request_id = *id;
    out.retry_after = parse_retry_after(answer.headers);
    // The body ends up in JSON strings, which must be valid UTF-8.
    out.body = lossy_utf8(*buffer);
    co_return out;
}

}  // namespace av::account
