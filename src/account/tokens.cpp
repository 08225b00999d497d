/*
 * Writes JSON as compact text, and reads tokens out of JSON answers and claims out of JWTs. The
 * expiry and audience readers share one payload decoder, which turns a malformed token into an
 * empty object, so they answer "none" or false without a separate error path. Token pairs are
 * found by trying the places an answer may hold them in a fixed order.
 */
#include "account/tokens.hpp"

#include "base/base64.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <cstdint>

namespace av::account {
namespace {}  // namespace

// Invalid UTF-8 is replaced with U+FFFD, where the default handler would throw; the indent of -1
// keeps the text on one line.
std::string compact_sorted(const SortedJson& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

SortedJson sorted(const Json& value) {
    return SortedJson::parse(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Json decode_jwt_claims(std::string_view token) {
    auto dot = token.find('.');
    if (dot == std::string_view::npos) return Json::object();
    auto rest = token.substr(dot + 1);
    // Both "aaa.bbb.ccc" and "aaa.bbb" give "bbb": without a second dot the length is npos, which
    // takes the whole rest.
    auto payload = rest.substr(0, rest.find('.'));
    while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);
    auto bytes = base64_decode(payload, {.standard = false, .url_safe = true, .padding = Base64Padding::Refused});
    if (!bytes) bytes = base64_decode(payload, {.padding = Base64Padding::Refused});
    if (!bytes) return Json::object();
    auto claims = Json::parse(*bytes, nullptr, false);
    return claims.is_object() ? claims : Json::object();
}

std::optional<std::int64_t> jwt_expiry(std::string_view token) {
    auto claims = decode_jwt_claims(token);
    auto it = claims.find("exp");
    // A fractional or quoted exp counts as none. The parser stores non-negative integers as
    // unsigned, so 9223372036854775808 takes the next branch and is cut to INT64_MAX.
    if (it == claims.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned())  // beyond the signed range is as good as never
        return static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), INT64_MAX));
    auto v = it->get<std::int64_t>();
    if (v < 0) return std::nullopt;
    return v;
}

bool jwt_has_cloud_audience(std::string_view token) {
    auto claims = decode_jwt_claims(token);
    auto it = claims.find("aud");
    if (it == claims.end()) return false;
    if (it->is_string()) return it->get<std::string>() == kCloudAudience;
    if (it->is_array()) {
        for (const auto& e : *it) {
            if (e.is_string() && e.get<std::string>() == kCloudAudience) return true;
        }
    }
    return false;
}

std::string first_text_member(const Json& value, std::initializer_list<std::string_view> names) {
    if (!value.is_object()) return {};
    for (auto name : names) {
        auto it = value.find(std::string(name));
        if (it != value.end() && it->is_string()) {
            const auto& text = it->get_ref<const std::string&>();
            if (!trim_white_space(text).empty()) return text;
        }
    }
    return {};
}

// A top-level member wins even when it is null. The pointer aims into answer, which must outlive
// it unchanged.
const Json* answer_member(const Json& answer, std::string_view name) {
    if (!answer.is_object()) return nullptr;
    auto it = answer.find(std::string(name));
    if (it != answer.end()) return &*it;
    auto data = answer.find("data");
    if (data == answer.end() || !data->is_object()) return nullptr;
    auto inner = data->find(std::string(name));
    return inner == data->end() ? nullptr : &*inner;
}

// Looks in token, data.token, data, then the answer itself. Both tokens come from the one object
// that holds an access token, so pairs never mix; a refresh token alone is not returned.
std::pair<std::string, std::string> read_token_pair(const Json& answer) {
    std::vector<const Json*> candidates;
    if (answer.is_object()) {
        if (auto it = answer.find("token"); it != answer.end()) candidates.push_back(&*it);
        if (auto data = answer.find("data"); data != answer.end()) {
            if (data->is_object()) {
                if (auto t = data->find("token"); t != data->end()) candidates.push_back(&*t);
            }
            candidates.push_back(&*data);
        }
    }
    candidates.push_back(&answer);
    for (const Json* c : candidates) {
        auto access = first_text_member(*c, {"accessToken", "access_token"});
        if (!access.empty()) return {access, first_text_member(*c, {"refreshToken", "refresh_token"})};
    }
    return {};
}

}  // namespace av::account
