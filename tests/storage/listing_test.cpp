// Folder listings against moto, checked against boto3, and against a scripted server for the
// answers no real server gives on demand (limits, broken paging, slowness).
#include "http_test_server.hpp"
#include "moto_server.hpp"
#include "s3_fault_proxy.hpp"
#include "s3_test_client.hpp"
#include "s3client_fixture.hpp"

#include "storage/listing.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace av {
namespace {

using test::error_of;
using test::run;

// Reads folder listings page by page and checks both the keys collected and the limits that end a
// listing. The first two tests fill a bucket in moto and compare with what the boto3 paginator
// returns for it. The ScriptedListing tests replace moto with a small server that makes up XML
// pages, to reach the object and page limits, bad continuation tokens, a refusal and a stalled
// answer. A listing that cannot be completed must end in an error and not in a partial result.
std::vector<std::string> key_names(const std::string& prefix, int count) {
    std::vector<std::string> keys;
    for (int i = 0; i < count; ++i) {
        char name[32];
        // The zero padding makes text order equal to number order: 7 becomes "00007" and sorts
        // before "00010".
        std::snprintf(name, sizeof name, "%05d", i);
        keys.push_back(prefix + name);
    }
    return keys;
}

TEST(FolderListing, CollectsEveryPageLikeBoto3) {
    auto& moto = test::MotoServer::shared();
    std::string bucket = test::fresh_bucket("listing");
    // The folder ends up with 2102 keys: these 2100, the marker and the deeper one. At 1,000 a
    // page that takes three requests, the last holding 102.
    auto keys = key_names("photos/", 2100);
    keys.push_back("photos/");  // the folder marker
    keys.push_back("photos/deep/x");
    keys.push_back("photosynthesis");  // shares the text, not the folder
    keys.push_back("other/y");
    test::setup_buckets(moto.endpoint(), Json::array({{{"do", "bucket"}, {"name", bucket}}}));
    moto.put_objects(bucket, keys, std::vector<std::string>(keys.size()));

    test::TestS3Client client(moto.endpoint());
    auto objects = run(list_folder_objects(*client, bucket, "photos/"));
    Json pages = test::setup_buckets(moto.endpoint(),
                                     Json::array({{{"do", "pages"}, {"bucket", bucket}, {"prefix", "photos/"}}}))[0];
    // The pages of boto3 are joined into one list, as the function under test returns a single
    // list; comparing them checks the order too.
    std::vector<std::string> expected;
    for (const auto& page : pages)
        for (const auto& k : page["keys"]) expected.push_back(k);
    std::vector<std::string> listed;
    for (const auto& o : objects) listed.push_back(o.key);
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(listed.size(), 2102u);
    // The marker is the shortest key with this prefix, so it sorts first; it must be returned and
    // not skipped.
    EXPECT_EQ(listed.front(), "photos/");

    std::string empty = test::fresh_bucket("empty");
    test::setup_buckets(moto.endpoint(), Json::array({{{"do", "bucket"}, {"name", empty}}}));
    test::S3FaultProxy proxy(moto.port());
    test::TestS3Client counted(proxy.endpoint());
    EXPECT_TRUE(run(list_folder_with_timeout(*counted, empty, "")).empty());
    // Even an empty folder costs one request, and a page that is not truncated must not lead to a
    // second one.
    EXPECT_EQ(proxy.count("GET", "list-type=2"), 1);
}

// Pages with a delimiter, as the storage browser reads a folder: our client page by page against
// boto3's paginator on the same bucket.
TEST(FolderListing, DelimitedPagesMatchBoto3) {
    auto& moto = test::MotoServer::shared();
    std::string bucket = test::fresh_bucket("delimited");
    // With the delimiter the folder shows 272 entries: 230 files, 40 subfolders, the file with
    // special characters and the accented folder. At 50 a page that makes six pages, so files and
    // prefixes are both split across page borders.
    std::vector<std::string> keys = key_names("docs/", 230);
    for (const auto& sub : key_names("docs/sub", 40)) keys.push_back(sub + "/file");
    keys.push_back("docs/a b+c%d.txt");
    keys.push_back("docs/\xc3\xa9t\xc3\xa9/x");
    test::setup_buckets(moto.endpoint(), Json::array({{{"do", "bucket"}, {"name", bucket}}}));
    moto.put_objects(bucket, keys, std::vector<std::string>(keys.size()));
    Json expected = test::setup_buckets(
        moto.endpoint(),
        Json::array(
            {{{"do", "pages"}, {"bucket", bucket}, {"prefix", "docs/"}, {"delimiter", "/"}, {"page_size", 50}}}))[0];

    test::TestS3Client client(moto.endpoint());
    Json pages = Json::array();
    std::optional<std::string> token;
    do {
        s3::ListObjectsV2Request request;
        request.bucket = bucket;
        request.prefix = "docs/";
        request.delimiter = "/";
        request.max_keys = 50;
        request.continuation_token = token;
        auto page = run(client->list_objects_v2(request));
        Json p = {{"keys", Json::array()}, {"prefixes", page.common_prefixes}};
        for (const auto& o : page.contents) p["keys"].push_back(o.key);
        pages.push_back(p);
        // The token is taken over only while the page says it is truncated; clearing it is what
        // ends the loop.
        token = page.is_truncated ? page.next_continuation_token : std::nullopt;
    } while (token);
    EXPECT_GT(pages.size(), 5u);
    // Compared page by page, so a key that lands on the wrong page counts as a difference even if
    // the joined lists would agree.
    EXPECT_EQ(pages, expected);
}

// A scripted server: each request answers the page its continuation token names.
class ScriptedListing : public ::testing::Test {
protected:
    test::HttpTestServer server;
    test::TestS3Client client{server.base_url()};

