#include "credentials/profile.hpp"

#include "base/command_args.hpp"
#include "platform/s3/dates.hpp"

namespace av {
namespace {

using namespace std::chrono;

[[noreturn]] void missing_field(std::string_view name) {
    throw DecodeFailure{"missing field `" + std::string(name) + "`"};
}

const Json* field(const Json& object, std::string_view name) {
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

const Json& required(const Json& object, std::string_view name) {
    const Json* v = field(object, name);
    if (!v) missing_field(name);
    return *v;
}

std::string string_value(const Json& v) { return decode_value<std::string>(v); }

std::optional<std::string> nullable_string(const Json* v) {
    if (!v || v->is_null()) return std::nullopt;
    return string_value(*v);
}

std::optional<ProfileTime> nullable_time(const Json* v) {
    auto text = nullable_string(v);
    if (!text) return std::nullopt;
    auto time = s3::detail::parse_iso8601(*text);
    if (!time) throw DecodeFailure{"input is not a valid RFC 3339 date-time: " + Json(*text).dump()};
    return time;
}

void expect_object(const Json& v, std::string_view what) {
    if (!v.is_object()) throw_invalid_type(v, what);
}

PublicUrls public_urls_from_json(const Json& v) {
    expect_object(v, "struct PublicUrls");
    PublicUrls urls;
    if (const Json* base = field(v, "base_url")) urls.base_url = string_value(*base);
    if (const Json* include = field(v, "include_bucket")) urls.include_bucket = decode_value<bool>(*include);
    if (const Json* overrides = field(v, "bucket_overrides")) {
        expect_object(*overrides, "a map");
        for (const auto& [bucket, base] : overrides->items()) urls.bucket_overrides[bucket] = string_value(base);
    }
    return urls;
}

Json to_json(const PublicUrls& urls) {
    Json overrides = Json::object();
    for (const auto& [bucket, base] : urls.bucket_overrides) overrides[bucket] = base;
    return {{"base_url", urls.base_url}, {"include_bucket", urls.include_bucket}, {"bucket_overrides", overrides}};
}

std::string optional_secret(const Json& v) {
    const Json* secret = field(v, "secret_access_key");
    return secret ? string_value(*secret) : std::string();
}

CredentialType credential_type_from_json(const Json& v) {
    expect_object(v, "internally tagged enum CredentialType");
    std::string type = string_value(required(v, "type"));
    if (type == "Environment") return EnvironmentCredentials{};
    if (type == "SharedConfig") return SharedConfigCredentials{nullable_string(field(v, "profile_name"))};
    if (type == "Manual") return ManualCredentials{string_value(required(v, "access_key_id")), optional_secret(v)};
    if (type == "CustomEndpoint")
        return CustomEndpointCredentials{string_value(required(v, "endpoint_url")),
                                         string_value(required(v, "access_key_id")), optional_secret(v)};
    throw DecodeFailure{"unknown variant `" + type +
                        "`, expected one of `Environment`, `SharedConfig`, `Manual`, `CustomEndpoint`"};
}

// The written form never holds the secret.
Json to_json(const CredentialType& type) {
    return std::visit(
        [](const auto& t) -> Json {
            using T = std::decay_t<decltype(t)>;
            if constexpr (std::is_same_v<T, EnvironmentCredentials>) {
                return {{"type", "Environment"}};
            } else if constexpr (std::is_same_v<T, SharedConfigCredentials>) {
                return {{"type", "SharedConfig"}, {"profile_name", t.profile_name ? Json(*t.profile_name) : Json()}};
            } else if constexpr (std::is_same_v<T, ManualCredentials>) {
                return {{"type", "Manual"}, {"access_key_id", t.access_key_id}};
            } else {
                return {{"type", "CustomEndpoint"}, {"endpoint_url", t.endpoint_url}, {"access_key_id", t.access_key_id}};
            }
        },
        type);
}

Json nullable(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }
Json nullable(const std::optional<ProfileTime>& v) { return v ? Json(s3::format_rfc3339(*v)) : Json(); }

}  // namespace

ProfileTime profile_time_now() { return time_point_cast<microseconds>(system_clock::now()); }

std::string* secret_field(CredentialType& type) {
    if (auto* m = std::get_if<ManualCredentials>(&type)) return &m->secret_access_key;
    if (auto* c = std::get_if<CustomEndpointCredentials>(&type)) return &c->secret_access_key;
    return nullptr;
}

const std::string* secret_field(const CredentialType& type) {
    return secret_field(const_cast<CredentialType&>(type));
}

Json to_json(const Profile& p) {
    Json out = {
        {"public_urls", to_json(p.public_urls)},
        {"id", p.id},
        {"secret_ref", nullable(p.secret_ref)},
        {"name", p.name},
        {"credential_type", to_json(p.credential_type)},
        {"region", nullable(p.region)},
    };
    if (p.path_style) out["path_style"] = *p.path_style;
    out["is_default"] = p.is_default;
    out["created_at"] = nullable(p.created_at);
    out["updated_at"] = nullable(p.updated_at);
    return out;
}

Profile profile_from_json(const Json& v) {
    expect_object(v, "struct Profile");
    Profile p;
    if (const Json* urls = field(v, "public_urls")) p.public_urls = public_urls_from_json(*urls);
    if (const Json* id = field(v, "id")) p.id = string_value(*id);
    p.secret_ref = nullable_string(field(v, "secret_ref"));
    p.name = string_value(required(v, "name"));
    p.credential_type = credential_type_from_json(required(v, "credential_type"));
    p.region = nullable_string(field(v, "region"));
    if (const Json* path_style = field(v, "path_style"); path_style && !path_style->is_null())
        p.path_style = decode_value<bool>(*path_style);
    p.is_default = decode_value<bool>(required(v, "is_default"));
    p.created_at = nullable_time(field(v, "created_at"));
    p.updated_at = nullable_time(field(v, "updated_at"));
    return p;
}

Json to_json(const ProfilesData& data) {
    Json profiles = Json::object();
    for (const auto& [id, profile] : data.profiles) profiles[id] = to_json(profile);
    return {{"profiles", profiles},
            {"active_profile_id", nullable(data.active_profile_id)},
            {"pending_secret_deletions", data.pending_secret_deletions}};
}

ProfilesData profiles_data_from_json(const Json& v) {
    expect_object(v, "struct ProfilesData");
    ProfilesData data;
    if (const Json* profiles = field(v, "profiles")) {
        expect_object(*profiles, "a map");
        for (const auto& [key, profile] : profiles->items()) data.profiles[key] = profile_from_json(profile);
    }
    data.active_profile_id = nullable_string(field(v, "active_profile_id"));
    if (const Json* pending = field(v, "pending_secret_deletions"))
        data.pending_secret_deletions = decode_value<std::vector<std::string>>(*pending);
    return data;
}

}  // namespace av
