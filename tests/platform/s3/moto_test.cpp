// The client against moto_server, a real S3 implementation, with boto3 as an independent reader
// and writer.
#include "boto3_calls.hpp"
#include "moto_server.hpp"
#include "s3_test_client.hpp"

#include "platform/runtime/runtime.hpp"
#include "platform/s3/s3.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace av::s3 {
namespace {

using test::failure_of;
using test::get_body;
using test::MotoServer;
using test::run_request;

// Keys that every layer between the program and the server tends to get wrong.
const std::vector<std::string> kAwkwardKeys = {
    "a/../b",
    "a//b",
    " x ",
    "+",
    "%",
    "?",
    "#",
    "a+b=c&d",
    "ключ/日本語 ü.txt",
    "dir/",
    "~tilde*'()!$@:;,",
    "tab\there",
    "100%/done?x=1#frag",
};

// The tests share one server, so state left by one would be seen by the next. Each test gets a new
// fixture object, and with it a new client, but the server's contents are cleared only by SetUp.
class Moto : public ::testing::Test {
protected:
    // The reset has to come first: it removes what the previous test stored, including its
    // "bucket". Tests can then count on exactly one empty, unversioned bucket.
    void SetUp() override {
        MotoServer::shared().reset();
        run_request(client->create_bucket("bucket"));
    }
    // Initialised before SetUp runs, so the shared server is asked for its endpoint here first.
    // The arrow reaches the S3 client inside, the dot the test helper's own members.
    test::TestS3Client client{MotoServer::shared().endpoint()};
};

// The counts include the fixture's own bucket: two after creating "second", one after deleting it.
TEST_F(Moto, BucketsAreCreatedListedLocatedAndDeleted) {
    run_request(client->create_bucket("second"));
    auto buckets = run_request(client->list_buckets());
    ASSERT_EQ(buckets.size(), 2u);
    EXPECT_EQ(buckets[0].name, "bucket");
    EXPECT_TRUE(buckets[0].creation_date);
    // The empty text is the location of a bucket in the default region, not a sign of failure.
    EXPECT_EQ(run_request(client->get_bucket_location("second")), "");
    run_request(client->delete_bucket("second"));
    EXPECT_EQ(run_request(client->list_buckets()).size(), 1u);
    // The same question as before, now for a deleted bucket, must fail with both the S3 code and
    // the HTTP status.
    auto missing = failure_of(client->get_bucket_location("second"));
    EXPECT_EQ(missing.code(), "NoSuchBucket");
    EXPECT_EQ(missing.status(), 404);
}

// Each key is written by one client and read by the other, in both directions. A client that
// encodes a key wrongly but consistently would still read back its own writes; a second
// implementation exposes that.
TEST_F(Moto, AwkwardKeysRoundTripBothWaysWithBoto3) {
    Json calls = Json::array();
    for (const auto& key : kAwkwardKeys) {
        // The body names its key, so two keys that collapse into one, such as a//b and a/b, would
        // show up as a wrong body.
        std::string body = "written by us: " + key;
        run_request(client->put_object({"bucket", key, body}));
        // The calls are only collected here and run together after the loop. Key i has its read at
        // position 2i and its write at 2i + 1; the result loop relies on this, so a further call
        // per key would shift the index.
        calls.push_back({{"call", "get_object"}, {"args", {{"Bucket", "bucket"}, {"Key", key}}}});
        calls.push_back(
            {{"call", "put_object"},
             {"args",
              {{"Bucket", "bucket"}, {"Key", "boto/" + key}, {"Body_b64", test::base64("written by boto3: " + key)}}}});
    }
    // Placed last, so the listing comes after the boto3 writes and covers both sets: 13 keys
    // twice, 26 in all.
    calls.push_back({{"call", "list_objects_v2"}, {"args", {{"Bucket", "bucket"}}}});
    Json results = test::boto3_calls(MotoServer::shared().endpoint(), calls);
    for (std::size_t i = 0; i < kAwkwardKeys.size(); ++i) {
        const auto& key = kAwkwardKeys[i];
        SCOPED_TRACE(key);
        // Has to stop the test here, because a failed call has no body to decode on the next line.
        ASSERT_FALSE(results[2 * i].contains("error")) << results[2 * i].dump();
        EXPECT_EQ(test::unbase64(results[2 * i]["Body_b64"].get<std::string>()), "written by us: " + key);
        EXPECT_EQ(get_body(*client, "bucket", "boto/" + key), "written by boto3: " + key);
    }
    // Both clients see the same set of keys (one page holds them all).
    ASSERT_FALSE(results.back().value("IsTruncated", true));
    std::vector<std::string> theirs;
    for (const auto& object : results.back()["Contents"]) theirs.push_back(object["Key"].get<std::string>());
    std::vector<std::string> ours;
    std::optional<std::string> token;
    // The page size of 7 forces several pages: 26 keys come as 7, 7, 7 and 5. The loop ends at the
    // first page that is not truncated. A truncated page without a token ends it too, since an
    // empty token would start again from the beginning.
    do {
        auto page = run_request(client->list_objects_v2({"bucket", "", "", token, 7}));
        for (auto& o : page.contents) ours.push_back(o.key);
        token = page.next_continuation_token;
        if (!page.is_truncated) break;
    } while (token);
    // The order is compared as well as the content, so a key lost, repeated or moved at a page
    // boundary fails the test.
    EXPECT_EQ(ours, theirs);
    EXPECT_EQ(ours.size(), 2 * kAwkwardKeys.size());
}

// The six keys include "docs/", an object whose name looks like a folder. Its place in the answer
// depends on the prefix.
TEST_F(Moto, ListingPagesPrefixesAndDelimiters) {
    for (const char* key : {"docs/a.txt", "docs/b.txt", "docs/sub/c.txt", "docs/sub/d.txt", "other.txt", "docs/"})
        run_request(client->put_object({"bucket", key, std::string("x")}));
    // With no prefix, every key that contains a slash is folded into "docs/", including the object
    // of that name, so only other.txt is left as an object.
    auto top = run_request(client->list_objects_v2({"bucket", "", "/", std::nullopt, 1000}));
    ASSERT_EQ(top.contents.size(), 1u);
    EXPECT_EQ(top.contents[0].key, "other.txt");
    EXPECT_EQ(top.common_prefixes, std::vector<std::string>{"docs/"});

    // Now "docs/" equals the prefix and has no slash after it, so it is listed as an object. The
    // two keys under docs/sub/ fold into one common prefix.
    auto docs = run_request(client->list_objects_v2({"bucket", "docs/", "/", std::nullopt, 1000}));
    std::vector<std::string> keys;
    for (auto& o : docs.contents) keys.push_back(o.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"docs/", "docs/a.txt", "docs/b.txt"}));
    EXPECT_EQ(docs.common_prefixes, std::vector<std::string>{"docs/sub/"});
    EXPECT_EQ(docs.contents[1].size, 1);
    // Entry 1 is docs/a.txt, whose body is the single byte "x". The ETag is the MD5 of that body,
    // with the quotes kept.
    EXPECT_EQ(docs.contents[1].etag, "\"9dd4e461268c8034f5c8564e155c67a6\"");
    EXPECT_TRUE(docs.contents[1].last_modified);

    // Without a delimiter nothing is folded, so five keys match the prefix. Pages of two give 2, 2
    // and 1, and only the last is not truncated.
    auto first = run_request(client->list_objects_v2({"bucket", "docs/", "", std::nullopt, 2}));
    EXPECT_TRUE(first.is_truncated);
    ASSERT_TRUE(first.next_continuation_token);
    EXPECT_EQ(first.contents.size(), 2u);
    // Prefix, delimiter and page size are repeated with each token, so that the token continues
    // the same listing.
    auto second = run_request(client->list_objects_v2({"bucket", "docs/", "", first.next_continuation_token, 2}));
    auto third = run_request(client->list_objects_v2({"bucket", "docs/", "", second.next_continuation_token, 2}));
    EXPECT_EQ(second.contents.size(), 2u);
    EXPECT_EQ(third.contents.size(), 1u);
    EXPECT_FALSE(third.is_truncated);
}

