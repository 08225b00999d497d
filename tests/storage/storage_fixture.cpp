/*
 * Runs storage commands inside the test process and waits for their answers. The constructor
 * builds the profile and transfer states, hands them to the App together with the S3 state and
 * registers the commands; call then dispatches one command and blocks until its responder fires,
 * and ok and err turn the wrong outcome into a test failure. Profile changes go through
 * ProfileState::write, with active_id as the test's own copy of the active profile. Buckets are
 * prepared with boto3 directly on moto, apart from the commands under test.
 */
#include "storage_fixture.hpp"

#include "boto3_calls.hpp"
#include "dispatcher.hpp"
#include "fake_keyring.hpp"

#include <future>

namespace av::test {

StorageCommandsTest::StorageCommandsTest() {
    // The moto server is shared by the whole program, so buckets left by earlier tests are cleared
    // first.
    moto.reset();
    auto keychain = Keychain("ambrel-data", dir.path(), true, std::make_shared<FakeKeyring>(),
                             std::make_shared<FakeKeyring>());
    profiles = std::make_shared<ProfileState>(ProfileManager(dir.path(), ProfilesData{}, std::move(keychain)));
    transfers = std::make_shared<TransferManager>();
    app.manage(profiles);
    app.manage(s3);
    app.manage(transfers);
    // The journal path lies in this test's own temporary directory, so no transfers carry over
    // from another test.
    rt::block_on(transfers->restore_transfer_journal(dir / "transfers.json"));
    register_storage_commands(registry);
}

StorageCommandsTest::~StorageCommandsTest() = default;

Profile StorageCommandsTest::add_profile(const std::string& id, const std::string& endpoint, const std::string& name) {
    Profile profile;
    profile.id = id;
    profile.name = name.empty() ? id : name;
    profile.credential_type = CustomEndpointCredentials{endpoint, "testing", "testing"};
    profile.region = "us-east-1";
    profile.updated_at = profile_time_now();
    profiles->write([&](ProfileManager& m) {
        // The first profile stored becomes the active one. The default flags are refreshed
        // afterwards, because they have to see the final active ID.
        m.data().profiles[id] = profile;
        if (!m.data().active_profile_id) m.data().active_profile_id = id;
        m.refresh_default_flags();
    });
    if (active_id.empty()) active_id = id;
    return profile;
}

void StorageCommandsTest::set_active(const std::string& id) {
    profiles->write([&](ProfileManager& m) {
        m.data().active_profile_id = id;
        m.refresh_default_flags();
    });
    active_id = id;
}

void StorageCommandsTest::touch_profile(const std::string& id) {
    profiles->write([&](ProfileManager& m) {
        auto& p = m.data().profiles.at(id);
        // Adding a second to the stored time changes it even when both edits fall within one clock
        // tick. The profile must exist and have a time, as add_profile ensures.
        p.updated_at = *p.updated_at + std::chrono::seconds(1);
    });
}

Answer StorageCommandsTest::call(const std::string& command, Json args) {
    // A promise cannot be copied, so the callback holds it through a shared pointer and stays
    // copyable.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    auto responder = std::make_shared<Responder>([promise](bool ok, const Json& v) { promise->set_value({ok, v}); });
    // A false return throws at once; waiting on the future could otherwise block forever.
    if (!dispatch_command(app, registry, command, std::move(args), responder)) throw std::logic_error(command);
    // Gives up the test's own reference before waiting, so only those the dispatcher passed the
    // responder to keep it alive.
    responder.reset();
    return future.get();
}

Json StorageCommandsTest::ok(const std::string& command, Json args) {
    auto answer = call(command, std::move(args));
    // EXPECT records the failure and goes on, so after an error the caller receives the error text
    // as its value.
    EXPECT_TRUE(answer.ok) << command << ": " << answer.value.dump();
    return answer.value;
}

std::string StorageCommandsTest::err(const std::string& command, Json args) {
    auto answer = call(command, std::move(args));
    EXPECT_FALSE(answer.ok) << command << " succeeded: " << answer.value.dump();
    return answer.ok ? "" : answer.error();
}

void StorageCommandsTest::make_bucket(const std::string& bucket, bool versioned) {
    Json calls = Json::array({Json{{"call", "create_bucket"}, {"args", {{"Bucket", bucket}}}}});
    if (versioned)
        calls.push_back(Json{{"call", "put_bucket_versioning"},
                             {"args", {{"Bucket", bucket}, {"VersioningConfiguration", {{"Status", "Enabled"}}}}}});
    // ASSERT leaves only this function. The calling test runs on with the failure recorded.
    for (const auto& result : boto_many(calls)) ASSERT_FALSE(result.contains("error")) << result.dump();
}

Json StorageCommandsTest::boto(const std::string& call, const Json& args) {
    return boto3_call(moto.endpoint(), call, args);
}

Json StorageCommandsTest::boto_many(const Json& calls) { return boto3_calls(moto.endpoint(), calls); }

void StorageCommandsTest::put_objects(const std::string& bucket, const std::vector<std::string>& keys) {
    Json calls = Json::array();
    for (const auto& key : keys)
        calls.push_back(Json{{"call", "put_object"}, {"args", {{"Bucket", bucket}, {"Key", key}, {"Body", key}}}});
    for (const auto& result : boto_many(calls)) ASSERT_FALSE(result.contains("error")) << result.dump();
}

}  // namespace av::test
