/*
 * Describes how profile records turn into JSON and back, as field tables that shared record code
 * walks in both directions. The functions at the end are the entry points: the root record leads
 * to the profiles, and each profile to its public addresses and its credentials, whose codec adds
 * or reads a "type" tag. Secrets are accepted on reading and left out on writing, so a profile
 * that went through the file needs its secret refilled from the store. The specialisations have to
 * stand before the functions that make use of them.
 */
#include "credentials/profile.hpp"

#include "base/json_fields.hpp"
#include "base/time_text.hpp"

#include <array>
#include <utility>

namespace av {

// Date-times as RFC 3339 texts.
template <>
struct JsonCodec<ProfileTime> {
    static Json write(const ProfileTime& time) { return format_rfc3339(time); }
    static ProfileTime read(const Json& v) {
        // Decoding as a string comes first, so a number or null fails there and not as a malformed
        // date.
        auto text = decode_value<std::string>(v);
        auto time = parse_iso8601(text);
        // Going through Json quotes and escapes the offending text in the message.
        if (!time) throw DecodeFailure{"input is not a valid RFC 3339 date-time: " + Json(text).dump()};
        return *time;
    }
};

template <>
struct JsonRecord<PublicUrls> {
    static constexpr std::string_view expected = "struct PublicUrls";
    // The quoted names are the keys in saved files; renaming one cuts off the files already
    // written.
    static constexpr auto fields = std::tuple{
        field::defaulted("base_url", &PublicUrls::base_url),
        field::defaulted("include_bucket", &PublicUrls::include_bucket),
        field::defaulted("bucket_overrides", &PublicUrls::bucket_overrides),
    };
};

template <>
struct JsonRecord<EnvironmentCredentials> {
    static constexpr std::string_view expected = "struct EnvironmentCredentials";
    // With no fields, the written form is the tag alone: {"type": "Environment"}.
    static constexpr auto fields = std::tuple{};
};

template <>
struct JsonRecord<SharedConfigCredentials> {
    static constexpr std::string_view expected = "struct SharedConfigCredentials";
    static constexpr auto fields = std::tuple{field::optional("profile_name", &SharedConfigCredentials::profile_name)};
};

// The secret may come in; the written form never holds it.
template <>
struct JsonRecord<ManualCredentials> {
    static constexpr std::string_view expected = "struct ManualCredentials";
    static constexpr auto fields = std::tuple{
        field::required("access_key_id", &ManualCredentials::access_key_id),
        field::incoming("secret_access_key", &ManualCredentials::secret_access_key),
    };
};

// The address is read as plain text, so a malformed one still loads and can be edited;
// check_profile_endpoint judges it before use.
template <>
struct JsonRecord<CustomEndpointCredentials> {
    static constexpr std::string_view expected = "struct CustomEndpointCredentials";
    static constexpr auto fields = std::tuple{
        field::required("endpoint_url", &CustomEndpointCredentials::endpoint_url),
        field::required("access_key_id", &CustomEndpointCredentials::access_key_id),
        field::incoming("secret_access_key", &CustomEndpointCredentials::secret_access_key),
    };
};

// Internally tagged by "type", in the order of the variant's alternatives.
template <>
struct JsonCodec<CredentialType> {
    // Indexed by the variant's index, so the order must match: index 3 is "CustomEndpoint". An
    // alternative added without its name here would still compile and get an empty tag. The
    // message in read_alternative repeats the names and has to be kept in step.
    static constexpr std::array<std::string_view, std::variant_size_v<CredentialType>> kTypes = {
        "Environment", "SharedConfig", "Manual", "CustomEndpoint"};

    // Puts the fields beside the tag rather than under it: a Manual profile gives "type" and
    // "access_key_id" in one object, without the secret.
    static Json write(const CredentialType& type) {
        Json out = {{"type", kTypes[type.index()]}};
        std::visit([&out](const auto& t) { write_record_fields(out, t); }, type);
        return out;
    }

