/*
 * Turns http responses and transport errors into S3Failure values, puts them into words and
 * decides which deserve another attempt. The builders in the detail namespace fill a Details
 * record with status, host, codes and causes; set_request adds the key and condition afterwards.
 * From that record diagnostic makes a field dump, kind_text a short phrase and full_text a
 * sentence for people. A status of 0 means that no response status was recorded, and both the
 * wording and is_retryable depend on it. The first entry in causes is the one shown.
 */
#include "platform/s3/detail/errors.hpp"

#include "platform/s3/detail/xml.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <initializer_list>

namespace av::s3 {

const char* failure_kind_text(FailureKind kind) noexcept {
    switch (kind) {
    case FailureKind::Construction: return "failed to construct request";
    case FailureKind::Timeout: return "request has timed out";
    case FailureKind::Dispatch: return "dispatch failure";
    case FailureKind::Response: return "response error";
    case FailureKind::Service: return "service error";
    }
    // Reached only by a value outside the enumerators. The switch has no default label, so a
    // compiler can warn when a new kind is left out.
    return "service error";
}

S3Failure::S3Failure(FailureKind kind, Details details) : kind_(kind), details_(std::move(details)) {}

namespace {

// These names appear in diagnostic; kind_text takes its wording from failure_kind_text, so a new
// kind needs an entry in both.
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
    // Unsigned, so the bytes of UTF-8 text are not negative and do not fall under the
    // control-character test; they pass unchanged.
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

// Yields text such as ServiceError { status: 404, code: "NoSuchKey" }; absent fields are left out.
std::string S3Failure::diagnostic() const {
    std::string out = kind_name(kind_);
    std::string fields;
    auto add = [&](std::string_view name, const std::string& value) {
        // The first field opens the brace and later ones add a comma, so a failure without fields
        // prints as its bare kind name.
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
    // Causes may be empty, as make leaves them for an empty text, so front() needs this guard.
    const std::string cause = details_.causes.empty() ? std::string() : details_.causes.front();
    switch (kind_) {
    case FailureKind::Response:
        if (!cause.empty()) text += ": " + cause;
        break;
    case FailureKind::Dispatch:
        // Other dispatch causes are left out of this short phrase; full_text shows them.
        if (cause.find("certificate") != std::string::npos) text += ": " + cause;
        break;
    case FailureKind::Service:
        // A redirect replaces the phrase altogether. Status 301 with code PermanentRedirect and
        // region eu-west-1 reads "the service redirected the request (HTTP 301 PermanentRedirect);
        // the bucket is in region eu-west-1".
        if (details_.status >= 300 && details_.status < 400) {
            text = "the service redirected the request (HTTP " + std::to_string(details_.status) +
                   (details_.code ? " " + *details_.code : std::string()) + ")";
            text += details_.region ? "; the bucket is in region " + *details_.region
                                    : "; check the endpoint and the region";
        } else if (details_.status == 200 && details_.code) {
            // An error carried inside a 200 answer, whose status alone would explain nothing;
            // other service errors keep the bare phrase.
            text += ": " + cause;
        }
        break;
    case FailureKind::Construction:
    case FailureKind::Timeout: break;
    }
    return text;
}

// The builders below know neither value, so this must run before full_text if its sentence is to
// name the object or tell a failed If-Match from a failed If-None-Match.
void S3Failure::set_request(std::string key, std::string condition) {
    details_.key = std::move(key);
    details_.condition = std::move(condition);
}

namespace {

// The object as people name it: the last part of its key ("notes.txt", "photos/").
std::string object_name(std::string_view key) {
    // The trailing slash goes first, or rfind would stop at it and leave an empty name:
    // "a/photos/" becomes "photos", and the return puts the slash back.
    std::string_view name = key;
    if (name.ends_with('/')) name.remove_suffix(1);
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    return std::string(name) + (key.ends_with('/') ? "/" : "");
}

// A sentence ends with one full stop.
std::string sentence(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
    // Empty text stays empty, and a cause that already ends in a mark does not get a second one.
    if (!text.empty() && text.back() != '.' && text.back() != '!' && text.back() != '?') text += '.';
    return text;
}

// False when the failure has no code.
bool code_is(const S3Failure::Details& d, std::initializer_list<std::string_view> codes) {
    return d.code && std::find(codes.begin(), codes.end(), *d.code) != codes.end();
}

// The first match wins, so the order of the tests is part of the result: precise codes stand
// before the broad status tests that would also catch them. `redirect` is kind_text's phrase and
// is used for 3xx answers alone.
std::string service_sentence(const S3Failure::Details& d, const std::string& redirect) {
    const std::string name = d.key.empty() ? std::string() : object_name(d.key);
    const std::string object = name.empty() ? "The object" : "The object " + name;
    if (d.status >= 300 && d.status < 400) {
        std::string text = redirect;
        // toupper is undefined for negative values, hence the cast to unsigned char.
        if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
        return sentence(text);
    }
    if (d.status == 412 || code_is(d, {"PreconditionFailed"})) {
        // The same 412 has opposite meanings: If-None-Match fails because an object exists,
        // If-Match because it is no longer the one that was read. The stored condition must match
        // these spellings exactly; anything else gets the general sentence.
        if (d.condition == "If-None-Match")
            return "An object named " + name + " is already in this folder; nothing was overwritten.";
        if (d.condition == "If-Match") return object + " changed since it was read; nothing was overwritten.";
        return object + " changed since it was read; nothing was changed.";
    }
    // Needs both status and code, so other 409 answers fall through to the service's own message.
    if (d.status == 409 && code_is(d, {"ConditionalRequestConflict"}))
        return "Another write to " + (name.empty() ? std::string("the object") : name) +
               " was under way; nothing was overwritten. Try again.";
    // This code and the next two usually come with status 403, so testing them after the 403 line
    // would reduce them all to "access denied".
    if (code_is(d, {"InvalidAccessKeyId"}))
        return "The server refused the request: it does not know the access key. Check the profile's access key.";
    if (code_is(d, {"SignatureDoesNotMatch"}))
        return "The server refused the request: the secret key does not match the access key. Check the "
               "profile's secret key.";
    if (code_is(d, {"RequestTimeTooSkewed"}))
        return "The server refused the request: this computer's clock is too far from the server's. Correct the "
               "clock and try again.";
    if (d.status == 403 || code_is(d, {"AccessDenied", "AllAccessDisabled"}))
        return "The server refused the request: access denied.";
    if (code_is(d, {"NoSuchBucket"})) return "The bucket does not exist on the server.";
    // "NotFound" is the code service_failure assigns to a HEAD 404, which has no body to name one.
    if (code_is(d, {"NoSuchKey", "NotFound"})) return object + " does not exist.";
    if (code_is(d, {"NoSuchUpload"})) return "The multipart upload is no longer on the server.";
    // Status 200 gets here through error_in_success, when none of the codes above explained it.
    if (d.status >= 500 || d.status == 429 || d.status == 200 ||
        code_is(d, {"SlowDown", "Throttling", "ThrottlingException", "RequestTimeout", "InternalError",
                    "ServiceUnavailable"}))
        return "The server is busy or failing (HTTP " + std::to_string(d.status) + "); try again later.";
    // The service's message is preferred, then its code, then the bare status, so some detail is
    // given even for an empty answer.
    if (d.message && !d.message->empty()) return sentence("The server refused the request: " + *d.message);
    if (d.code) return sentence("The server refused the request: " + *d.code);
    return "The server refused the request (HTTP " + std::to_string(d.status) + ").";
}

}  // namespace

std::string S3Failure::full_text() const {
    const auto& d = details_;
    const std::string cause = d.causes.empty() ? std::string() : d.causes.front();
    const std::string server = d.host.empty() ? "The server" : "The server at " + d.host;
    switch (kind_) {
    case FailureKind::Construction:
        return sentence("The request could not be made" + (cause.empty() ? std::string() : ": " + cause));
    case FailureKind::Timeout: return server + " did not answer in time.";
    case FailureKind::Dispatch:
        // Unlike kind_text, this shows the cause whatever it mentions.
        return sentence(server + " could not be reached" + (cause.empty() ? std::string() : " (" + cause + ")"));
    case FailureKind::Response:
        return sentence("The server's answer could not be read" + (cause.empty() ? std::string() : ": " + cause));
    case FailureKind::Service: break;
    }
    return service_sentence(d, kind_text());
}

S3StreamError::S3StreamError(std::string cause) : text_("error reading the object body: " + std::move(cause)) {}

namespace detail {
namespace {

// Without a status argument the failure keeps 0, which is_retryable reads as a cut body for the
// Response kind.
S3Failure make(FailureKind kind, std::string cause, std::string host, int status = 0) {
    S3Failure::Details d;
    d.status = status;
    d.host = std::move(host);
    if (!cause.empty()) d.causes.push_back(std::move(cause));
    return S3Failure(kind, std::move(d));
}

void add_response_ids(S3Failure::Details& d, const http::Response& response) {
    // Headers fill only what is still empty, so from_error_element must copy the body's values
    // before calling this for them to win.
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
    // Gives "NoSuchKey: " and the message when both are present, or "unknown error" when the
    // element holds neither.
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
    // Recording the response's status separates a complete but unreadable answer from a cut one,
    // and so keeps is_retryable from repeating it.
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
    // A HEAD answer has no body, so the code must come from the status. Other statuses stay
    // without a code and get a cause such as "HTTP status 503".
    if (head_request && response.status == 404) d.code = "NotFound";
    add_response_ids(d, response);
    d.causes.push_back(d.code ? *d.code : "HTTP status " + std::to_string(response.status));
    return S3Failure(FailureKind::Service, std::move(d));
}

// Nullopt means that the body held no Error element. Otherwise the failure keeps the response's
// status, and for a 200 that makes it retryable.
std::optional<S3Failure> error_in_success(const http::Response& response, std::string host) {
    if (auto e = parse_error_element(response.body)) return from_error_element(*e, response, std::move(host));
    return std::nullopt;
}

// The kind chosen here settles the retry: Build becomes Construction and is not repeated, while
// Transfer becomes Response with status 0 and is. The default maps the remaining kinds to
// Dispatch, which is retryable, so a cancellation must be filtered out before this call.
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
    // Holds for any code inside a 200 answer, so it comes before the lists.
    if (failure.status() == 200) return true;
    if (std::find(statuses.begin(), statuses.end(), failure.status()) != statuses.end()) return true;
    // The code is checked as well because the status can mislead: S3 sends RequestTimeout with a
    // 400, which is not in the status list.
    return failure.code() && std::find(codes.begin(), codes.end(), *failure.code()) != codes.end();
}

}  // namespace detail
}  // namespace av::s3
