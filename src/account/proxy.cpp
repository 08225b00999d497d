/*
 * Sends calls to the cloud API through send_with_session, which supplies the session and its
 * token. Calls from the page enter at proxy_cloud_request, where check_proxy_request settles
 * method, path and target before a request goes out; GET answers of 429 or 503 are then retried.
 * The back end's own storage calls enter at send_proxied_cloud_request, which retries whatever the
 * method and reports failure as CloudCallFailed. Both serialise the body before their retry loop,
 * so a repeated request carries the same text.
 */
#include "account/proxy.hpp"

#include "account/endpoints.hpp"
#include "account/tokens.hpp"
#include "base/error.hpp"
#include "base/text.hpp"

#include <algorithm>

namespace av::account {
namespace {

// Keeps empty parts: "/a/" gives "", "a" and "", and an empty text gives one empty part, so
// callers may read element 0 unchecked. The parts are views into the text, which must outlive
// them.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto pos = text.find(sep);
        parts.push_back(text.substr(0, pos));
        if (pos == std::string_view::npos) return parts;
        text.remove_prefix(pos + 1);
    }
}

[[noreturn]] void path_not_allowed() { throw TextError("path not allowed"); }

bool has_refused_character(std::string_view path) {
    for (std::size_t pos = 0; pos < path.size();) {
        auto [cp, len] = utf8_at(path, pos);
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || is_white_space(cp) || cp == '#' || cp == '\\') return true;
        pos += len;
    }
    return false;
}

// No "..", no empty segment ("//") and no "." segment.
bool is_normal_path(std::string_view path) {
    if (path.find("..") != std::string_view::npos || path.find("//") != std::string_view::npos) return false;
    auto segments = split(path, '/');
    return std::none_of(segments.begin(), segments.end(), [](std::string_view s) { return s == "."; });
}

// Expects the method in capitals and the path in lower case without its query, as
// check_proxy_request passes them. The leading slash makes part 0 empty, so
// "/api/v1/organizations/x/users" has 6 parts. A trailing slash adds an empty part, which fails
// the count or the last check. PATCH has no allowed path here.
bool iam_path_allowed(const std::string& method, std::string_view path) {
    auto s = split(path, '/');
    if (method == "GET") {
        if (path == "/api/v1/me" || path == "/api/v1/me/organizations") return true;
        return s.size() == 6 && s[0].empty() && s[1] == "api" && s[2] == "v1" && s[3] == "organizations" &&
               !s[4].empty() && s[5] == "users";
    }
    if (method == "POST") {
        return s.size() == 6 && s[0].empty() && s[1] == "api" && s[2] == "v1" && s[3] == "organizations" &&
               !s[4].empty() && s[5] == "storage-users";
    }
    if (method == "DELETE") {
        return s.size() == 7 && s[0].empty() && s[1] == "api" && s[2] == "v1" && s[3] == "organizations" &&
               !s[4].empty() && s[5] == "storage-users" && !s[6].empty();
    }
    return false;
}

// Bounds a server's Retry-After: 0 becomes 1 s and 120 becomes 10 s, so a loop neither spins nor
// stalls for long.
std::chrono::seconds clamp_wait(std::uint64_t seconds) {
    return std::chrono::seconds(std::clamp<std::uint64_t>(seconds, 1, 10));
}

}  // namespace

ProxyRequest check_proxy_request(std::string_view method_text, std::string_view path,
                                 const std::optional<std::string>& target) {
    std::string method(method_text);
    std::transform(method.begin(), method.end(), method.begin(), [](unsigned char c) { return std::toupper(c); });
    if (method != "GET" && method != "POST" && method != "PATCH" && method != "DELETE") {
        throw TextError("method not allowed");
    }
    if (!path.starts_with("/api/v1/") || path.find("://") != std::string_view::npos || has_refused_character(path) ||
        path.size() > 4096) {
        path_not_allowed();
    }
    // The query only carries values (a folder named "a..b" included); the path must already be in
    // its normal form, since the server would fold "//" and "." segments away after the checks.
    const auto route = path.substr(0, path.find('?'));
    if (!is_normal_path(route)) path_not_allowed();
    // Lower case for the comparisons below, so "%2E" and "%2e" count alike; the request itself
    // keeps the caller's spelling.
    const std::string lower = ascii_lower(route);
    // An encoded dot, slash or backslash in the path would let ".." or a hidden segment through
    // the checks once the server decodes it. The query is left alone: it carries encoded prefixes.
    for (auto encoded : {"%2e", "%2f", "%5c"}) {
        if (lower.find(encoded) != std::string::npos) path_not_allowed();
    }
    Target chosen = Target::Ambr;
    if (target) {
        if (*target == "iam") {
            chosen = Target::Iam;
        } else if (*target != "ambr") {
            throw TextError("target not allowed");
        }
    }
    if (chosen == Target::Ambr) {
        // 16 is the length of "/object-storage/". For "/api/v1/object-storage/buckets/b1/uploads"
        // the rest splits into "buckets", "b1" and "uploads", and the third part is refused;
        // "buckets/b1/objects" passes.
        auto at = lower.find("/object-storage/");
        if (at != std::string::npos) {
            auto s = split(std::string_view(lower).substr(at + 16), '/');
            if (s[0] == "access-keys") path_not_allowed();
            if (s.size() >= 3 && s[0] == "buckets" &&
                (s[2] == "uploads" || s[2].starts_with("uploads:") || s[2].starts_with("objects:presign"))) {
                path_not_allowed();
            }
        }
    } else if (!iam_path_allowed(method, lower)) {
        path_not_allowed();
    }
    return {method, chosen};
}

