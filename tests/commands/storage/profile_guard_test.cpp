// Every storage command that carries expectedProfileId refuses a request made for a profile that
// is no longer the active one, before it sends anything or queues anything.
#include "s3_fault_proxy.hpp"
#include "storage_fixture.hpp"

namespace av::test {
namespace {

// The wording differs by kind of command: object commands ask the user to select again, bucket
// commands to reopen the action.
const char* const kGuard = "Configuration error: The active profile changed. Copy or select the items again.";
const char* const kBucketGuard = "Configuration error: The active profile changed. Reopen the bucket action.";

// One row of the table: a command, its arguments and the exact refusal expected. The test adds the
// profile ID itself, so each row can be tried with several stale values.
struct GuardedCall {
    const char* command;
    Json args;  // without expectedProfileId
    const char* refusal;
};

// A command that takes expectedProfileId is covered only if it has a row here. list_objects has
// two, because key order and sorted listings fetch their pages differently.
std::vector<GuardedCall> guarded_calls() {
    const Json object{{"bucketName", "b"}, {"key", "k"}};
    // Works on a copy, so object stays the same for every row; a field in extra replaces one of
    // the same name.
    auto with = [&](Json extra) {
        Json args = object;
        args.update(extra);
        return args;
    };
    // The source profile differs from the active one, as it may in a copy between profiles. The
    // guard looks at expectedProfileId and not at this field.
    const Json item{
        {"profileId", "other"}, {"bucket", "b"}, {"region", "us-east-1"}, {"key", "k"}, {"isFolder", false}};
    // A brace list made up only of pairs that start with a string becomes a JSON object, and other
    // lists become arrays. So {{"bucketName", "b"}} is an object and {"k"} is an array with one
    // key.
    return {
        {"list_objects", {{"bucketName", "b"}}, kGuard},
        {"list_objects", {{"bucketName", "b"}, {"sortField", "size"}}, kGuard},
        {"search_objects", {{"bucketName", "b"}, {"query", "x"}}, kGuard},
        {"get_object_content", object, kGuard},
        {"put_object_content", with({{"content", "x"}, {"expectedEtag", "\"e\""}}), kGuard},
        {"get_object_metadata", object, kGuard},
        {"get_object_permissions", with({{"isFolder", false}}), kGuard},
        {"set_object_permissions", with({{"isFolder", true}, {"cannedAcl", "private"}}), kGuard},
        {"set_object_content_type", with({{"contentType", "text/plain"}}), kGuard},
        {"copy_object",
         {{"sourceBucket", "b"}, {"sourceKey", "k"}, {"destinationBucket", "b"}, {"destinationKey", "k2"}},
         kGuard},
        {"move_object",
         {{"sourceBucket", "b"}, {"sourceKey", "f/"}, {"destinationBucket", "c"}, {"destinationKey", "f/"}},
         kGuard},
        {"get_object", with({{"localPath", "/tmp/never-written"}}), kGuard},
        {"put_object", with({{"localPath", "/etc/hostname"}}), kGuard},
        {"delete_object", object, kGuard},
        {"delete_objects", {{"bucketName", "b"}, {"keys", {"k"}}}, kGuard},
        {"get_presigned_url", with({{"expiresIn", 60}}), kGuard},
        {"get_public_urls", {{"bucket", "b"}, {"keys", {"k"}}}, kGuard},
        {"check_public_url", {{"bucket", "b"}, {"key", "k"}}, kGuard},
        {"list_object_versions", {{"bucket", "b"}, {"region", "us-east-1"}, {"key", "k"}}, kGuard},
        {"restore_object_version",
         {{"bucket", "b"},
          {"region", "us-east-1"},
          {"key", "k"},
          {"versionId", "v1"},
          {"expectedCurrentVersion", "v2"},
          {"confirmed", true}},
         kGuard},
        {"copy_between_profiles",
         {{"items", {item}}, {"destinationBucket", "b"}, {"destinationRegion", "us-east-1"}, {"destinationPrefix", ""}},
         kGuard},
        {"create_bucket", {{"bucketName", "fresh"}, {"region", "us-east-1"}}, kBucketGuard},
        {"delete_bucket", {{"bucketName", "b"}, {"confirmation", "b"}}, kBucketGuard},
        {"get_bucket_policy", {{"bucketName", "b"}}, kBucketGuard},
        {"put_bucket_policy", {{"bucketName", "b"}, {"policy", "{}"}}, kBucketGuard},
    };
}

class ProfileGuard : public StorageCommandsTest {
protected:
    // All three profiles share one proxy, so a request sent under any of them would be counted.
    ProfileGuard() {
        add_profile("p1", proxy.endpoint());
        add_profile("p2", proxy.endpoint());
        add_profile("other", proxy.endpoint());
    }
    S3FaultProxy proxy{moto.port()};
};

TEST_F(ProfileGuard, RequestsForAProfileNoLongerActiveAreRefusedBeforeAnything) {
    set_active("p2");  // the page still believes p1 is active
    for (const auto& guarded : guarded_calls()) {
        // An older ID, the active ID in other case, the active ID with a trailing space, and an
        // empty one. The comparison must be exact, and an empty ID does not mean "whichever is
        // active". With 25 rows this makes 100 calls.
        for (const char* stale : {"p1", "P2", "p2 ", ""}) {
            // Each try starts from a fresh copy of the row.
            auto args = guarded.args;
            args["expectedProfileId"] = stale;
            EXPECT_EQ(err(guarded.command, args), guarded.refusal) << guarded.command << " with " << stale;
        }
    }
    // Checked after all the calls, so one request from any of them fails the test.
    EXPECT_EQ(proxy.requests().size(), 0u) << "nothing reached the server";
    EXPECT_TRUE(transfers->snapshot_transfers().empty()) << "nothing was queued";
    // The get_object row names this path, so a download that had started could have created it.
    EXPECT_FALSE(std::filesystem::exists("/tmp/never-written"));
}

TEST_F(ProfileGuard, TheRequestMadeAfterTheSwitchProceeds) {
    make_bucket("guarded");
    set_active("p2");
    // Refused first, so the next call also shows that a refusal does not block the current
    // profile.
    EXPECT_EQ(err("list_objects", {{"bucketName", "guarded"}, {"expectedProfileId", "p1"}}), kGuard);
    // An empty bucket gives an empty array, not null or a missing field.
    EXPECT_EQ(ok("list_objects", {{"bucketName", "guarded"}, {"expectedProfileId", "p2"}})["objects"], Json::array());
}

}  // namespace
}  // namespace av::test
