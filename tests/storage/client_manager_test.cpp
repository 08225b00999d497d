// The shared cache of clients and bucket regions, with moto behind a counting proxy.
#include "moto_server.hpp"
#include "s3_fault_proxy.hpp"
#include "s3client_fixture.hpp"

#include "storage/client.hpp"
#include "storage/storage_context.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

namespace av {
namespace {

using test::error_of;
using test::run;

// Checks when the client manager hands out a client it already has and when it makes a new one,
// and how bucket regions are looked up and remembered. The first two tests need no server: they
// compare handles and read error texts. The tests on BucketRegionsTest send their requests through
// a proxy in front of moto, which counts look-ups and can answer with refusals. A region found
// once is kept per profile version and bucket, and later calls take it from the cache to choose
// the client.
TEST(ClientManager, OneClientPerProfileVersionAndRegion) {
    S3ClientManager manager;
    Profile p = test::endpoint_profile("http://127.0.0.1:9");

    constexpr int kThreads = 16;
    std::vector<S3ClientHandle> got(kThreads);
    // The latch holds the threads back until all 16 have arrived, so that they ask an empty cache
    // at nearly the same moment. Without it the first thread could finish before the last one
    // starts, and a race would go unnoticed.
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            // Each thread writes its own slot of a vector that is already full size, so no lock is
            // needed; the slots are read after the joins.
            got[i] = manager.client_for_region(p, "eu-west-1");
        });
    for (auto& t : threads) t.join();
    for (const auto& c : got) EXPECT_EQ(c, got[0]);
    EXPECT_EQ(got[0]->region(), "eu-west-1");

    auto own = manager.client_for_profile(p);  // no stored region
    // With no region in the profile the client falls back to us-east-1, which makes it a different
    // client from the eu-west-1 one.
    EXPECT_EQ(own->region(), "us-east-1");
    EXPECT_NE(own, got[0]);
    EXPECT_TRUE(own->path_style());

    Profile edited = p;  // an edit changes updated_at, and with it the client key
    edited.updated_at = profile_time_now();
    edited.path_style = false;
    // Same region, but a new updated_at: the old client must not be returned, as it would still
    // use the path style from before the edit.
    auto after_edit = manager.client_for_region(edited, "eu-west-1");
    EXPECT_NE(after_edit, got[0]);
    EXPECT_FALSE(after_edit->path_style());

    manager.clear_s3_caches();
    EXPECT_EQ(got[0]->region(), "eu-west-1");  // a handle in use stays usable
    EXPECT_NE(manager.client_for_region(p, "eu-west-1"), got[0]);
}

TEST(ClientManager, ProfilesThatFailTheEndpointCheckGetNoClient) {
    S3ClientManager manager;
    // The endpoint has a path after the host, and only a service root is accepted.
    Profile bad = test::endpoint_profile("https://s3.test/not-a-root");
    EXPECT_EQ(error_of([&] { manager.client_for_profile(bad); }),
              "Configuration error: Profile \"test\" has an invalid endpoint \"https://s3.test/not-a-root\". Enter the "
              "service address, for example https://s3.example.com or https://s3.example.com:9000.");
    // Manual credentials are refused for their kind, with a message of their own instead of the
    // one about the endpoint.
    Profile manual = bad;
    manual.credential_type = ManualCredentials{"AK", "SK"};
    EXPECT_NE(error_of([&] { manager.client_for_profile(manual); }).find("uses AWS credentials from this computer"),
              std::string::npos);
}

// The members depend on their order: the proxy needs the port of moto, and the profile needs the
// address of the proxy. Each test gets its own proxy count and an empty manager, but the moto
// server is shared, which is why the tests make fresh bucket names.
class BucketRegionsTest : public ::testing::Test {
protected:
    test::MotoServer& moto = test::MotoServer::shared();
    test::S3FaultProxy proxy{moto.port()};
    S3ClientManager manager;
    Profile profile = test::endpoint_profile(proxy.endpoint(), "us-east-1");
};

