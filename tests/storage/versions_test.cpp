// Version history and restore checks against a versioned moto bucket; answers moto never gives
// come from the fault proxy.
#include "moto_server.hpp"
#include "s3_fault_proxy.hpp"
#include "s3_test_client.hpp"
#include "s3client_fixture.hpp"

#include "storage/versions.hpp"

#include <gtest/gtest.h>

namespace av {
namespace {

using test::error_of;
using test::run;

// The member client talks to moto directly. Tests that need answers moto would not give build
// their own proxy and client and reuse this bucket's name.
class VersionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        bucket = test::fresh_bucket("versions");
        // "a" gets three versions and a delete marker; "a1" (a longer key with "a" as prefix) one.
        Json answers = test::setup_buckets(moto.endpoint(),
                                           Json::array({
                                               {{"do", "bucket"}, {"name", bucket}, {"versioned", true}},
                                               {{"do", "put"}, {"bucket", bucket}, {"key", "a"}, {"text", "one"}},
                                               {{"do", "put"}, {"bucket", bucket}, {"key", "a1"}, {"text", "other"}},
                                               {{"do", "put"}, {"bucket", bucket}, {"key", "a"}, {"text", "two"}},
                                               {{"do", "put"}, {"bucket", bucket}, {"key", "a"}, {"text", "three"}},
                                               {{"do", "delete"}, {"bucket", bucket}, {"key", "a"}},
                                           }));
        // The answers follow the steps by index: 0 is the bucket, 1, 3 and 4 are "one", "two" and
        // "three" under key a, 2 is the put of a1 and 5 is the delete. A step added in between
        // shifts these numbers.
        for (int i : {1, 3, 4}) data_versions.push_back(answers[i]["version_id"]);
        marker = answers[5]["version_id"];
    }

    test::MotoServer& moto = test::MotoServer::shared();
    test::TestS3Client client{moto.endpoint()};
    std::string bucket;
    std::vector<std::string> data_versions;  // oldest first
    std::string marker;
};

TEST_F(VersionsTest, HistoryOfOneExactKeyPageByPage) {
    std::vector<ObjectVersion> all;
    std::optional<Cursor> cursor;
    std::vector<std::size_t> page_sizes;
    do {
        // Two entries per page split the four entries of "a" evenly: the delete marker and
        // "three", then "two" and "one".
        auto page = run(list_versions_page(*client, bucket, "a", cursor, 2));
        all.insert(all.end(), page.versions.begin(), page.versions.end());
        cursor = page.next;
        if (cursor) {
            EXPECT_EQ(cursor->key_marker, "a");
        }
        // The count also bounds the loop: a cursor that never ends stops after ten pages and fails
        // the size check instead of hanging the test.
        page_sizes.push_back(page.versions.size());
    } while (cursor && page_sizes.size() < 10);
    // "a1" follows the last version of "a", so the service's marker is still "a" after the second
    // page: the third page holds only "a1", shows nothing and ends the history.
    EXPECT_EQ(page_sizes, (std::vector<std::size_t>{2, 2, 0}));
    ASSERT_EQ(all.size(), 4u);  // "a1" never appears
    // The delete came last, so its marker is the latest entry. It holds no data and therefore has
    // neither size nor ETag.
    EXPECT_TRUE(all[0].is_latest);
    EXPECT_TRUE(all[0].is_delete_marker);
    EXPECT_EQ(all[0].version_id, marker);
    EXPECT_EQ(all[0].size, std::nullopt);
    EXPECT_EQ(all[0].etag, std::nullopt);
    EXPECT_EQ(all[1].version_id, data_versions[2]);
    // The newest data version is "three", 5 bytes long.
    EXPECT_EQ(all[1].size, 5u);
    EXPECT_TRUE(all[1].etag && all[1].modified);
    EXPECT_EQ(record_to_json(all[1])["modified"].get<std::string>().back(), 'Z');

    // A delete marker counts as the current version, so a deleted object still has one to compare
    // against.
    auto current = run(find_current_version(*client, bucket, "a"));
    EXPECT_EQ(current.version_id, marker);
    // "other" is also 5 bytes. Asking for "a1" must find its own version and none of those of "a".
    EXPECT_EQ(run(find_current_version(*client, bucket, "a1")).size, 5u);
}

