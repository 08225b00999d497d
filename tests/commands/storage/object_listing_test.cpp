// list_objects and search_objects against moto_server, through the fault proxy where requests are
// counted or answers are scripted.
#include "log_capture.hpp"
#include "s3_fault_proxy.hpp"
#include "storage_fixture.hpp"

#include <algorithm>

namespace av::test {
namespace {

// Four digits with leading zeros make byte order agree with number order, so k0099 sorts before
// k0100, up to k9999. The buffer holds the longest int too: k, eleven characters and the
// terminator come to 13 of its 16 bytes.
std::string padded(int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "k%04d", i);
    return buf;
}

class ObjectListing : public StorageCommandsTest {
protected:
    // Members are initialised before this body runs, so proxy already has an endpoint. Profile p1
    // talks to the proxy, and that is what makes its requests countable and scriptable.
    ObjectListing() { add_profile("p1", proxy.endpoint()); }

    // Overwrites the bucket and the profile in its own copy of args, so a test cannot use it to
    // send another profile. It goes through ok and therefore suits only calls that must succeed;
    // tests that expect a refusal call err and fill in both fields themselves.
    Json list(Json args) {
        args["bucketName"] = "photos";
        args["expectedProfileId"] = "p1";
        return ok("list_objects", std::move(args));
    }
    // Counts version 2 listing requests since the fixture was built. The number never resets
    // within a test, so later checks are running totals.
    int list_requests() const { return proxy.count("GET", "list-type=2"); }

    // Forwards to moto, so moto must have its port before this member is initialised.
    S3FaultProxy proxy{moto.port()};
};

// Keeps the order of the page, which the sorting tests rely on. It serves list_objects and
// search_objects alike, since both answer with an objects array.
std::vector<std::string> keys_of(const Json& page) {
    std::vector<std::string> keys;
    for (const auto& o : page["objects"]) keys.push_back(o["key"]);
    return keys;
}

TEST_F(ObjectListing, SortedBySizeDescendingPagesFromOneScanAndExpiresOnRefresh) {
    make_bucket("photos");
    std::vector<std::string> keys, bodies;
    std::vector<std::pair<std::int64_t, std::string>> expected;
    // Sizes run from 0 to 100 and repeat every 101 keys, so each size is shared by many keys and
    // the order among equals gets tested. For example k0000 and k0101 are both empty, and k0101
    // must come first.
    for (int i = 0; i < 2500; ++i) {
        auto size = (i * 37) % 101;
        keys.push_back(padded(i));
        bodies.emplace_back(size, 'x');
        expected.emplace_back(size, padded(i));
    }
    // Left out of expected on purpose: it comes back as the common prefix sub/ and not as an
    // object.
    keys.push_back("sub/a");
    bodies.emplace_back("a");
    moto.put_objects("photos", keys, bodies);
    // Size descending; equal sizes with keys descending.
    std::sort(expected.begin(), expected.end(), std::greater<>());

    const Json sort{{"sortField", "size"}, {"sortDirection", "desc"}};
    auto first = list(sort);
    // A sorted first page needs the whole listing: 2,501 keys at 1,000 per S3 page take three
    // requests.
    EXPECT_EQ(list_requests(), 3);
    EXPECT_EQ(first["objects"].size(), 1000u);
    EXPECT_EQ(first["common_prefixes"], Json::array({"sub/"}));
    EXPECT_TRUE(first["is_truncated"]);

    std::vector<std::string> seen = keys_of(first);
    // A copy, because first must keep its own token for the expiry check further down.
    Json token = first["next_continuation_token"];
    int pages = 1;
    // A null token marks the last page. The 2,500 objects arrive as 1,000, 1,000 and 500.
    while (!token.is_null()) {
        auto args = sort;
        args["continuationToken"] = token;
        auto page = list(args);
        // Folders are reported with the first page only; repeating them would show sub/ once per
        // page.
        EXPECT_TRUE(page["common_prefixes"].empty());
        for (auto& k : keys_of(page)) seen.push_back(k);
        token = page["next_continuation_token"];
        ++pages;
    }
    EXPECT_EQ(pages, 3);
    EXPECT_EQ(list_requests(), 3) << "later pages come from the cached listing";
    ASSERT_EQ(seen.size(), expected.size());
    for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], expected[i].second) << i;

    auto args = sort;
    // This token was accepted in the loop above, so only the refresh can explain why it is refused
    // now.
    args["continuationToken"] = first["next_continuation_token"];
    ok("refresh_s3_client", Json::object());
    args["expectedProfileId"] = "p1";
    args["bucketName"] = "photos";
    EXPECT_EQ(err("list_objects", args),
              "Configuration error: This listing has expired. Refresh the folder to continue.");

    // A change through another command drops the listing: the next first page scans again.
    list(sort);
    // Three requests more than before, all from the new scan. The refused continuation therefore
    // sent no listing request of its own.
    EXPECT_EQ(list_requests(), 6);
    ok("delete_object", {{"bucketName", "photos"}, {"key", padded(0)}, {"expectedProfileId", "p1"}});
    // Takes a token from the newest scan, made after the delete. That scan still needs three
    // requests, as 2,500 keys remain, which brings the total to nine.
    args["continuationToken"] = list(sort)["next_continuation_token"];
    EXPECT_EQ(list_requests(), 9);
    // The token is fresh, so the refusal comes from bypassCache alone: a continuation cannot skip
    // the cached listing it depends on.
    args["bypassCache"] = true;
    EXPECT_EQ(err("list_objects", args),
              "Configuration error: This listing has expired. Refresh the folder to continue.");
}