TEST_F(Moto, VersionsAndDeleteMarkers) {
    // A bucket whose versioning was not set gives an empty optional, not "Suspended".
    EXPECT_EQ(run_request(client->get_bucket_versioning("bucket")), std::nullopt);
    // Must come before the writes below, because objects stored in an unversioned bucket get no
    // version id of their own.
    test::boto3_call(MotoServer::shared().endpoint(), "put_bucket_versioning",
                     {{"Bucket", "bucket"}, {"VersioningConfiguration", {{"Status", "Enabled"}}}});
    EXPECT_EQ(run_request(client->get_bucket_versioning("bucket")), "Enabled");
    // The two bodies differ in length, 3 and 4 bytes, so a later head request shows which version
    // was answered.
    auto v1 = run_request(client->put_object({"bucket", "k", std::string("one")}));
    auto v2 = run_request(client->put_object({"bucket", "k", std::string("two!")}));
    // The listing takes a prefix, not an exact key, so asking for "k" brings k1 as well. That is
    // why the loop below counts only the entries whose key equals "k".
    run_request(client->put_object({"bucket", "k1", std::string("other key")}));
    ASSERT_TRUE(v1.version_id && v2.version_id);
    // Deleting without a version id removes no data. It puts a delete marker on top, which becomes
    // the latest entry, and both versions stay.
    run_request(client->delete_object({"bucket", "k"}));

    auto page = run_request(client->list_object_versions({"bucket", "k", 100}));
    int versions_of_k = 0;
    for (auto& v : page.versions) versions_of_k += v.key == "k";
    EXPECT_EQ(versions_of_k, 2);
    ASSERT_EQ(page.delete_markers.size(), 1u);
    EXPECT_TRUE(page.delete_markers[0].is_latest);
    EXPECT_TRUE(page.delete_markers[0].version_id);

    // The old version can still be read by its id behind the marker; the length 3 identifies the
    // body "one".
    auto old = run_request(client->head_object({"bucket", "k", v1.version_id}));
    EXPECT_EQ(old.content_length, 3);
    EXPECT_EQ(old.version_id, v1.version_id);
    // Without an id the marker hides the object. A HEAD answer has no body, so the code is
    // NotFound, derived from the status, and not NoSuchKey.
    auto gone = failure_of(client->head_object({"bucket", "k", std::nullopt}));
    EXPECT_EQ(gone.status(), 404);
    EXPECT_EQ(gone.code(), "NotFound");

    // A page of one entry ends inside the history of k. The next call therefore needs the key
    // marker and the version marker together.
    auto one = run_request(client->list_object_versions({"bucket", "k", 1}));
    EXPECT_TRUE(one.is_truncated);
    ASSERT_TRUE(one.next_key_marker && one.next_version_id_marker);
    auto next =
        run_request(client->list_object_versions({"bucket", "k", 1, one.next_key_marker, one.next_version_id_marker}));
    // The second entry may be of either kind, so the sizes of both lists are added up.
    EXPECT_EQ(next.versions.size() + next.delete_markers.size(), 1u);
}

