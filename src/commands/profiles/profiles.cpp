/*
 * Serves the profile commands: each handler decodes its arguments, runs a function on the profile
 * store through read_profiles or write_profiles, and turns the outcome into JSON. Changes to the
 * store share one pattern: check first, take a snapshot, edit the data in memory, refresh the
 * default flags, then save with the snapshot at hand for a failed save. Secrets are kept beside
 * the profile data, so a new secret is stored before the save and an old one is deleted only after
 * it. The connection test uses a client of its own and reports failures as results.
 */
#include "commands/profiles/profiles.hpp"

#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "base/error.hpp"
#include "base/ids.hpp"
#include "credentials/manager.hpp"
#include "storage/client.hpp"
#include "storage/errors.hpp"
#include "transfer/records.hpp"

#include <algorithm>

namespace av {
namespace {

// The maker's own S3 service, offered by the profile form as the default endpoint.
constexpr const char* kMakerS3Endpoint = "https://s3.ambrel.cloud";

constexpr const char* kAwsRefusal =
    "This build connects with an access key and an endpoint; AWS credentials from this computer are not supported.";

// The profile store is touched on a blocking worker: the secret store may wait on D-Bus.
template <typename F>
rt::awaitable<std::invoke_result_t<F, ProfileManager&>> write_profiles(App& app, F change) {
    // The state handle and the callback go into the closure by value, since the work runs on
    // another thread and must not lean on this frame's locals.
    auto state = app.state<ProfileState>();
    auto write = [state, change = std::move(change)]() mutable { return state->write(change); };
    co_return co_await rt::run_blocking(std::move(write));
}

// The callback gets a const manager, so a function that edits the store does not compile here and
// has to go through write_profiles.
template <typename F>
rt::awaitable<std::invoke_result_t<F, const ProfileManager&>> read_profiles(App& app, F look) {
    auto state = app.state<ProfileState>();
    auto read = [state, look = std::move(look)]() mutable { return state->read(look); };
    co_return co_await rt::run_blocking(std::move(read));
}

std::vector<Profile> profiles_by_name(const ProfileManager& m) {
    std::vector<Profile> profiles;
    for (const auto& [id, profile] : m.data().profiles) profiles.push_back(profile);
    // The names are compared byte by byte, so "Zeta" comes before "alpha".
    std::stable_sort(profiles.begin(), profiles.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return profiles;
}

// except_id lets an edited profile keep its own name; adding passes null, so every stored profile
// counts. The match is exact, and names differing only in case are different names.
bool name_taken(const ProfileManager& m, const std::string& name, const std::string* except_id) {
    return std::any_of(m.data().profiles.begin(), m.data().profiles.end(), [&](const auto& entry) {
        return entry.second.name == name && (!except_id || entry.first != *except_id);
    });
}

// Saves the store; when the save fails, the secret just stored for `profile` goes again.
void save_or_drop_new_secret(ProfileManager& m, ProfilesData snapshot, const Profile& profile) {
    try {
        m.save_profiles_or_restore(std::move(snapshot));
    } catch (...) {
        m.delete_profile_secret(profile);
        throw;
    }
}

// All refusals come before the snapshot and the first change, so a rejected profile leaves neither
// data nor a secret behind.
Profile add_profile(ProfileManager& m, Profile profile) {
    check_public_url_overrides(profile.public_urls);
    // An id sent by the caller is kept and must be unused; only an empty one is replaced.
    if (profile.id.empty()) profile.id = new_uuid_v4();
    if (name_taken(m, profile.name, nullptr)) throw AppError::profile_exists(profile.name);
    if (m.data().profiles.contains(profile.id)) throw AppError::profile_exists(profile.id);
    ProfilesData snapshot = m.data();
    profile.secret_ref = new_uuid_v4();
    // The new secret_ref has to be set before this call, and the profile enters the map only
    // afterwards. If storing the secret throws, the map is still untouched.
    m.store_profile_secret(profile);
    profile.created_at = profile.updated_at = profile_time_now();
    // The first profile becomes the active one. This test must come before the insertion below,
    // after which the map is no longer empty.
    if (m.data().profiles.empty()) m.data().active_profile_id = profile.id;
    m.data().profiles[profile.id] = profile;
    m.refresh_default_flags();
    save_or_drop_new_secret(m, std::move(snapshot), profile);
    return m.fill_profile_secret(m.data().profiles.at(profile.id));
}

Profile update_profile(ProfileManager& m, const std::string& id, Profile profile) {
    check_public_url_overrides(profile.public_urls);
    auto found = m.data().profiles.find(id);
    if (found == m.data().profiles.end()) throw AppError::profile_not_found(id);
    // The stored profile is loaded with its secret, which is needed below when the edit leaves the
    // secret empty.
    Profile stored = m.fill_profile_secret(found->second);
    if (name_taken(m, profile.name, &id)) throw AppError::profile_exists(profile.name);

    // The id argument wins over any id inside the sent profile, and the creation time and default
    // flag come from the store, so an edit cannot change them.
    profile.id = id;
    profile.created_at = stored.created_at;
    profile.is_default = m.data().active_profile_id == id;
    profile.updated_at = profile_time_now();
    // An edit that leaves the secret empty keeps the stored one, also across Manual/CustomEndpoint.
    std::string* secret = secret_field(profile.credential_type);
    const std::string* stored_secret = secret_field(stored.credential_type);
    // Nothing is carried over when either credential type has no secret field or the stored secret
    // is empty; the profile then goes on with the secret as it was sent.
    if (secret && secret->empty() && stored_secret && !stored_secret->empty()) *secret = *stored_secret;

    ProfilesData snapshot = m.data();
    // A new reference for each edit keeps the new secret apart from the old one, which stored
    // still refers to. If the save fails, the cleanup is given profile and so concerns the new
    // secret only.
    profile.secret_ref = new_uuid_v4();
    m.store_profile_secret(profile);
    // The old secret is only queued here. The deletions are processed after the save, so a save
    // that throws leaves before the old secret is touched.
    m.queue_secret_deletion(stored);
    m.data().profiles[id] = profile;
    m.refresh_default_flags();
    save_or_drop_new_secret(m, std::move(snapshot), profile);
    m.process_pending_secret_deletions();
    return m.fill_profile_secret(m.data().profiles.at(id));
}

void delete_profile(ProfileManager& m, const std::string& id) {
    // The snapshot must be taken before the profile is moved out of the map, or it would hold an
    // emptied entry.
    ProfilesData snapshot = m.data();
    auto found = m.data().profiles.find(id);
    if (found == m.data().profiles.end()) throw AppError::profile_not_found(id);
    // The profile is moved out before the erase destroys it, because queue_secret_deletion still
    // needs it.
    Profile removed = std::move(found->second);
    m.data().profiles.erase(found);
    m.queue_secret_deletion(removed);
    auto& active = m.data().active_profile_id;
    // Deleting the active profile makes the first remaining one active, or none when the map is
    // now empty. Deleting another profile leaves the choice alone.
    if (active == id)
        active = m.data().profiles.empty() ? std::nullopt : std::optional(m.data().profiles.begin()->first);
    m.refresh_default_flags();
    m.save_profiles_or_restore(std::move(snapshot));
    m.process_pending_secret_deletions();
}

void set_active_profile(ProfileManager& m, const std::string& id) {
    // A profile that fails the endpoint check cannot be made active. The check throws before
    // anything is changed.
    check_profile_endpoint(m.lookup_profile(id));
    ProfilesData snapshot = m.data();
    m.data().active_profile_id = id;
    m.refresh_default_flags();
    m.save_profiles_or_restore(std::move(snapshot));
}

// All four fields are present in every result; a region or count that is not known is sent as
// null.
Json connection_result(bool success, std::string message, std::optional<std::string> region = std::nullopt,
                       std::optional<std::uint64_t> bucket_count = std::nullopt) {
    return {{"success", success},
            {"message", std::move(message)},
            {"region", region ? Json(*region) : Json()},
            {"bucket_count", bucket_count ? Json(*bucket_count) : Json()}};
}

// Every outcome is a result; only argument errors fail the command.
rt::awaitable<Json> test_connection(App& app, Profile profile) {
    const std::string* secret = secret_field(profile.credential_type);
    // A saved profile sent with an empty secret is tested with the stored one. A profile without
    // an id has nothing stored, so it is tested as it stands.
    if (secret && secret->empty() && !profile.id.empty()) {
        // The profile is captured by value, as the callback runs on a worker while this coroutine
        // waits to overwrite its own copy.
        auto fill = [profile](const ProfileManager& m) { return m.fill_profile_secret(profile); };
        profile = co_await read_profiles(app, fill);
    }

    S3ClientHandle client;
    try {
        // The client is the test's own: nothing is cached.
        client = build_s3_client(load_profile_sdk_config(std::nullopt, profile), profile);
    } catch (const AppError& e) {
        co_return connection_result(false, e.text());
    }
    // This default is only for the report; the client was already built from the profile itself.
    std::string region = profile.region.value_or("us-east-1");
    try {
        auto buckets = co_await client->list_buckets();
        co_return connection_result(true,
                                    "Connected successfully! Found " + std::to_string(buckets.size()) + " bucket(s)",
                                    region, buckets.size());
    } catch (const s3::S3Failure& failure) {
        // The certificate case comes before the general dispatch test, whose advice about the URL
        // and the network would not help with an untrusted certificate.
        if (failure.kind() == s3::FailureKind::Dispatch &&
            s3_failure_kind_text(failure).find("certificate") != std::string::npos)
            co_return connection_result(false, "Connection failed: " + failure.causes().front() +
                                                   ". Check the endpoint URL, or add the certificate's authority "
                                                   "to this computer's trusted certificates.");
        if (s3_failure_kind_text(failure).find("dispatch failure") != std::string::npos)
            co_return connection_result(false,
                                        "Connection failed: Could not reach the endpoint. Please verify the endpoint "
                                        "URL is correct (e.g., https://s3.eu-central-1.wasabisys.com) and that your "
                                        "network can reach it.");
        // From here on the failure is an answer from the service, so the endpoint was reached and
        // the error code can be used.
        if (failure.kind() != s3::FailureKind::Service)
            co_return connection_result(false, "Connection failed: Unknown: No message");
        std::string code = failure.code().value_or("Unknown");
        // A refusal to list buckets counts as success, because a key may be limited to certain
        // buckets and still work. The count is then reported as 0, not null.
        if (code == "AccessDenied" || code == "403")
            co_return connection_result(true,
                                        "Connected! (Note: You are authenticated, but lack permission to list all "
                                        "buckets. You may need to enter bucket names manually or use a direct link.)",
                                        region, 0);
        co_return connection_result(false,
                                    "Connection failed: " + code + ": " + failure.message().value_or("No message"));
    }
}

Json profile_list_json(const std::vector<Profile>& profiles) {
    Json list = Json::array();
    for (const auto& p : profiles) list.push_back(to_json(p));
    return list;
}

}  // namespace

void register_profile_commands(CommandRegistry& registry) {
    registry.add_async("list_profiles", [](App& app, CommandArgs) -> rt::awaitable<Json> {
        // The secrets are not filled in here, unlike in the profiles that add_profile and
        // update_profile return.
        co_return profile_list_json(co_await read_profiles(app, profiles_by_name));
    });

    registry.add_async("get_profile", [](App& app, CommandArgs args) -> rt::awaitable<Json> {
        auto id = args.required<std::string>("id");
        auto lookup = [id](const ProfileManager& m) { return m.lookup_profile(id); };
        co_return to_json(co_await read_profiles(app, lookup));
    });

    registry.add_async("get_active_profile", [](App& app, CommandArgs) -> rt::awaitable<Json> {
        auto active = co_await read_profiles(app, [](const ProfileManager& m) { return m.lookup_active_profile(); });
        // Having no active profile is a normal answer and is sent as null.
        co_return active ? to_json(*active) : Json();
    });

    registry.add_async("set_active_profile", [](App& app, CommandArgs args) -> rt::awaitable<Json> {
        auto id = args.required<std::string>("id");
        auto select = [id](ProfileManager& m) { set_active_profile(m, id); };
        co_await write_profiles(app, select);
        co_return nullptr;
    });

    registry.add_async("add_profile", [](App& app, CommandArgs args) -> rt::awaitable<Json> {
        Profile profile = args.required_with("profile", profile_from_json);
        // The endpoint is checked before the store is opened, so a refused profile costs no
        // blocking work.
        check_profile_endpoint(profile);
        auto add = [profile = std::move(profile)](ProfileManager& m) { return add_profile(m, profile); };
        co_return to_json(co_await write_profiles(app, std::move(add)));
    });

    registry.add_async("update_profile", [](App& app, CommandArgs args) -> rt::awaitable<Json> {
        auto id = args.required<std::string>("id");
        Profile profile = args.required_with("profile", profile_from_json);
        check_profile_endpoint(profile);
        auto update = [id, profile = std::move(profile)](ProfileManager& m) { return update_profile(m, id, profile); };
        co_return to_json(co_await write_profiles(app, std::move(update)));
    });

    registry.add_async("delete_profile", [](App& app, CommandArgs args) -> rt::awaitable<Json> {
        auto id = args.required<std::string>("id");
        auto remove = [id](ProfileManager& m) { delete_profile(m, id); };
        co_await write_profiles(app, remove);
        co_return nullptr;
    });

    registry.add_async("list_locked_profiles", [](App& app, CommandArgs) -> rt::awaitable<Json> {
        // Reports the ids, in name order, of profiles whose endpoint check fails, which are the
        // ones set_active_profile would refuse too.
        auto profiles = co_await read_profiles(app, profiles_by_name);
        Json ids = Json::array();
        for (const auto& p : profiles) {
            try {
                check_profile_endpoint(p);
            } catch (const AppError&) {
                ids.push_back(p.id);
            }
        }
        co_return ids;
    });

    // The answer is built from constants and needs no store access, so this command can be
    // synchronous.
    registry.add_sync("get_endpoint_policy", [](App&, const CommandArgs&) -> Json {
        return {{"ambrel_endpoints", Json::array({kMakerS3Endpoint})},
                {"default_endpoint", kMakerS3Endpoint},
                {"custom_endpoints", true},
                {"aws_profiles", false}};
    });

    registry.add_async("check_aws_environment", [](App&, CommandArgs) -> rt::awaitable<Json> {
        throw TextError(kAwsRefusal);
        // The unreachable co_return makes the lambda a coroutine. Without it this would be a plain
        // function that throws at the call and not when awaited.
        co_return nullptr;
    });
    registry.add_async("discover_local_profiles", [](App&, CommandArgs) -> rt::awaitable<Json> {
        throw TextError(kAwsRefusal);
        co_return nullptr;
    });
    registry.add_async("login_sso", [](App&, CommandArgs args) -> rt::awaitable<Json> {
        // The value is not used, but reading it first lets an argument error come before the
        // refusal.
        args.required<std::string>("profileName");
        throw TextError(kAwsRefusal);
        co_return nullptr;
    });

    registry.add_async("test_connection", [](App& app, CommandArgs args) -> rt::awaitable<Json> {
        Profile profile = args.required_with("profile", profile_from_json);
        co_return co_await test_connection(app, std::move(profile));
    });
}

}  // namespace av
