// The page's guarded way to the cloud API (`ambrel_request`) and the back end's own calls to the
// storage API with a retry on throttling.
#pragma once
#include "account/request.hpp"
#include "account/session.hpp"
#include "base/json.hpp"

#include <optional>
#include <string>
#include <variant>

namespace av::account {

struct ProxyRequest {
    std::string method;  // GET, POST, PATCH or DELETE
    Target target = Target::Ambr;
};

// Throws TextError "method not allowed", "path not allowed" or "target not allowed".
ProxyRequest check_proxy_request(std::string_view method, std::string_view path,
                                 const std::optional<std::string>& target);
// Throws TextError "invalid Idempotency-Key".
void check_idempotency_key(std::string_view key);

struct CloudErrorJson {
    std::string code;
    std::optional<std::string> request_id;
    std::uint16_t status = 0;
};
CloudErrorJson cloud_error_json(std::uint16_t status, std::string_view body,
                                const std::optional<std::string>& request_id);

// A failed storage call: no request or no session (its text), or a refusal after the retries.
struct CloudFailure {
    std::variant<std::string, CloudErrorJson> failure;
};
class CloudCallFailed : public std::exception {
public:
    explicit CloudCallFailed(CloudFailure f) : failure(std::move(f)) {}
    const char* what() const noexcept override { return "cloud storage call failed"; }
    CloudFailure failure;
};

struct ProxyCall {
    std::string method;
    std::string path;
    std::optional<Json> body;
    std::optional<std::string> idempotency_key;
    std::optional<std::string> target;
};
// The body of `ambrel_request`.
rt::awaitable<CloudResponse> proxy_cloud_request(ProxyCall call);

// Throws CloudCallFailed. The answer's JSON, null for an empty or non-JSON body.
rt::awaitable<Json> send_proxied_cloud_request(std::string method, std::string path, std::optional<Json> body);

}  // namespace av::account