TEST_F(Moto, AclsTaggingAndPolicies) {
    PutObjectRequest put{"bucket", "k", std::string("x")};
    // The tags travel as one string in query form, so %20 has to arrive as a space: "team a". An
    // "&" inside a value would need encoding too, or it would start a new tag.
    put.access.tagging = "project=alpha&owner=team%20a";
    run_request(client->put_object(std::move(put)));
    auto tags = run_request(client->get_object_tagging("bucket", "k", std::nullopt));
    ASSERT_EQ(tags.size(), 2u);
    EXPECT_EQ(tags[0].key, "project");
    EXPECT_EQ(tags[1].value, "team a");

    // The canned ACL expands into separate grants: full control for the owner and read access for
    // everyone.
    run_request(client->put_object_acl("bucket", "k", "public-read"));
    auto acl = run_request(client->get_object_acl("bucket", "k", std::nullopt));
    EXPECT_TRUE(acl.owner_id);
    // The flags make the check independent of the order of the grants and of further grants the
    // server may add.
    bool owner_full = false, all_users_read = false;
    for (const auto& g : acl.grants) {
        // A grant can come without a grantee, so this has to hold before the type is read.
        ASSERT_TRUE(g.grantee);
        if (g.grantee->type == "CanonicalUser" && g.permission == "FULL_CONTROL") owner_full = true;
        if (g.grantee->type == "Group" && g.grantee->uri == "http://acs.amazonaws.com/groups/global/AllUsers" &&
            g.permission == "READ")
            all_users_read = true;
    }
    EXPECT_TRUE(owner_full);
    EXPECT_TRUE(all_users_read);

    EXPECT_EQ(failure_of(client->get_bucket_policy("bucket")).code(), "NoSuchBucketPolicy");
    const std::string policy =
        R"({"Version":"2012-10-17","Statement":[{"Sid":"r","Effect":"Allow","Principal":"*","Action":"s3:GetObject","Resource":"arn:aws:s3:::bucket/*"}]})";
    run_request(client->put_bucket_policy("bucket", policy));
    // Both texts are parsed before they are compared, so a server that changes the spacing of the
    // policy does not fail the test.
    EXPECT_EQ(json::parse_strict(run_request(client->get_bucket_policy("bucket"))), json::parse_strict(policy));
    run_request(client->delete_bucket_policy("bucket"));
    EXPECT_EQ(failure_of(client->get_bucket_policy("bucket")).code(), "NoSuchBucketPolicy");

    // The bucket was created without object lock, so asking for its configuration is an error.
    // Only the kind is checked, not the code.
    auto lock = failure_of(client->get_object_lock_configuration("bucket"));
    EXPECT_EQ(lock.kind(), FailureKind::Service);
}

// S3 wants at least 5 MiB for each part except the last, hence two parts of exactly that size and
// a last one of 4 bytes. The parts come from a file range, from memory and from another object,
// and the final read checks that they were joined in order.
TEST_F(Moto, MultipartWithFilePartsListPartsCopyAndAbort) {
    const std::string part1(5 * 1024 * 1024, 'a');
    // The process id keeps test runs at the same time from writing to the same file.
    auto file = std::filesystem::temp_directory_path() / ("av-s3-part-" + std::to_string(::getpid()));
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the upload reads the file.
    std::ofstream(file, std::ios::binary) << "prefix-" << part1 << "-suffix";
    run_request(client->put_object({"bucket", "source", std::string("0123456789")}));

    auto id = run_request(client->create_multipart_upload({"bucket", "big", "application/x-test"}));
    // The offset 7 skips "prefix-", and the length stops before "-suffix". A wrong offset or
    // length would bring other letters into the part.
    auto e1 = run_request(client->upload_part({"bucket", "big", id, 1, http::FileRange{file, 7, part1.size()}}));
    const std::string part2(5 * 1024 * 1024, 'b');
    auto e2 = run_request(client->upload_part({"bucket", "big", id, 2, part2}));
    // Both ends of the range are included: bytes 2 to 5 of "0123456789" are "2345", 4 bytes.
    auto e3 = run_request(client->upload_part_copy(
        {"bucket", "big", id, 3, "bucket/source", std::pair<std::uint64_t, std::uint64_t>{2, 5}}));

    auto parts = run_request(client->list_parts({"bucket", "big", id}));
    ASSERT_EQ(parts.parts.size(), 3u);
    EXPECT_EQ(parts.parts[0].size, static_cast<std::int64_t>(part1.size()));
    EXPECT_EQ(parts.parts[2].etag, e3);
    EXPECT_EQ(parts.parts[2].size, 4);
    // The last value is a part number to continue after, so 1 leaves parts 2 and 3.
    auto after_first = run_request(client->list_parts({"bucket", "big", id, 1}));
    ASSERT_EQ(after_first.parts.size(), 2u);
    EXPECT_EQ(after_first.parts[0].part_number, 2);

    // Each part number is paired with the ETag that its own upload returned, and the numbers
    // ascend, as S3 requires.
    auto done = run_request(client->complete_multipart_upload({"bucket", "big", id, {{1, e1}, {2, e2}, {3, e3}}}));
    auto head = run_request(client->head_object({"bucket", "big"}));
    EXPECT_EQ(head.etag, done.etag);
    // The content type was given when the upload was created and has to reach the finished object.
    EXPECT_EQ(head.content_type, "application/x-test");
    EXPECT_EQ(head.content_length, static_cast<std::int64_t>(part1.size() + part2.size() + 4));
    EXPECT_EQ(get_body(*client, "bucket", "big"), part1 + part2 + "2345");

    // An aborted upload is gone along with its id, so listing its parts fails with NoSuchUpload
    // instead of giving an empty list.
    auto aborted = run_request(client->create_multipart_upload({"bucket", "dropped"}));
    run_request(client->abort_multipart_upload("bucket", "dropped", aborted));
    EXPECT_EQ(failure_of(client->list_parts({"bucket", "dropped", aborted})).code(), "NoSuchUpload");
    std::filesystem::remove(file);
}

TEST_F(Moto, ConditionalWritesAreHonoured) {
    auto first = run_request(client->put_object({"bucket", "k", std::string("v1")}));
    PutObjectRequest again{"bucket", "k", std::string("v2")};
    // Asks for the write only if no object has this name. The object exists, so the server answers
    // 412.
    again.condition.if_none_match_any = true;
    auto refused = failure_of(client->put_object(again));
    EXPECT_EQ(refused.status(), 412);

    PutObjectRequest wrong{"bucket", "k", std::string("v2")};
    // A well-formed ETag that is not the object's.
    wrong.condition.if_match = "\"00000000000000000000000000000000\"";
    EXPECT_EQ(failure_of(client->put_object(wrong)).status(), 412);
    PutObjectRequest right{"bucket", "k", std::string("v2")};
    // Still the current ETag, because the two refused writes left v1 in place. The success of this
    // write confirms that as well.
    right.condition.if_match = first.etag;
    run_request(client->put_object(right));
    EXPECT_EQ(get_body(*client, "bucket", "k"), "v2");

    // The counterpart to the first refusal: under a new name the same condition lets the write
    // through.
    PutObjectRequest fresh{"bucket", "new", std::string("n")};
    fresh.condition.if_none_match_any = true;
    run_request(client->put_object(fresh));
}

// A copy without a directive takes over the source's metadata; with REPLACE the request's own
// values are stored instead.
TEST_F(Moto, CopyObjectMetadataDirective) {
    PutObjectRequest put{"bucket", "src", std::string("body")};
    put.content_type = "text/plain";
    put.stored.cache_control = "max-age=60";
    put.stored.content_disposition = "attachment; filename=\"a b.txt\"";
    put.stored.expires = "Thu, 01 Dec 2094 16:00:00 GMT";
    put.stored.metadata = {{"note", "kept"}};
    run_request(client->put_object(put));
    // Read back before copying, so that a header lost by the upload is not blamed on the copy. The
    // result then serves as the reference for it.
    auto head = run_request(client->head_object({"bucket", "src"}));
    EXPECT_EQ(head.content_type, "text/plain");
    EXPECT_EQ(head.stored.cache_control, "max-age=60");
    EXPECT_EQ(head.stored.content_disposition, "attachment; filename=\"a b.txt\"");
    EXPECT_EQ(head.stored.expires, "Thu, 01 Dec 2094 16:00:00 GMT");
    ASSERT_EQ(head.stored.metadata.size(), 1u);
    EXPECT_EQ(head.stored.metadata[0].second, "kept");

    // The same bytes stored in one piece give the same ETag, and the metadata follows although the
    // request names none.
    auto copied = run_request(client->copy_object({"bucket", "copy", "bucket/src", head.etag}));
    EXPECT_EQ(copied.etag, head.etag);
    EXPECT_EQ(run_request(client->head_object({"bucket", "copy"})).stored.metadata, head.stored.metadata);

    CopyObjectRequest replace{"bucket", "replaced", "bucket/src"};
    replace.metadata_directive = "REPLACE";
    replace.content_type = "application/json";
    replace.stored.metadata = {{"note", "new"}};
    run_request(client->copy_object(replace));
    auto replaced = run_request(client->head_object({"bucket", "replaced"}));
    EXPECT_EQ(replaced.content_type, "application/json");
    // Exactly one entry with the new value shows that the source's metadata was replaced, not
    // merged.
    ASSERT_EQ(replaced.stored.metadata.size(), 1u);
    EXPECT_EQ(replaced.stored.metadata[0].second, "new");
}

// A bulk delete names its keys in an XML body, while the other calls put them in the URL. The
// awkward keys are therefore tested again through a different escape.
TEST_F(Moto, DeleteObjectsAndTheKeysXmlCannotCarry) {
    for (const auto& key : kAwkwardKeys) run_request(client->put_object({"bucket", key, std::string("x")}));
    auto errors = run_request(client->delete_objects("bucket", kAwkwardKeys));
    EXPECT_TRUE(errors.empty());
    // An empty error list only says that nothing was reported. The listing confirms that the keys
    // were really removed, under their exact names.
    EXPECT_TRUE(run_request(client->list_objects_v2({"bucket"})).contents.empty());
    // The bell character has no form in XML 1.0, so the request cannot be built. One such key
    // stops the whole request, "fine" included.
    auto refused = failure_of(client->delete_objects("bucket", {"fine", std::string("bell\x07")}));
    EXPECT_EQ(refused.kind(), FailureKind::Construction);
    EXPECT_STREQ(refused.what(), "failed to construct request");
}

// Such keys can be stored, since the URL carries them percent-encoded. In a listing they come back
// through XML, which works only if the names are URL-encoded there and decoded by the parser. Both
// kinds of listing are checked.
TEST_F(Moto, ControlCharactersInKeysSurviveListing) {
    const std::string key = "ctl\x01key\x1f.txt";
    run_request(client->put_object({"bucket", key, std::string("x")}));
    auto page = run_request(client->list_objects_v2({"bucket"}));
    ASSERT_EQ(page.contents.size(), 1u);
    EXPECT_EQ(page.contents[0].key, key);
    auto versions = run_request(client->list_object_versions({"bucket", "ctl"}));
    ASSERT_EQ(versions.versions.size(), 1u);
    EXPECT_EQ(versions.versions[0].key, key);
}

TEST_F(Moto, ErrorsCarryStatusCodeMessageAndRequestId) {
    auto missing = failure_of(client->get_object({"bucket", "nope"}));
    EXPECT_EQ(missing.kind(), FailureKind::Service);
    EXPECT_EQ(missing.status(), 404);
    EXPECT_EQ(missing.code(), "NoSuchKey");
    EXPECT_TRUE(missing.message());
    // The name in the sentence comes from the request.
    EXPECT_EQ(missing.full_text(), "The object nope does not exist.");
    // Only the status is compared, because a HEAD answer has no body that could tell a missing
    // bucket from a missing key.
    EXPECT_EQ(failure_of(client->head_object({"nobucket", "k"})).status(), 404);
    EXPECT_EQ(failure_of(client->list_objects_v2({"nobucket"})).code(), "NoSuchBucket");
    // Without a key the path would be that of the bucket, and the call would ask about the bucket
    // instead. It is refused before anything is sent.
    EXPECT_EQ(failure_of(client->head_object({"bucket", ""})).kind(), FailureKind::Construction);
}

TEST_F(Moto, StreamedReadsCanStopEarly) {
    // Much larger than the 1000 bytes wanted below, so that stopping leaves a clear remainder
    // unread.
    const std::string big(4 * 1024 * 1024, 'z');
    run_request(client->put_object({"bucket", "big", big}));
    std::size_t seen = 0;
    int heads = 0;
    GetObjectRequest req{"bucket", "big"};
    req.on_head = [&](const ObjectHead& head) {
        ++heads;
        EXPECT_EQ(head.content_length, static_cast<std::int64_t>(big.size()));
    };
    // Returning false ends the transfer. The piece that reaches the limit is still counted in
    // full, so seen may go well beyond 1000.
    req.on_piece = [&](std::string_view piece) {
        seen += piece.size();
        return seen < 1000;
    };
    auto out = run_request(client->get_object(std::move(req)));
    EXPECT_TRUE(out.stopped_early);
    EXPECT_EQ(heads, 1);
    // Shows that the transfer was really cut short and that the rest was not delivered to the
    // callback.
    EXPECT_LT(seen, big.size());

    // An empty object has no body to deliver, yet on_head must still run, and the end of the body
    // must not count as an early stop. The counter carries on from 1, so 2 means one more call.
    GetObjectRequest empty{"bucket", "empty"};
    run_request(client->put_object({"bucket", "empty", std::string()}));
    empty.on_head = [&](const ObjectHead& head) {
        EXPECT_EQ(head.content_length, 0);
        ++heads;
    };
    EXPECT_FALSE(run_request(client->get_object(std::move(empty))).stopped_early);
    EXPECT_EQ(heads, 2);
}

// moto ignores the response-* overrides; the Ceph program checks them.
TEST_F(Moto, PresignedAddressesWorkWithPlainCurl) {
    run_request(client->put_object({"bucket", "dir/Report 1.PDF", std::string("%PDF-1.4 fake")}));
    // The key has a space and capital letters. The address works only if the path is encoded in
    // the same way for the signature and for the request.
    auto url = client->presign_get_object({"bucket", "dir/Report 1.PDF", 600, "inline", "application/pdf"});
    auto out = std::filesystem::temp_directory_path() / ("av-presigned-" + std::to_string(::getpid()));
    // The quotes keep the shell from splitting the command at each "&" of the address. With -f,
    // curl exits with an error on an HTTP failure, so an error page cannot pass for the object.
    std::string command = "curl -s -f -o '" + out.string() + "' '" + url + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::stringstream body;
    body << std::ifstream(out).rdbuf();
    EXPECT_EQ(body.str(), "%PDF-1.4 fake");
    std::filesystem::remove(out);
}

// Uses a loopback port with no server behind it and does not need the fixture. The connection
// failure counts as retryable, so the client uses up its attempts before it reports it.
TEST(Unreachable, DispatchFailureAfterThreeAttempts) {
    test::TestS3Client client("http://127.0.0.1:" + std::to_string(test::free_loopback_port()));
    auto f = failure_of(client->list_buckets());
    EXPECT_EQ(f.kind(), FailureKind::Dispatch);
    EXPECT_STREQ(f.what(), "dispatch failure");
    // Three attempts have two pauses between them; no pause follows the last one.
    EXPECT_EQ(client.pauses->size(), 2u);
    // The limits are 1000 ms before the second attempt and 2000 ms before the third, so 2000
    // bounds both whatever the random factor is.
    for (auto pause : *client.pauses) EXPECT_LE(pause, std::chrono::milliseconds(2000));
    EXPECT_EQ(f.full_text().find("testing"), std::string::npos);
}

}  // namespace
}  // namespace av::s3
