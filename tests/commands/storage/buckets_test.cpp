// Bucket listing, creation, deletion and policies against moto_server; the fault proxy stalls a
// request past the (shortened) time limit.
#include "s3_fault_proxy.hpp"
#include "storage_fixture.hpp"

namespace av::test {
namespace {

// Exercises the bucket commands with the requests of profile p1 passing through a proxy in front
// of moto_server. The tests can thus count what was sent, show that nothing was, or delay a chosen
// request. make_bucket and boto talk to the server directly, to prepare it or to look at the
// result. Through app, s3 and profiles a test also reaches behind the commands, to shorten the
// time limits or look into the region cache.
class Buckets : public StorageCommandsTest {
protected:
    // The proxy member is built before this body runs, so its endpoint is known when the profile
    // is added.
    Buckets() { add_profile("p1", proxy.endpoint()); }
    // Relies on moto from the base class, which is ready before the members of this class are
    // built.
    S3FaultProxy proxy{moto.port()};
};

TEST_F(Buckets, ListingAndRegions) {
    // No buckets means an empty array, not null.
    EXPECT_EQ(ok("list_buckets_with_regions", Json::object()), Json::array());
    make_bucket("alpha");
    make_bucket("beta");
    auto buckets = ok("list_buckets", Json::object());
    ASSERT_EQ(buckets.size(), 2u);
    EXPECT_EQ(buckets[0]["name"], "alpha");
    // The plain listing does not fill in regions, nor the counts and sizes checked below; the
    // region comes with list_buckets_with_regions.
    EXPECT_TRUE(buckets[0]["region"].is_null());
    EXPECT_TRUE(buckets[0]["creation_date"].get<std::string>().ends_with("Z"));
    for (const char* empty : {"object_count", "total_size", "total_size_formatted"})
        EXPECT_TRUE(buckets[1][empty].is_null());

    auto with_regions = ok("list_buckets_with_regions", Json::object());
    EXPECT_EQ(with_regions[1]["region"], "us-east-1");
    // Listing with regions also fills the cache, which is kept by profile and bucket.
    EXPECT_EQ(s3->cached_bucket_region(profiles->lookup_profile("p1"), "beta"), "us-east-1");
    // No bucket can have this name, yet a region is answered; with no location request counted
    // below, it can only be the one from the profile.
    EXPECT_EQ(ok("get_bucket_region", {{"bucketName", "No_Such..Bucket"}}), "us-east-1");
    EXPECT_EQ(proxy.count("GET", "location"), 0) << "regions come from the profile";

    // A refresh must empty the region cache as well, or old regions would outlive it.
    ok("refresh_s3_client", Json::object());
    EXPECT_FALSE(s3->cached_bucket_region(profiles->lookup_profile("p1"), "beta"));

    // From here no profile is active: the commands that need the server are refused, while a
    // refresh is still answered without an error.
    set_active("");
    EXPECT_EQ(err("list_buckets", Json::object()), "No active profile selected");
    EXPECT_EQ(err("get_bucket_region", {{"bucketName", "x"}}), "No active profile selected");
    EXPECT_EQ(ok("refresh_s3_client", Json::object()), Json());
}

TEST_F(Buckets, CreateAndDeleteFollowTheirRules) {
    // The first two requests are each wrong in two points and so show the order of the checks: the
    // blank region is reported before the wrong profile, and the wrong profile before the bad
    // name.
    EXPECT_EQ(err("create_bucket", {{"bucketName", "good-name"}, {"region", " \t"}, {"expectedProfileId", "other"}}),
              "Configuration error: Enter a region for the bucket.");
    EXPECT_EQ(
        err("create_bucket", {{"bucketName", "Bad_Name"}, {"region", "us-east-1"}, {"expectedProfileId", "other"}}),
        "Configuration error: The active profile changed. Reopen the bucket action.");
    // The characters and the length would pass; the name is refused because it has the form of an
    // IP address, which S3 does not allow for buckets.
    EXPECT_EQ(err("create_bucket", {{"bucketName", "10.0.0.1"}, {"region", "us-east-1"}, {"expectedProfileId", "p1"}}),
              "Configuration error: Use a bucket name with 3 to 63 lowercase letters, numbers, dots or hyphens. Start "
              "and end with a letter or number.");
    // The refusals above were decided without sending anything.
    EXPECT_EQ(proxy.requests().size(), 0u);

    ok("create_bucket", {{"bucketName", "fresh.bucket"}, {"region", "us-east-1"}, {"expectedProfileId", "p1"}});
    EXPECT_FALSE(boto("head_bucket", {{"Bucket", "fresh.bucket"}}).contains("error"));
    // A name the server already has (moto refuses it when the bucket lives in another region).
    boto("create_bucket",
         {{"Bucket", "taken.bucket"}, {"CreateBucketConfiguration", {{"LocationConstraint", "eu-west-1"}}}});
    auto taken =
        err("create_bucket", {{"bucketName", "taken.bucket"}, {"region", "us-east-1"}, {"expectedProfileId", "p1"}});
    EXPECT_TRUE(taken.starts_with("S3 error: Could not create bucket: The server refused the request: ")) << taken;
    EXPECT_NE(taken.find("you already own it"), std::string::npos) << taken;
    EXPECT_EQ(taken.find("BucketAlreadyOwnedByYou"), std::string::npos) << "the code is for the debug log";

    moto.put_objects("fresh.bucket", {"left"});
    // One differs in a capital letter and the other in a trailing blank, so the confirmation is
    // compared exactly, without trimming.
    for (const char* confirmation : {"Fresh.bucket", "fresh.bucket "})
        EXPECT_EQ(err("delete_bucket",
                      {{"bucketName", "fresh.bucket"}, {"confirmation", confirmation}, {"expectedProfileId", "p1"}}),
                  "Configuration error: Type the bucket name exactly to confirm deletion.");
    // The confirmation is right this time; it is the server that refuses, because the object
    // "left" is still in the bucket.
    EXPECT_TRUE(err("delete_bucket",
                    {{"bucketName", "fresh.bucket"}, {"confirmation", "fresh.bucket"}, {"expectedProfileId", "p1"}})
                    .starts_with("S3 error: Could not delete bucket. It must be empty, including object versions and "
                                 "delete markers: The server refused the request: "));
    boto("delete_object", {{"Bucket", "fresh.bucket"}, {"Key", "left"}});
    ok("delete_bucket",
       {{"bucketName", "fresh.bucket"}, {"confirmation", "fresh.bucket"}, {"expectedProfileId", "p1"}});
    EXPECT_EQ(boto("head_bucket", {{"Bucket", "fresh.bucket"}})["status"], 404);
}

TEST_F(Buckets, StalledRequestEndsAtTheTimeLimit) {
    // Replaces the limit for bucket requests with 300 ms. The proxy waits 1500 ms, five times as
    // long, so the limit is reached first even on a slow machine.
    app.manage(
        std::make_shared<StorageTimeLimits>(StorageTimeLimits{.bucket_request = std::chrono::milliseconds(300)}));
    // No path is named, so the rule catches the PUT that creates the bucket, whatever its name.
    proxy.add_rule({.method = "PUT", .fault = S3FaultProxy::delay(std::chrono::milliseconds(1500))});
    EXPECT_EQ(
        err("create_bucket", {{"bucketName", "slow-bucket"}, {"region", "us-east-1"}, {"expectedProfileId", "p1"}}),
        "S3 error: Could not create bucket timed out. Check the connection and refresh before retrying.");
    make_bucket("policies");
    proxy.add_rule(
        {.method = "GET", .query_has = "policy", .fault = S3FaultProxy::delay(std::chrono::milliseconds(1500))});
    // A read that timed out can simply be repeated. The message for the creation asks for a
    // refresh first, since the bucket may have been made all the same.
    EXPECT_EQ(err("get_bucket_policy", {{"bucketName", "policies"}, {"expectedProfileId", "p1"}}),
              "S3 error: Reading bucket policy timed out.");
}

// Has line breaks, and keys that are not in alphabetical order, so its text differs from the saved
// form although it means the same.
const char* const kPolicy = R"({
  "Version": "2012-10-17",
  "Statement": [{"Sid": "read", "Effect": "Allow", "Principal": "*", "Action": "s3:GetObject",
                 "Resource": "arn:aws:s3:::policies/*"}]
})";

