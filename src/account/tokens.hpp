// Readers of the cloud's token answers and of JWT claims (read, never verified: they only plan
// refreshes, test the audience and fill the account answer), and the composed JSON texts.
#pragma once
#include "base/json.hpp"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace av::account {

// JSON whose object members are kept in byte order of their names: every text the cloud code
// composes is written from this.
using SortedJson = nlohmann::json;
std::string compact_sorted(const SortedJson& value);
SortedJson sorted(const Json& value);

inline constexpr const char* kCloudAudience = "ambrel-secure-cloud";

Json decode_jwt_claims(std::string_view token);
std::optional<std::int64_t> jwt_expiry(std::string_view token);
bool jwt_has_cloud_audience(std::string_view token);

// The first named member whose value is a text not blank after trimming, unchanged; else "".
std::string first_text_member(const Json& value, std::initializer_list<std::string_view> names);
// The member at the top level, else inside "data".
const Json* answer_member(const Json& answer, std::string_view name);
// Access and refresh token (either may be empty).
std::pair<std::string, std::string> read_token_pair(const Json& answer);

}  // namespace av::account