TEST_F(ObjectListing, KeyOrderPagesMarkersAndSingleObjectFallback) {
    make_bucket("photos");
    moto.put_objects("photos", {"docs/a.txt", "docs/report.pdf", "top.txt"});
    // A key ending in a slash with an empty body is a folder marker.
    boto("put_object", {{"Bucket", "photos"}, {"Key", "docs/"}, {"Body", ""}});

    // S3 counts a common prefix as one entry towards maxKeys. All keys under docs/ collapse into
    // that one entry, so the page has no objects and is still truncated.
    auto root = list({{"maxKeys", 1}});
    EXPECT_EQ(keys_of(root), std::vector<std::string>{});
    EXPECT_EQ(root["common_prefixes"], Json::array({"docs/"}));
    EXPECT_TRUE(root["is_truncated"]);
    // Continues without maxKeys, so the rest of the root fits on this page.
    auto next = list({{"continuationToken", root["next_continuation_token"]}});
    EXPECT_EQ(keys_of(next), std::vector<std::string>{"top.txt"});

    // The zero-byte marker docs/ is left out of a folder view but listed flat.
    EXPECT_EQ(keys_of(list({{"prefix", "docs/"}})), (std::vector<std::string>{"docs/a.txt", "docs/report.pdf"}));
    // An empty delimiter turns grouping off and also keeps the marker in the result.
    EXPECT_EQ(keys_of(list({{"prefix", "docs/"}, {"delimiter", ""}})),
              (std::vector<std::string>{"docs/", "docs/a.txt", "docs/report.pdf"}));
    EXPECT_TRUE(keys_of(list({{"prefix", "docs/missing"}})).empty());
    // The five are the root page, its continuation, the folder view, the flat view and the missing
    // prefix.
    EXPECT_EQ(list_requests(), 5) << "key order sends one request per page";
    // Only docs/missing came back empty, so it alone caused a lookup of the prefix as an object.
    // That lookup finding nothing gives an empty page and no error.
    EXPECT_EQ(proxy.count("HEAD"), 1);

    // A listing that comes back empty for a prefix naming an object: that object alone.
    proxy.add_rule(
        {.method = "GET",
         .path_contains = "prefix=docs%2Freport.pdf",
         .fault = S3FaultProxy::reply(200, "<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>")});
    auto exact = list({{"prefix", "docs/report.pdf"}});
    EXPECT_EQ(keys_of(exact), std::vector<std::string>{"docs/report.pdf"});
    // The size comes from the object itself, as the scripted listing has no entries. 15 is also
    // the length of the key: 5 for docs/ and 10 for report.pdf.
    EXPECT_EQ(exact["objects"][0]["size"], 15);
    // A HEAD answer gives its date in HTTP form, ending in GMT, so the Z shows that it was
    // converted.
    EXPECT_TRUE(exact["objects"][0]["last_modified"].get<std::string>().ends_with("Z"));
}