TEST_F(VersionsTest, VersioningStatus) {
    EXPECT_EQ(run(read_bucket_versioning(*client, bucket)), "Enabled");
    std::string plain = test::fresh_bucket("unversioned");
    test::setup_buckets(moto.endpoint(), Json::array({{{"do", "bucket"}, {"name", plain}}}));
    EXPECT_EQ(run(read_bucket_versioning(*client, plain)), "Disabled");  // never set
    // rfind with position 0 gives 0 only when the text starts with the expected words, so whatever
    // follows them is left open.
    EXPECT_EQ(error_of([&] { run(read_bucket_versioning(*client, "no-such-bucket-v")); })
                  .rfind("S3 error: Cannot read bucket versioning. Check GetBucketVersioning permission and provider "
                         "support: The bucket does not exist on the server.",
                         0),
              0u);
}

TEST_F(VersionsTest, RestoreOverADeletedObjectAndTheSafetyCheck) {
    // The marker is what the page believes to be current, and data_versions[0] is "one", the
    // version to bring back; hence size 3 below.
    auto prepared = run(prepare_version_restore(*client, bucket, "a", marker, data_versions[0]));
    EXPECT_EQ(prepared.guard.current_version, marker);
    EXPECT_TRUE(prepared.guard.deleted);
    EXPECT_EQ(prepared.size, 3u);
    EXPECT_FALSE(prepared.etag.empty());
    // The guard must survive the trip through JSON and back with its version ID intact, or the
    // later check would compare against something else.
    EXPECT_EQ(record_from_json<RestoreGuard>(record_to_json(prepared.guard)).current_version, marker);

    // The page showed another current version: nothing goes ahead.
    EXPECT_EQ(error_of([&] { run(prepare_version_restore(*client, bucket, "a", data_versions[2], data_versions[0])); }),
              "Configuration error: Current version changed. Refresh history and confirm the restore again.");
    // Restoring the delete marker itself cannot read data.
    EXPECT_EQ(error_of([&] { run(prepare_version_restore(*client, bucket, "a", marker, marker)); })
                  .rfind("S3 error: Cannot restore this version. Delete markers, archived or inaccessible versions "
                         "cannot be read: ",
                         0),
              0u);

    // A new write after the guard was made is caught just before the restore writes.
    auto guard = prepared.guard;
    // The put makes "four" the current version, while the guard still names the delete marker.
    test::setup_buckets(moto.endpoint(),
                        Json::array({{{"do", "put"}, {"bucket", bucket}, {"key", "a"}, {"text", "four"}}}));
    EXPECT_EQ(error_of([&] { run(check_restore_safety_with_timeout(*client, bucket, "a", guard)); }),
              "Configuration error: Current version changed. Refresh history and confirm the restore again.");

    // A live current version must keep its ETag; a guard without one cannot pass.
    auto current = run(find_current_version(*client, bucket, "a"));
    // Built by hand from the live version: its ID, its ETag and not deleted. The check that
    // follows passes simply by not throwing.
    RestoreGuard live{current.version_id, current.etag, false};
    run(check_restore_safety(*client, bucket, "a", live));
    // The version ID still matches, so the refusal can come only from the ETag.
    live.current_etag = "\"other\"";
    EXPECT_EQ(error_of([&] { run(check_restore_safety(*client, bucket, "a", live)); }),
              "Configuration error: Current version changed. Refresh history and confirm the restore again.");

    std::string plain = test::fresh_bucket("plain");
    test::setup_buckets(moto.endpoint(),
                        Json::array({{{"do", "bucket"}, {"name", plain}},
                                     {{"do", "put"}, {"bucket", plain}, {"key", "a"}, {"text", "x"}}}));
    // The guard does not fit this bucket either, yet the text speaks of versioning: that is
    // checked before the current version is compared.
    EXPECT_EQ(error_of([&] { run(check_restore_safety(*client, plain, "a", guard)); }),
              "Configuration error: Restore requires enabled bucket versioning. Nothing was restored.");
}