TEST_F(BucketRegionsTest, ABucketOfAnotherRegionIsLookedUpOnceThenRemembered) {
    std::string bucket = test::fresh_bucket("regional");
    test::setup_buckets(moto.endpoint(),
                        Json::array({{{"do", "bucket"}, {"name", bucket}, {"region", "eu-west-1"}},
                                     {{"do", "put"}, {"bucket", bucket}, {"key", "k"}, {"text", "x"}}}));
    EXPECT_EQ(manager.cached_bucket_region(profile, bucket), std::nullopt);
    // The handle starts in us-east-1, the region of the profile. follow_region asks where the
    // bucket lives, moves the handle and its client to eu-west-1, and stores the answer in the
    // manager.
    BucketHandle handle(manager, profile, bucket, std::nullopt);
    EXPECT_TRUE(run(handle.follow_region("test")));
    EXPECT_EQ(handle.region(), "eu-west-1");
    EXPECT_EQ(handle.client().region(), "eu-west-1");

    for (int i = 0; i < 3; ++i) {
        // What every later command does: the remembered region first, then that region's client.
        auto region = manager.cached_bucket_region(profile, bucket);
        ASSERT_EQ(region, "eu-west-1");
        auto client = manager.client_for_region(profile, *region);
        EXPECT_EQ(client->region(), "eu-west-1");
        s3::ListObjectsV2Request request;
        request.bucket = bucket;
        EXPECT_EQ(run(client->list_objects_v2(request)).contents.size(), 1u);
    }
    // One look-up for the whole test: the three rounds above were served from the cache.
    EXPECT_EQ(proxy.count("GET", "location"), 1);
    // Remembered per profile version: an edited profile starts over.
    Profile edited = profile;
    edited.updated_at = profile_time_now();
    EXPECT_EQ(manager.cached_bucket_region(edited, bucket), std::nullopt);
}

TEST_F(BucketRegionsTest, LookUpAnswersAndFailures) {
    std::string plain = test::fresh_bucket("plain");
    test::setup_buckets(moto.endpoint(), Json::array({{{"do", "bucket"}, {"name", plain}}}));
    auto client = manager.client_for_profile(profile);
    // S3 reports a bucket in us-east-1 with an empty location constraint, which has to be read as
    // that region and not as unknown.
    EXPECT_EQ(run(lookup_bucket_region(*client, plain)), "us-east-1");  // no constraint
    EXPECT_EQ(error_of([&] { run(lookup_bucket_region(*client, "no-such-bucket-x")); }),
              "S3 error: GetBucketLocation failed for 'no-such-bucket-x': service error");

    // A failed look-up leaves the handle where it was and a remembered region alone.
    manager.remember_bucket_region(profile, plain, "eu-central-1");
    proxy.add_rule({.method = "GET",
                    .path_contains = "location",
                    .times = -1,
                    .fault = test::S3FaultProxy::reply(403, test::S3FaultProxy::error_xml("AccessDenied", "no"))});
    // The handle takes the remembered eu-central-1 over the us-east-1 of the profile, and stays
    // there when follow_region returns false.
    BucketHandle handle(manager, profile, plain, std::nullopt);
    EXPECT_FALSE(run(handle.follow_region("test")));
    EXPECT_EQ(handle.region(), "eu-central-1");
    EXPECT_EQ(manager.cached_bucket_region(profile, plain), "eu-central-1");
}

TEST_F(BucketRegionsTest, AllBucketsOfTheAccount) {
    std::string bucket = test::fresh_bucket("listed");
    test::setup_buckets(moto.endpoint(), Json::array({{{"do", "bucket"}, {"name", bucket}}}));
    auto buckets = run(list_all_buckets(*manager.client_for_profile(profile)));
    // Other tests create buckets on the same moto server, so the bucket is searched by name and
    // nothing is assumed about the length of the list.
    auto it = std::find_if(buckets.begin(), buckets.end(), [&](const auto& b) { return b.name == bucket; });
    ASSERT_NE(it, buckets.end());
    Json entry = to_json(*it);
    // The listing does not fill in region or object count, and both must appear as null in the
    // JSON.
    EXPECT_EQ(entry["region"], Json());
    EXPECT_EQ(entry["object_count"], Json());
    ASSERT_TRUE(entry["creation_date"].is_string());
    EXPECT_EQ(entry["creation_date"].get<std::string>().back(), 'Z');

    // Added after the first listing, so that one still reached moto and just the next is refused.
    proxy.add_rule({.method = "GET",
                    .fault = test::S3FaultProxy::reply(403, test::S3FaultProxy::error_xml("AccessDenied", "no"))});
    EXPECT_EQ(error_of([&] { run(list_all_buckets(*manager.client_for_profile(profile))); }),
              "S3 error: service error");
}

}  // namespace
}  // namespace av