    // page(n) gives the XML body of the n-th request (from 0).
    void serve(std::function<std::string(int)> page) {
        // The counter sits behind a shared pointer because the lambda cannot change its own
        // captures, and copies of the handler must go on with the same count. Pages are dealt out
        // in order of arrival.
        server.on_any([page, n = std::make_shared<int>(0)](const test::RecordedRequest&) {
            return test::HttpReply::text(200, page((*n)++));
        });
    }
    // Builds one page whose keys are numbered from "first": xml(2, 4, true, "t") holds k4 and k5.
    // An empty "next" leaves the token out altogether, so a page can claim to be truncated without
    // saying how to go on.
    static std::string xml(int keys, int first, bool truncated, const std::string& next) {
        std::string body =
            "<ListBucketResult><IsTruncated>" + std::string(truncated ? "true" : "false") + "</IsTruncated>";
        for (int i = 0; i < keys; ++i)
            body += "<Contents><Key>k" + std::to_string(first + i) + "</Key><Size>1</Size></Contents>";
        if (!next.empty()) body += "<NextContinuationToken>" + next + "</NextContinuationToken>";
        return body + "</ListBucketResult>";
    }
};

TEST_F(ScriptedListing, ObjectLimitCountsEveryPageIncludingTheLast) {
    // Requests 0 to 98 say there is more and request 99 does not: 100 pages of 1,000 keys, exactly
    // at the limit and still accepted. The last page also carries a token, which must be ignored.
    serve([](int n) { return xml(1000, n * 1000, n < 99, "t" + std::to_string(n)); });
    EXPECT_EQ(run(list_folder_objects(*client, "b", "")).size(), 100'000u);  // exactly 100 pages

    test::HttpTestServer over;
    test::TestS3Client over_client(over.base_url());
    over.on_any([n = std::make_shared<int>(0)](const test::RecordedRequest&) {
        int i = (*n)++;
        return test::HttpReply::text(200, xml(i == 99 ? 1001 : 1000, i * 1000, i < 99, "t" + std::to_string(i)));
    });
    // A last page holding more than the 1,000 asked is refused before it could be counted.
    EXPECT_EQ(error_of([&] { run(list_folder_objects(*over_client, "b", "")); }),
              "S3 error: response error: the answer holds 1001 entries where at most 1000 were asked");
}

TEST_F(ScriptedListing, AHundredAndFirstRequestIsNeverSent) {
    // Each page has one key and promises another, so the page limit is reached long before the
    // number of objects matters.
    serve([](int n) { return xml(1, n, true, "t" + std::to_string(n)); });
    EXPECT_EQ(error_of([&] { run(list_folder_objects(*client, "b", "p/")); }),
              "Configuration error: Folder exceeds 100 listing pages. Select a smaller prefix.");
    EXPECT_EQ(server.requests().size(), 100u);
    // The second request must carry the token from the first answer; otherwise a client asking for
    // the first page 100 times would pass as well.
    EXPECT_NE(server.requests()[1].target.find("continuation-token=t0"), std::string::npos);
}

TEST_F(ScriptedListing, BrokenPagingIsRefused) {
    // The tokens run first, second, first. The repeat is not next to the original, so comparing
    // with just the previous token would miss it and the listing would go round in a circle.
    serve([](int n) { return xml(2, n * 2, true, n == 0 ? "first" : n == 1 ? "second" : "first"); });
    EXPECT_EQ(error_of([&] { run(list_folder_objects(*client, "b", "")); }),
              "S3 error: Incomplete listing: repeated continuation token");

    test::HttpTestServer missing;
    test::TestS3Client missing_client(missing.base_url());
    // Truncated, yet without a token: the two keys received must not be passed off as the whole
    // folder.
    missing.on_any([](const test::RecordedRequest&) { return test::HttpReply::text(200, xml(2, 0, true, "")); });
    EXPECT_EQ(error_of([&] { run(list_folder_objects(*missing_client, "b", "")); }),
              "S3 error: Incomplete listing: missing continuation token");

    test::HttpTestServer refusing;
    test::TestS3Client refusing_client(refusing.base_url());
    refusing.on_any([](const test::RecordedRequest&) {
        return test::HttpReply::text(403, "<Error><Code>AccessDenied</Code><Message>no</Message></Error>");
    });
    // A refusal by the service keeps its own error and is not reported as an incomplete listing.
    EXPECT_EQ(error_of([&] { run(list_folder_objects(*refusing_client, "b", "")); }), "S3 error: service error");
}

TEST_F(ScriptedListing, TheWholeListingHasATimeLimit) {
    server.on_any([](const test::RecordedRequest&) {
        auto reply = test::HttpReply::text(200, xml(1, 0, false, ""));
        // The server holds back its reply until the client hangs up, so the 300 ms limit is the
        // one thing that can end this call.
        reply.delay_head = test::kUntilClientLeaves;
        return reply;
    });
    EXPECT_EQ(error_of([&] { run(list_folder_with_timeout(*client, "b", "", std::chrono::milliseconds(300))); }),
              "S3 error: Folder listing timed out; nothing was queued or changed.");
    // The request in flight was stopped, not left running.
    EXPECT_TRUE(server.wait_until([](const auto& requests) { return !requests.empty() && requests[0].client_left; }));
}

}  // namespace
}  // namespace av