TEST_F(ObjectListing, WrongRegionIsDiscoveredOnceAndRemembered) {
    boto("create_bucket", {{"Bucket", "photos"}, {"CreateBucketConfiguration", {{"LocationConstraint", "eu-west-1"}}}});
    moto.put_objects("photos", {"a"});
    // Sets no times and answers once; the repeated listing then reaches moto and succeeds.
    proxy.add_rule({.method = "GET",
                    .query_has = "list-type",
                    .fault = S3FaultProxy::reply(301, S3FaultProxy::error_xml("PermanentRedirect", "Use eu-west-1"))});
    // The page names the wrong region. The redirect leads to one location request, and the listing
    // is repeated with the region found there.
    auto page = list({{"bucketRegion", "us-west-2"}});
    EXPECT_EQ(keys_of(page), std::vector<std::string>{"a"});
    EXPECT_EQ(page["bucket_region"], "eu-west-1");
    EXPECT_EQ(proxy.count("GET", "location"), 1);
    auto profile = profiles->lookup_profile("p1");
    EXPECT_EQ(s3->cached_bucket_region(profile, "photos"), "eu-west-1");
    // The remembered region wins over the page's.
    EXPECT_EQ(list({{"bucketRegion", "ap-south-1"}})["bucket_region"], "eu-west-1");
}

TEST_F(ObjectListing, RegionThatCannotBeFoundReportsTheFirstFailure) {
    make_bucket("photos");
    proxy.add_rule({.method = "GET",
                    .query_has = "list-type",
                    .fault = S3FaultProxy::reply(301, S3FaultProxy::error_xml("PermanentRedirect", "elsewhere"))});
    // Makes the region lookup fail as well, so there is no region to repeat the listing with.
    proxy.add_rule({.method = "GET",
                    .query_has = "location",
                    .fault = S3FaultProxy::reply(403, S3FaultProxy::error_xml("AccessDenied", "no"))});
    LogCapture logs;
    const std::string redirected =
        "the service redirected the request (HTTP 301 PermanentRedirect); check the endpoint and the region";
    // The caller sees the redirect that started it all; the denied location request appears only
    // in the log.
    EXPECT_EQ(err("list_objects", {{"bucketName", "photos"}, {"expectedProfileId", "p1"}}), "S3 error: " + redirected);
    EXPECT_TRUE(
        logs.contains("[warning] [ambrel_data_lib::commands::objects] Initial list_objects failed: " + redirected));
    EXPECT_TRUE(
        logs.contains("[error] [ambrel_data_lib::commands::objects] Failed to detect bucket region: S3 error: "
                      "GetBucketLocation failed for 'photos': service error"));
    // A failed lookup must leave nothing remembered, or later calls would use a region nobody
    // confirmed.
    EXPECT_FALSE(s3->cached_bucket_region(profiles->lookup_profile("p1"), "photos"));
}

TEST_F(ObjectListing, ProfileGuardAndSortedListingLimits) {
    make_bucket("photos");
    // Profile IDs are compared with case: P1 is not p1.
    EXPECT_EQ(err("list_objects", {{"bucketName", "photos"}, {"expectedProfileId", "P1"}}),
              "Configuration error: The active profile changed. Copy or select the items again.");
    EXPECT_EQ(list_requests(), 0);

    // A service that says "truncated" without a token.
    proxy.add_rule(
        {.method = "GET",
         .query_has = "list-type",
         .times = -1,
         .fault = S3FaultProxy::reply(200, "<ListBucketResult><IsTruncated>true</IsTruncated></ListBucketResult>")});
    // Sorting by date needs every page first. Without a token the next page cannot be requested,
    // so the command fails instead of sorting part of the bucket.
    EXPECT_EQ(err("list_objects", {{"bucketName", "photos"}, {"sortField", "date"}, {"expectedProfileId", "p1"}}),
              "S3 error: S3 returned a truncated sorted listing without a continuation token");
}