// Accepts 1 to 255 visible ASCII characters. The key becomes a header value, so spaces, line
// breaks and bytes above 0x7E must not reach it.
void check_idempotency_key(std::string_view key) {
    if (key.empty() || key.size() > 255 ||
        !std::all_of(key.begin(), key.end(), [](char c) { return c >= 0x21 && c <= 0x7e; })) {
        throw TextError("invalid Idempotency-Key");
    }
}

// Tolerates a body of another shape: text that is not JSON leaves the code empty and keeps the
// given request id. The fields are read from the member "error" when there is one, else from the
// top level, and a request id in the body wins over the argument.
CloudErrorJson cloud_error_json(std::uint16_t status, std::string_view body,
                                const std::optional<std::string>& request_id) {
    auto parsed = Json::parse(body, nullptr, false);
    if (parsed.is_discarded()) parsed = nullptr;
    const Json* e = &parsed;
    if (parsed.is_object()) {
        if (auto it = parsed.find("error"); it != parsed.end()) e = &*it;
    }
    CloudErrorJson out;
    out.status = status;
    out.request_id = request_id;
    if (e->is_object()) {
        if (auto it = e->find("code"); it != e->end() && it->is_string()) out.code = it->get<std::string>();
        if (auto it = e->find("request_id"); it != e->end() && it->is_string()) out.request_id = it->get<std::string>();
    }
    return out;
}

rt::awaitable<CloudResponse> proxy_cloud_request(ProxyCall call) {
    auto checked = check_proxy_request(call.method, call.path, call.target);
    if (call.idempotency_key) check_idempotency_key(*call.idempotency_key);
    std::optional<std::string> body;
    // A JSON null from the page counts as no body.
    if (call.body && !call.body->is_null()) body = compact_sorted(sorted(*call.body));
    int retries = 0;
    for (;;) {
        auto answer = co_await send_with_session(checked.method, call.path, checked.target, body, call.idempotency_key);
        // A write may have taken effect before the error came back, so only GET is repeated.
        if (checked.method != "GET") co_return answer;
        // Both statuses share one counter. 503 waits 1, 2 and 4 s, for at most four requests; 429
        // waits twice at most, and after two 503 waits a 429 is returned as it is.
        if (answer.status == 503 && retries <= 2) {
            co_await cloud_wait(std::chrono::seconds(1u << retries));
        } else if (answer.status == 429 && retries <= 1) {
            co_await cloud_wait(clamp_wait(answer.retry_after.value_or(2)));
        } else {
            co_return answer;
        }
        ++retries;
    }
}

rt::awaitable<Json> send_proxied_cloud_request(std::string method, std::string path, std::optional<Json> body) {
    std::optional<std::string> text;
    if (body) text = compact_sorted(sorted(*body));
    int retries = 0;
    for (;;) {
        CloudResponse answer;
        try {
            answer = co_await send_with_session(method, path, Target::Ambr, text, std::nullopt);
        } catch (const TextError& e) {
            throw CloudCallFailed({e.text()});
        }
        if (answer.status >= 200 && answer.status <= 299) {
            if (trim_white_space(answer.body).empty()) co_return Json(nullptr);
            co_return parse_json_body(answer);
        }
        // The counter goes up first, so without a Retry-After the waits are 2, 4 and 8 s. After
        // the third wait a further 429 or 503 falls through to the throw.
        if ((answer.status == 429 || answer.status == 503) && retries < 3) {
            ++retries;
            co_await cloud_wait(clamp_wait(answer.retry_after.value_or(1u << retries)));
            continue;
        }
        throw CloudCallFailed({cloud_error_json(answer.status, answer.body, answer.request_id)});
    }
}

}  // namespace av::account
