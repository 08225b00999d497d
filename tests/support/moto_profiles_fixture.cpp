/*
 * Sets up the app state and profiles that storage tests work with; profile edits go through the
 * write call of the shared profile state. A test usually adds a profile first, which becomes
 * active if none was, and then makes its buckets. The boto3 calls go straight to moto, even when a
 * profile's own endpoint is a proxy.
 */
#include "moto_profiles_fixture.hpp"

#include "boto3_calls.hpp"
#include "fake_keyring.hpp"

namespace av::test {

Profile moto_profile() {
    Profile p;
    p.id = "moto";
    p.name = "Moto";
    p.credential_type = CustomEndpointCredentials{MotoServer::shared().endpoint(), "testing-key", "testing-secret"};
    p.path_style = true;
    return p;
}

Json moto_profile_args(const std::string& endpoint, const std::string& name, bool is_default) {
    return {{"profile",
             {{"name", name},
              {"credential_type",
               {{"type", "CustomEndpoint"},
                {"endpoint_url", endpoint},
                {"access_key_id", "testing"},
                {"secret_access_key", "testing"}}},
              {"region", "us-east-1"},
              {"is_default", is_default}}}};
}

MotoProfilesTest::MotoProfilesTest() {
    // The server outlives each test, so buckets left by the one before are dropped first.
    moto.reset();
    auto keychain =
        Keychain("ambrel-data", dir.path(), true, std::make_shared<FakeKeyring>(), std::make_shared<FakeKeyring>());
    profiles = std::make_shared<ProfileState>(ProfileManager(dir.path(), ProfilesData{}, std::move(keychain)));
    app.manage(profiles);
    app.manage(s3);
}

Profile MotoProfilesTest::add_profile(const std::string& id, const std::string& endpoint, const std::string& name) {
    Profile profile;
    profile.id = id;
    profile.name = name.empty() ? id : name;
    profile.credential_type =
        CustomEndpointCredentials{endpoint.empty() ? moto.endpoint() : endpoint, "testing", "testing"};
    profile.region = "us-east-1";
    profile.updated_at = profile_time_now();
    profiles->write([&](ProfileManager& m) {
        m.data().profiles[id] = profile;
        if (!m.data().active_profile_id) m.data().active_profile_id = id;
        // Refreshed last, once both the profile and the active id are in place.
        m.refresh_default_flags();
    });
    if (active_id.empty()) active_id = id;
    // This is the copy built above, so flags the manager has just refreshed in its own copy do not
    // show in it.
    return profile;
}

void MotoProfilesTest::set_active(const std::string& id) {
    profiles->write([&](ProfileManager& m) {
        m.data().active_profile_id = id;
        m.refresh_default_flags();
    });
    active_id = id;
}

void MotoProfilesTest::touch_profile(const std::string& id) {
    profiles->write([&](ProfileManager& m) {
        auto& p = m.data().profiles.at(id);
        // Stepping on from the old time, instead of taking the current one, gives a different
        // value even for two edits within one clock tick. The profile must already have a time, as
        // those from add_profile do.
        p.updated_at = *p.updated_at + std::chrono::seconds(1);
    });
}

void MotoProfilesTest::make_bucket(const std::string& bucket, bool versioned) {
    Json calls = Json::array({Json{{"call", "create_bucket"}, {"args", {{"Bucket", bucket}}}}});
    if (versioned)
        calls.push_back(Json{{"call", "put_bucket_versioning"},
                             {"args", {{"Bucket", bucket}, {"VersioningConfiguration", {{"Status", "Enabled"}}}}}});
    // A failed ASSERT leaves only this function; the calling test goes on unless it checks for the
    // failure.
    for (const auto& result : boto3_calls(moto.endpoint(), calls))
        ASSERT_FALSE(result.contains("error")) << result.dump();
}

Json MotoProfilesTest::boto(const std::string& call, const Json& args) {
    return boto3_call(moto.endpoint(), call, args);
}

}  // namespace av::test
