// The profile form's connection test through the command driver: moto, a closed port and the
// refusals a real service gives (put in place by the fault proxy).
#include "avcall_runner.hpp"
#include "moto_server.hpp"
#include "s3_fault_proxy.hpp"
#include "s3_test_client.hpp"
#include "s3client_fixture.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

namespace av {
namespace {

// Runs the test_connection command on profiles as the form would send them and compares the JSON
// it answers. typed_profile builds the input, and ConnectionTest runs the command and unwraps its
// answer. A connection that fails is still an "ok" answer, with success false and a message for
// the user; "err" appears when the arguments themselves cannot be read. Depending on the test, the
// endpoint is moto, a port nobody listens on, or a proxy that gives a prepared refusal.
Json typed_profile(const std::string& endpoint, const Json& extra = Json::object()) {
    Json p = {{"name", "form"},
              {"credential_type",
               {{"type", "CustomEndpoint"},
                {"endpoint_url", endpoint},
                {"access_key_id", "testing"},
                {"secret_access_key", "testing"}}},
              {"is_default", false}};
    // Extra fields are set at the top level and replace what is there, so passing
    // "credential_type" would swap the whole object and not merge into it.
    for (const auto& [k, v] : extra.items()) p[k] = v;
    return p;
}

class ConnectionTest : public ::testing::Test {
protected:
    // Runs the command in the test's own storage folder and returns the "ok" part. The D-Bus
    // address points to a socket that does not exist, so the result cannot depend on the desktop
    // session of the machine. An answer without "ok" fails the test and yields null.
    Json test_connection(const Json& profile) {
        Json answer = test::avcall_one(storage.path(), "test_connection", {{"profile", profile}},
                                       {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/av-no-bus"}});
        EXPECT_TRUE(answer.contains("ok")) << answer.dump();
        return answer.value("ok", Json());
    }
    test::MotoServer& moto = test::MotoServer::shared();
    test::TempDir storage;
};

TEST_F(ConnectionTest, ListsTheBucketsOfTheAccount) {
    test::setup_buckets(moto.endpoint(), Json::array({{{"do", "bucket"}, {"name", test::fresh_bucket("counted")}}}));
    test::TestS3Client client(moto.endpoint());
    // The moto server is shared with other tests, so the expected number is counted after the
    // bucket was made and not fixed in the test.
    std::uint64_t buckets = test::run(client->list_buckets()).size();
    Json result = test_connection(typed_profile(moto.endpoint(), {{"region", "eu-west-1"}}));
    EXPECT_EQ(result, Json({{"success", true},
                            {"message", "Connected successfully! Found " + std::to_string(buckets) + " bucket(s)"},
                            {"region", "eu-west-1"},
                            {"bucket_count", buckets}}));
    // A profile without a region reports the default one.
    EXPECT_EQ(test_connection(typed_profile(moto.endpoint()))["region"], "us-east-1");
}

TEST_F(ConnectionTest, AnEndpointThatDoesNotAnswer) {
    // The port was free a moment ago and nothing is started on it, so the connection should be
    // refused at once.
    std::uint16_t closed = test::free_loopback_port();
    EXPECT_EQ(
        test_connection(typed_profile("http://127.0.0.1:" + std::to_string(closed))),
        Json({{"success", false},
              {"message",
               "Connection failed: Could not reach the endpoint. Please verify the endpoint URL is correct (e.g., "
               "https://s3.eu-central-1.wasabisys.com) and that your network can reach it."},
              {"region", nullptr},
              {"bucket_count", nullptr}}));
}

TEST_F(ConnectionTest, ServiceRefusals) {
    struct Case {
        int status;
        std::string body;
        bool success;
        std::string message;
    };
    // All three answers have status 403, so the body decides. AccessDenied means the service
    // recognised the keys and counts as success; InvalidAccessKeyId does not. An empty body has
    // neither code nor message, and "Unknown" and "No message" take their places.
    const std::vector<Case> cases = {
        {403, test::S3FaultProxy::error_xml("AccessDenied", "Access Denied"), true,
         "Connected! (Note: You are authenticated, but lack permission to list all buckets. You may need to enter "
         "bucket "
         "names manually or use a direct link.)"},
        {403, test::S3FaultProxy::error_xml("InvalidAccessKeyId", "The key does not exist."), false,
         "Connection failed: InvalidAccessKeyId: The key does not exist."},
        {403, "", false, "Connection failed: Unknown: No message"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // A new proxy for each case, since a rule left from the case before would still match the
        // same GET.
        test::S3FaultProxy proxy(moto.port());
        proxy.add_rule({.method = "GET", .times = -1, .fault = test::S3FaultProxy::reply(c.status, c.body)});
        Json result = test_connection(typed_profile(proxy.endpoint()));
        EXPECT_EQ(result["success"], c.success);
        EXPECT_EQ(result["message"], c.message);
        // Success without permission to list reports 0 buckets, while a failure reports null.
        EXPECT_EQ(result["bucket_count"], c.success ? Json(0) : Json());
    }
}

TEST_F(ConnectionTest, ProfilesRefusedBeforeAnyRequest) {
    Json manual = typed_profile("unused");
    manual["name"] = "Laptop";
    // Replaces the whole credential object, so the "unused" endpoint is gone and the refusal rests
    // on the credential type alone.
    manual["credential_type"] = {{"type", "Manual"}, {"access_key_id", "AK"}, {"secret_access_key", "SK"}};
    EXPECT_EQ(
        test_connection(manual),
        Json({{"success", false},
              {"message",
               "Configuration error: Profile \"Laptop\" uses AWS credentials from this computer, which this app "
               "does not support. Edit the profile to enter an access key and the storage endpoint, or delete it."},
              {"region", nullptr},
              {"bucket_count", nullptr}}));
    EXPECT_EQ(
        test_connection(typed_profile("https://s3.test/path"))["message"],
        "Configuration error: Profile \"form\" has an invalid endpoint \"https://s3.test/path\". Enter the service "
        "address, for example https://s3.example.com or https://s3.example.com:9000.");
    // A missing field stops the command while it reads its arguments. The answer then has "err"
    // and no "ok", so this call goes round the helper, which would count that as a failure.
    Json missing = typed_profile(moto.endpoint());
    missing.erase("name");
    Json answer = test::avcall_one(storage.path(), "test_connection", {{"profile", missing}});
    EXPECT_EQ(answer["err"], "invalid args `profile` for command `test_connection`: missing field `name`");
}

}  // namespace
}  // namespace av