    static CredentialType read(const Json& v) {
        if (!v.is_object()) throw_invalid_type(v, "internally tagged enum CredentialType");
        auto tag = v.find("type");
        if (tag == v.end()) throw DecodeFailure{"missing field `type`"};
        const auto type = decode_value<std::string>(*tag);
        return read_alternative(v, type, std::make_index_sequence<std::variant_size_v<CredentialType>>());
    }

private:
    // Turns the run-time tag into a compile-time index by trying each in turn and stopping at the
    // first match. For "Manual", indexes 0 and 1 give false, 2 fills `out`, and 3 is not tried.
    // The comparison is exact, so "manual" is unknown.
    template <std::size_t... I>
    static CredentialType read_alternative(const Json& v, const std::string& type, std::index_sequence<I...>) {
        // Optional, because a default CredentialType would already be Environment and hide an
        // unknown tag.
        std::optional<CredentialType> out;
        (void)((type == kTypes[I] ? (out.emplace(read_one<I>(v)), true) : false) || ...);
        if (!out)
            throw DecodeFailure{"unknown variant `" + type +
                                "`, expected one of `Environment`, `SharedConfig`, `Manual`, `CustomEndpoint`"};
        return std::move(*out);
    }

    template <std::size_t I>
    static CredentialType read_one(const Json& v) {
        std::variant_alternative_t<I, CredentialType> alternative;
        read_record_fields(v, alternative);
        return CredentialType(std::in_place_index<I>, std::move(alternative));
    }
};

template <>
struct JsonRecord<Profile> {
    static constexpr std::string_view expected = "struct Profile";
    // An id left empty here is filled in by normalize_profiles. A profile lacking a required field
    // fails the decoding of the whole file, not just its own entry.
    static constexpr auto fields = std::tuple{
        field::defaulted("public_urls", &Profile::public_urls),
        field::defaulted("id", &Profile::id),
        field::optional("secret_ref", &Profile::secret_ref),
        field::required("name", &Profile::name),
        field::required("credential_type", &Profile::credential_type),
        field::optional("region", &Profile::region),
        field::omit_when_absent("path_style", &Profile::path_style),
        field::required("is_default", &Profile::is_default),
        field::optional("created_at", &Profile::created_at),
        field::optional("updated_at", &Profile::updated_at),
    };
};

template <>
struct JsonRecord<ProfilesData> {
    static constexpr std::string_view expected = "struct ProfilesData";
    // The first two keys are also how parse_profiles_text recognises this shape, so change them
    // together.
    static constexpr auto fields = std::tuple{
        field::defaulted("profiles", &ProfilesData::profiles),
        field::optional("active_profile_id", &ProfilesData::active_profile_id),
        field::defaulted("pending_secret_deletions", &ProfilesData::pending_secret_deletions),
    };
};

// Cuts the clock's finer digits to the precision that is saved, so a time equals itself after a
// save and a load.
ProfileTime profile_time_now() {
    return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

// The pointer leads into the variant and is void once another alternative is assigned. Null means
// the type has no secret; an empty secret still gives a pointer.
std::string* secret_field(CredentialType& type) {
    if (auto* m = std::get_if<ManualCredentials>(&type)) return &m->secret_access_key;
    if (auto* c = std::get_if<CustomEndpointCredentials>(&type)) return &c->secret_access_key;
    return nullptr;
}

// The cast is sound because the other overload only looks up a member, and the result is const
// again.
const std::string* secret_field(const CredentialType& type) { return secret_field(const_cast<CredentialType&>(type)); }

Json to_json(const Profile& p) { return record_to_json(p); }

Profile profile_from_json(const Json& v) { return record_from_json<Profile>(v); }

Json to_json(const ProfilesData& data) { return record_to_json(data); }

ProfilesData profiles_data_from_json(const Json& v) { return record_from_json<ProfilesData>(v); }

}  // namespace av
