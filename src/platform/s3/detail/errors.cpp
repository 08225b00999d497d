#include "platform/s3/detail/errors.hpp"

#include "platform/s3/detail/xml.hpp"

#include <array>

namespace av::s3 {

const char* failure_kind_text(FailureKind kind) noexcept {
    switch (kind) {
    case FailureKind::Construction: return "failed to construct request";
    case FailureKind::Timeout: return "request has timed out";
    case FailureKind::Dispatch: return "dispatch failure";
    case FailureKind::Response: return "response error";
    case FailureKind::Service: return "service error";
    }
    return "service error";
}

S3Failure::S3Failure(FailureKind kind, Details details) : kind_(kind), details_(std::move(details)) {}

namespace {

const char* kind_name(FailureKind kind) {
    switch (kind) {
    case FailureKind::Construction: return "ConstructionFailure";
    case FailureKind::Timeout: return "TimeoutError";
    case FailureKind::Dispatch: return "DispatchFailure";
    case FailureKind::Response: return "ResponseError";
    case FailureKind::Service: return "ServiceError";
    }
    return "ServiceError";
}

// Debug-style quoting: quotes and backslashes escaped, control bytes as \u{..}.
std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

std::string S3Failure::diagnostic() const {
    std::string out = kind_name(kind_);
    std::string fields;
    auto add = [&](std::string_view name, const std::string& value) {
        fields += fields.empty() ? " { " : ", ";
        fields += name;
        fields += ": ";
        fields += value;
    };
    if (details_.status != 0) add("status", std::to_string(details_.status));
    if (details_.code) add("code", debug_quoted(*details_.code));
    if (details_.request_id) add("request_id", debug_quoted(*details_.request_id));
    if (!details_.host.empty()) add("host", debug_quoted(details_.host));
    if (!fields.empty()) out += fields + " }";
    return out;
}

std::string S3Failure::kind_text() const {
    std::string text = failure_kind_text(kind_);
    const std::string cause = details_.causes.empty() ? std::string() : details_.causes.front();
    switch (kind_) {
    case FailureKind::Response:
        if (!cause.empty()) text += ": " + cause;
        break;
    case FailureKind::Dispatch:
        if (cause.find("certificate") != std::string::npos) text += ": " + cause;
        break;
    case FailureKind::Service:
        if (details_.status >= 300 && details_.status < 400) {
            text = "the service redirected the request (HTTP " + std::to_string(details_.status) +
                   (details_.code ? " " + *details_.code : std::string()) + ")";
            text += details_.region ? "; the bucket is in region " + *details_.region
                                    : "; check the endpoint and the region";
        } else if (details_.status == 200 && details_.code) {
            text += ": " + cause;
        }
        break;
    case FailureKind::Construction:
    case FailureKind::Timeout: break;
    }
    return text;
}

std::string S3Failure::full_text() const {
    std::string out = failure_kind_text(kind_);
    for (const auto& cause : details_.causes) out += ": " + cause;
    return out + " (" + diagnostic() + ")";
}

S3StreamError::S3StreamError(std::string cause) : text_("error reading the object body: " + std::move(cause)) {}

namespace detail {
namespace {

S3Failure make(FailureKind kind, std::string cause, std::string host, int status = 0) {
    S3Failure::Details d;
    d.status = status;
    d.host = std::move(host);
    if (!cause.empty()) d.causes.push_back(std::move(cause));
    return S3Failure(kind, std::move(d));
}

void add_response_ids(S3Failure::Details& d, const http::Response& response) {
    if (!d.request_id) d.request_id = response.header("x-amz-request-id");
    if (!d.region) d.region = response.header("x-amz-bucket-region");
}

S3Failure from_error_element(const ErrorElement& e, const http::Response& response, std::string host) {
    S3Failure::Details d;
    d.status = response.status;
    d.host = std::move(host);
    d.code = e.code;
    d.message = e.message;
    d.request_id = e.request_id;
    d.region = e.region;
    add_response_ids(d, response);
    std::string cause = d.code.value_or("unknown error");
    if (d.message) cause += ": " + *d.message;
    d.causes.push_back(std::move(cause));
    return S3Failure(FailureKind::Service, std::move(d));
}

}  // namespace

S3Failure construction_failure(std::string cause, std::string host) {
    return make(FailureKind::Construction, std::move(cause), std::move(host));
}

S3Failure timeout_failure(std::string cause, std::string host) {
    return make(FailureKind::Timeout, std::move(cause), std::move(host));
}

S3Failure response_failure(std::string cause, const http::Response& response, std::string host) {
    S3Failure::Details d;
    d.status = response.status;
    d.host = std::move(host);
    d.causes.push_back(std::move(cause));
    add_response_ids(d, response);
    return S3Failure(FailureKind::Response, std::move(d));
}

S3Failure service_failure(const http::Response& response, std::string host, bool head_request) {
    if (auto e = parse_error_element(response.body)) return from_error_element(*e, response, std::move(host));
    S3Failure::Details d;
    d.status = response.status;
    d.host = std::move(host);
    if (head_request && response.status == 404) d.code = "NotFound";
    add_response_ids(d, response);
    d.causes.push_back(d.code ? *d.code : "HTTP status " + std::to_string(response.status));
    return S3Failure(FailureKind::Service, std::move(d));
}

std::optional<S3Failure> error_in_success(const http::Response& response, std::string host) {
    if (auto e = parse_error_element(response.body)) return from_error_element(*e, response, std::move(host));
    return std::nullopt;
}

S3Failure transport_failure(const http::Error& error, std::string host) {
    switch (error.kind()) {
    case http::ErrorKind::Build: return make(FailureKind::Construction, error.what(), std::move(host));
    case http::ErrorKind::Timeout: return make(FailureKind::Timeout, error.what(), std::move(host));
    case http::ErrorKind::Transfer: return make(FailureKind::Response, error.what(), std::move(host));
    default: return make(FailureKind::Dispatch, error.what(), std::move(host));
    }
}

bool is_retryable(const S3Failure& failure) {
    switch (failure.kind()) {
    case FailureKind::Dispatch:
    case FailureKind::Timeout: return true;
    case FailureKind::Construction: return false;
    case FailureKind::Response:
        // A cut body is a network hiccup; an unreadable but complete body will not change.
        return failure.status() == 0;
    case FailureKind::Service: break;
    }
    static constexpr std::array<int, 5> statuses{429, 500, 502, 503, 504};
    static constexpr std::array<std::string_view, 6> codes{"SlowDown",       "Throttling",    "ThrottlingException",
                                                           "RequestTimeout", "InternalError", "ServiceUnavailable"};
    if (failure.status() == 200) return true;
    if (std::find(statuses.begin(), statuses.end(), failure.status()) != statuses.end()) return true;
    return failure.code() && std::find(codes.begin(), codes.end(), *failure.code()) != codes.end();
}

}  // namespace detail
}  // namespace av::s3