TEST_F(VersionsTest, InputChecks) {
    EXPECT_EQ(error_of([&] { run(list_versions_page(*client, bucket, "", std::nullopt, 100)); }),
              "Configuration error: Enter an exact object key of 1 to 1,024 bytes.");
    // The limit is 1,024 bytes, so 1025 is the first length refused.
    EXPECT_EQ(error_of([&] { run(list_versions_page(*client, bucket, std::string(1025, 'k'), std::nullopt, 100)); }),
              "Configuration error: Enter an exact object key of 1 to 1,024 bytes.");
    // A cursor belongs to the key it was made for. One that names "a1" is refused when the history
    // of "a" is asked for.
    EXPECT_EQ(error_of([&] {
                  run(list_versions_page(*client, bucket, "a", Cursor{"a1", "v"}, 100));
              }),
              "Configuration error: Invalid history cursor. Load the history again.");
    // The key fits here, but a cursor without a version ID does not say where to continue.
    EXPECT_EQ(error_of([&] {
                  run(list_versions_page(*client, bucket, "a", Cursor{"a", ""}, 100));
              }),
              "Configuration error: Invalid history cursor. Load the history again.");
}

// Answers of a misbehaving provider, put in place of moto's by the proxy.
TEST_F(VersionsTest, ProviderAnswersThatAreRefused) {
    // The proxied client sends its requests through the proxy, where a rule can replace the
    // answer; the bucket itself exists on moto.
    test::S3FaultProxy proxy(moto.port());
    test::TestS3Client proxied(proxy.endpoint());
    // The tail holds the next-page markers. When it is not empty the answer also says it is
    // truncated, so the reader has to look at them.
    auto answer = [](const std::string& entries, const std::string& tail) {
        return "<ListVersionsResult><IsTruncated>" + std::string(tail.empty() ? "false" : "true") + "</IsTruncated>" +
               entries + tail + "</ListVersionsResult>";
    };
    // Both versions claim to be the latest, but the two together are refused for their number
    // before that matters.
    const std::string v1 =
        "<Version><Key>a</Key><VersionId>v1</VersionId><IsLatest>true</IsLatest><Size>1</Size></Version>";
    const std::string v2 =
        "<Version><Key>a</Key><VersionId>v2</VersionId><IsLatest>true</IsLatest><Size>1</Size></Version>";
    // The expected text is compared as a prefix, and an empty one means that no error may occur.
    struct Case {
        std::string body;
        std::optional<Cursor> cursor;
        const char* text;
        bool current = false;  // through find_current_version
    };
    // The cursor cases turn on how the next marker compares with the request. Key "0" sorts before
    // "a", so the history would run backwards. Marker a with v9 equals the cursor just sent, so
    // following it would load the same page forever. Key "a1" sorts after "a", so nothing of "a"
    // can follow and the listing ends without an error.
    const std::vector<Case> cases = {
        // One entry is asked for the current version: a second one is an over-full page, refused as such.
        {answer(v1 + v2, ""), std::nullopt,
         "S3 error: Cannot list versions. Check ListBucketVersions permission and provider support: The server's "
         "answer could not be read: the answer holds 2 entries where at most 1 were asked.",
         true},
        {answer("", ""), std::nullopt, "S3 error: Current version is unavailable. Refresh history before restoring.",
         true},
        {answer("<Version><Key>a</Key><IsLatest>true</IsLatest></Version>", ""), std::nullopt,
         "S3 error: Provider returned a version without an ID."},
        {answer(v1, "<NextVersionIdMarker>v1</NextVersionIdMarker>"), std::nullopt,
         "S3 error: Incomplete history: missing key marker."},
        {answer(v1, "<NextKeyMarker>0</NextKeyMarker><NextVersionIdMarker>v1</NextVersionIdMarker>"), std::nullopt,
         "S3 error: History cursor moved backwards."},
        {answer(v1, "<NextKeyMarker>a</NextKeyMarker><NextVersionIdMarker>v9</NextVersionIdMarker>"), Cursor{"a", "v9"},
         "S3 error: History cursor repeated. Refresh the history."},
        {answer(v1, "<NextKeyMarker>a</NextKeyMarker>"), std::nullopt,
         "S3 error: Provider returned a version without an ID."},
        // Past the key: its versions are exhausted, the history just ends.
        {answer(v1, "<NextKeyMarker>a1</NextKeyMarker><NextVersionIdMarker>x</NextVersionIdMarker>"), std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // Each case needs its own reply, so the previous rule is removed before the new one is
        // added.
        proxy.clear_rules();
        proxy.add_rule({.method = "GET", .query_has = "versions", .fault = test::S3FaultProxy::reply(200, c.body)});
        // Both functions send a versions listing, so the same rule serves either. The flag picks
        // the one whose text is expected.
        std::string text = c.current ? error_of([&] { run(find_current_version(*proxied, bucket, "a")); })
                                     : error_of([&] { run(list_versions_page(*proxied, bucket, "a", c.cursor, 100)); });
        // An empty expectation needs an exact comparison: cut to zero characters, every error text
        // would match it.
        if (*c.text == '\0')
            EXPECT_EQ(text, "");
        else
            EXPECT_EQ(text.substr(0, std::string_view(c.text).size()), c.text);
    }
}

// Orders and markers of a provider, put in place of moto's by the proxy.
TEST_F(VersionsTest, PagesAreSortedAndMayHoldNothingButAMarker) {
    test::S3FaultProxy proxy(moto.port());
    test::TestS3Client proxied(proxy.endpoint());
    // An empty time leaves the LastModified element out altogether, which makes an undated
    // version.
    auto version = [](const std::string& key, const std::string& id, bool latest, const std::string& modified) {
        return "<Version><Key>" + key + "</Key><VersionId>" + id + "</VersionId><IsLatest>" +
               (latest ? "true" : "false") + "</IsLatest>" +
               (modified.empty() ? "" : "<LastModified>" + modified + "</LastModified>") + "<Size>1</Size></Version>";
    };
    // Replaces the rule each time, so the next listing sees only the newest body.
    auto reply = [&](const std::string& body) {
        proxy.clear_rules();
        proxy.add_rule(
            {.method = "GET",
             .query_has = "versions",
             .fault = test::S3FaultProxy::reply(200, "<ListVersionsResult>" + body + "</ListVersionsResult>")});
    };

    // Current first (even when older), then newest first, equal times by id, undated last.
    reply("<IsTruncated>false</IsTruncated>" + version("a", "v-b", false, "2024-05-01T00:00:00.000Z") +
          version("a", "v-undated", false, "") + version("a", "v-a", false, "2024-05-01T00:00:00.000Z") +
          version("a", "v-current", true, "2024-01-01T00:00:00.000Z") +
          version("a", "v-new", false, "2024-06-01T00:00:00.000Z") +
          "<DeleteMarker><Key>a</Key><VersionId>d-old</VersionId><IsLatest>false</IsLatest>"
          "<LastModified>2023-01-01T00:00:00.000Z</LastModified></DeleteMarker>");
    // The answer arrives out of order and must be sorted after it is read. The current version
    // leads despite its January date, June follows, the two from May 1 are ordered v-a before v-b,
    // the delete marker of 2023 comes next and the undated entry closes the list.
    auto sorted = run(list_versions_page(*proxied, bucket, "a", std::nullopt, 100));
    std::vector<std::string> ids;
    for (const auto& v : sorted.versions) ids.push_back(v.version_id);
    // Delete markers and data versions share one order: d-old stands last in the answer but comes
    // before v-undated here.
    EXPECT_EQ(ids, (std::vector<std::string>{"v-current", "v-new", "v-a", "v-b", "d-old", "v-undated"}));
    EXPECT_FALSE(sorted.next);

    // Only versions of a longer key, but the marker still on the key: an empty page that goes on.
    reply("<IsTruncated>true</IsTruncated>" + version("a1", "x", true, "2024-05-01T00:00:00.000Z") +
          "<NextKeyMarker>a</NextKeyMarker><NextVersionIdMarker>v5</NextVersionIdMarker>");
    auto empty = run(list_versions_page(*proxied, bucket, "a", std::nullopt, 100));
    // The version of "a1" is filtered out, as only the exact key belongs to the history.
    EXPECT_TRUE(empty.versions.empty());
    ASSERT_TRUE(empty.next);
    // The page is empty but has a cursor, so a caller must go on until next is absent and not stop
    // at the first page without versions.
    EXPECT_EQ(*empty.next, (Cursor{"a", "v5"}));
}

}  // namespace
}  // namespace av