TEST_F(Buckets, PolicyEditorSavesCompactAndRefusesStaleCopies) {
    make_bucket("policies");
    Json base{{"bucketName", "policies"}, {"expectedProfileId", "p1"}};
    // A bucket without a policy answers null and not the server's NoSuchBucketPolicy error.
    EXPECT_EQ(ok("get_bucket_policy", base), Json());

    auto with_stale = base;
    with_stale["policy"] = kPolicy;
    // Claims that the editor was opened on an empty object, while the bucket has no policy at all;
    // the two do not match, so nothing may be saved.
    with_stale["expectedPolicy"] = "{}";
    const char* const changed =
        "Configuration error: The bucket policy changed since it was opened. Reload it before saving.";
    EXPECT_EQ(err("put_bucket_policy", with_stale), changed);

    // Leaving out expectedPolicy says that there was no policy when the editor was opened. That
    // holds for this save, but not when the same request is repeated below.
    auto save = base;
    save["policy"] = kPolicy;
    ok("put_bucket_policy", save);
    // The saved text has no blanks between its parts, and the keys of each object stand in
    // alphabetical order.
    const std::string compact =
        R"({"Statement":[{"Action":"s3:GetObject","Effect":"Allow","Principal":"*","Resource":"arn:aws:s3:::policies/*","Sid":"read"}],"Version":"2012-10-17"})";
    EXPECT_EQ(boto("get_bucket_policy", {{"Bucket", "policies"}})["Policy"], compact);
    EXPECT_EQ(ok("get_bucket_policy", base), compact);

    // Opened before the save: refused. The same policy in another layout: accepted.
    EXPECT_EQ(err("put_bucket_policy", save), changed);
    auto reordered = base;
    // The server holds the compact text, so this can match only if both are compared as JSON and
    // not as strings.
    reordered["expectedPolicy"] = kPolicy;
    EXPECT_EQ(ok("put_bucket_policy", reordered), Json());  // no policy: removal
    EXPECT_EQ(boto("get_bucket_policy", {{"Bucket", "policies"}})["error"], "NoSuchBucketPolicy");

    auto bad = base;
    // Empty text does not mean removal, as leaving the policy out does; it is refused because it
    // cannot be parsed.
    bad["policy"] = "";
    EXPECT_TRUE(err("put_bucket_policy", bad).starts_with("Configuration error: Invalid policy JSON: "));
    // This parses, so it gets past the first check and is refused for being an array.
    bad["policy"] = "[]";
    EXPECT_EQ(err("put_bucket_policy", bad), "Configuration error: A bucket policy must be a JSON object.");
}

}  // namespace
}  // namespace av::test
