// The one request primitive of the cloud: exactly one request, no session, no retry.
#pragma once
#include "base/json.hpp"
#include "platform/http/http.hpp"
#include "platform/runtime/runtime.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace av::account {

// One cloud answer as the page receives it.
struct CloudResponse {
    std::uint16_t status = 0;
    std::string body;
    std::optional<std::string> request_id;
    std::optional<std::uint64_t> retry_after;
};
// {"status","body","requestId","retryAfter"}, absent values as null.
Json to_json(const CloudResponse& response);

// The request options every cloud connection shares: no redirects, 15 s to connect, the program's
// TLS policy (http::Client's own).
http::Request cloud_http_request(std::string method, std::string url);

// Throws TextError: "method not allowed", "network: …" (never a URL's path or query, never a
// header value), "network: the answer is too large".
rt::awaitable<CloudResponse> send_cloud_request(std::string method, std::string url, std::optional<std::string> bearer,
                                                std::optional<std::string> body,
                                                std::optional<std::string> idempotency_key);

// The body as JSON; null when it is not JSON (an empty body included).
Json parse_json_body(const CloudResponse& response);
std::optional<std::uint64_t> parse_retry_after(const http::Headers& headers);
std::string network_failure_text(const std::exception& error);

inline constexpr std::size_t kMaxAnswerBytes = 16 * 1024 * 1024;

}  // namespace av::account
