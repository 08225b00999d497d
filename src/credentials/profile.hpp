// Storage profile records and their JSON form: the same form in "profiles.json", in command
// replies and in command arguments. A secret access key may come in, but never goes out.
#pragma once
#include "base/json.hpp"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace av {

// Date-times of profiles: UTC, microsecond precision, written as RFC 3339 with "Z" like every
// date-time of the S3 layer; read with any RFC 3339 offset.
using ProfileTime = std::chrono::sys_time<std::chrono::microseconds>;

ProfileTime profile_time_now();

struct PublicUrls {
    std::string base_url;
    bool include_bucket = false;
    std::map<std::string, std::string> bucket_overrides;  // bucket name -> base address

    bool operator==(const PublicUrls&) const = default;
};

// How a profile authenticates. Only CustomEndpoint can be used; the others are kept as read.
struct EnvironmentCredentials {
    bool operator==(const EnvironmentCredentials&) const = default;
};
struct SharedConfigCredentials {
    std::optional<std::string> profile_name;
    bool operator==(const SharedConfigCredentials&) const = default;
};
struct ManualCredentials {
    std::string access_key_id;
    std::string secret_access_key;  // in memory only
    bool operator==(const ManualCredentials&) const = default;
};
struct CustomEndpointCredentials {
    std::string endpoint_url;
    std::string access_key_id;
    std::string secret_access_key;  // in memory only
    bool operator==(const CustomEndpointCredentials&) const = default;
};
using CredentialType =
    std::variant<EnvironmentCredentials, SharedConfigCredentials, ManualCredentials, CustomEndpointCredentials>;

// The secret field of a type that carries one (Manual, CustomEndpoint), else null.
std::string* secret_field(CredentialType& type);
const std::string* secret_field(const CredentialType& type);

struct Profile {
    PublicUrls public_urls;
    std::string id;
    std::optional<std::string> secret_ref;
    std::string name;
    CredentialType credential_type;
    std::optional<std::string> region;
    std::optional<bool> path_style;
    bool is_default = false;
    std::optional<ProfileTime> created_at;
    std::optional<ProfileTime> updated_at;

    bool has_secret() const { return secret_field(credential_type) != nullptr; }
    // Name of the profile's secret in the secret store.
    const std::string& secret_name() const { return secret_ref ? *secret_ref : id; }
};

// The root of "profiles.json".
struct ProfilesData {
    std::map<std::string, Profile> profiles;  // by id
    std::optional<std::string> active_profile_id;
    std::vector<std::string> pending_secret_deletions;
};

// JSON forms. Readers throw DecodeFailure (command_args.hpp) with the reader's description.
Json to_json(const Profile& profile);
Profile profile_from_json(const Json& value);
Json to_json(const ProfilesData& data);
ProfilesData profiles_data_from_json(const Json& value);

}  // namespace av