// Builds one scripted page with keys numbered from first to first + count - 1. A truncated page
// always hands out the same token, so a rule can repeat it without end.
std::string listing_page_xml(int first, int count, bool truncated) {
    std::string xml = "<ListBucketResult>";
    for (int i = first; i < first + count; ++i)
        xml += "<Contents><Key>logs/Report-" + std::to_string(i) + ".TXT</Key><Size>3</Size></Contents>";
    xml += truncated ? "<IsTruncated>true</IsTruncated><NextContinuationToken>more</NextContinuationToken>"
                     : "<IsTruncated>false</IsTruncated>";
    return xml + "</ListBucketResult>";
}

TEST_F(ObjectListing, SearchFindsEveryCasing) {
    make_bucket("photos");
    moto.put_objects("photos", {"a/report.txt", "b/REPORT.csv", "c/RePoRt", "d/other"});
    boto("put_object", {{"Bucket", "photos"}, {"Key", "reports/"}, {"Body", ""}});  // a folder marker: never a match
    auto result = ok("search_objects", {{"bucketName", "photos"}, {"query", "Report"}, {"expectedProfileId", "p1"}});
    EXPECT_EQ(keys_of(result), (std::vector<std::string>{"a/report.txt", "b/REPORT.csv", "c/RePoRt"}));
    // Four objects and the marker: the marker counts as scanned although it is never a match.
    EXPECT_EQ(result["scanned_objects"], 5);
    EXPECT_FALSE(result["is_truncated"]);

    // An empty query matches every object under the prefix.
    auto under =
        ok("search_objects", {{"bucketName", "photos"}, {"prefix", "b/"}, {"query", ""}, {"expectedProfileId", "p1"}});
    EXPECT_EQ(keys_of(under), std::vector<std::string>{"b/REPORT.csv"});
}

TEST_F(ObjectListing, SearchStopsAtOneHundredPages) {
    make_bucket("photos");
    proxy.add_rule({.method = "GET",
                    .query_has = "list-type",
                    .times = -1,
                    .fault = S3FaultProxy::reply(200, listing_page_xml(0, 1000, true))});
    // No scripted key contains the query, so only the page limit can end the search: 100 pages of
    // 1,000 keys are 100,000 scanned. The truncated flag tells the caller that finding nothing is
    // not a final answer.
    auto result = ok("search_objects", {{"bucketName", "photos"}, {"query", "nothing"}, {"expectedProfileId", "p1"}});
    EXPECT_EQ(list_requests(), 100);
    EXPECT_EQ(result["scanned_objects"], 100000);
    EXPECT_TRUE(result["is_truncated"]);
    EXPECT_TRUE(result["objects"].empty());
}

TEST_F(ObjectListing, SearchFailureAfterSomePages) {
    make_bucket("photos");
    proxy.add_rule({.method = "GET",
                    .query_has = "list-type",
                    .times = 2,
                    .fault = S3FaultProxy::reply(200, listing_page_xml(0, 10, true))});
    // Takes over once the rule above has used up its two answers, so the third page is denied.
    proxy.add_rule({.method = "GET",
                    .query_has = "list-type",
                    .times = -1,
                    .fault = S3FaultProxy::reply(403, S3FaultProxy::error_xml("AccessDenied", "no"))});
    // The scripted keys end in .TXT and so contain the query when case is ignored. Those matches
    // are not returned: a failure part way gives an error that counts the pages read.
    EXPECT_EQ(err("search_objects", {{"bucketName", "photos"}, {"query", "x"}, {"expectedProfileId", "p1"}}),
              "S3 error: Search failed after reading 2 S3 pages: service error");
}

}  // namespace
}  // namespace av::test
