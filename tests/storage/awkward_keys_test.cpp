// Keys are bytes, not paths: every object operation addresses exactly the key it was given, also
// keys that look like paths, queries, fragments or escapes. Checked against moto and read back by
// boto3, an independent client.
#include "boto3_calls.hpp"
#include "moto_server.hpp"
#include "s3_test_client.hpp"
#include "s3client_fixture.hpp"
#include "temp_dir.hpp"

#include "storage/acl.hpp"

#include <gtest/gtest.h>

namespace av {
namespace {

using test::get_body;
using test::run_request;

// Sends each awkward key through the object operations of the client: write, read, tags, ACL,
// copy, versions, multipart, delete and a presigned download. Every round leaves a copy, an
// assembled upload and the tagged first version behind, and queues four boto3 calls about them.
// After the last round the calls run in one batch and their answers are matched to the keys by
// position. Two decoy objects sit where a tidied-up key would land, so a key that was normalised
// on its way shows up as a changed decoy or a wrong body.
const std::vector<std::string> kAwkwardKeys = {
    "a/../b", "a//b", " x ", "+", "%", "?", "#", "./dot", "a+b=c&d", "100%/done?x=1#frag", "ключ/日本語 ü.txt",
};

// Turns the outcome of a HEAD into a plain number, 200 or the status of the failure, so that a
// missing object can be compared like any other answer. Other kinds of exception pass through and
// fail the test.
int status_of_head(const s3::S3Client& client, const std::string& bucket, const std::string& key,
                   std::optional<std::string> version_id) {
    s3::HeadObjectRequest request{bucket, key, std::move(version_id)};
    try {
        rt::block_on(client.head_object(std::move(request)));
        return 200;
    } catch (const s3::S3Failure& f) {
        return f.status();
    }
}

TEST(AwkwardKeys, EveryObjectOperationAddressesExactlyTheKeyGiven) {
    auto& moto = test::MotoServer::shared();
    test::TestS3Client client(moto.endpoint());
    const std::string bucket = test::fresh_bucket("awkward");
    // The decoys are the keys that path clean-up would produce: "a/../b" shrinks to "b", and
    // "a//b" to "a/b". Versioning is on because the later steps read the first version after the
    // key has been deleted.
    test::setup_buckets(moto.endpoint(),
                        Json::array({{{"do", "bucket"}, {"name", bucket}, {"versioned", true}},
                                     {{"do", "put"}, {"bucket", bucket}, {"key", "b"}, {"text", "decoy"}},
                                     {{"do", "put"}, {"bucket", bucket}, {"key", "a/b"}, {"text", "decoy"}}}));
    test::TempDir dir;
    // Holds four calls per key, in the same order each round; the checks after the loop rely on
    // that order.
    Json cross_checks = Json::array();
    std::vector<std::string> first_versions;
    for (std::size_t i = 0; i < kAwkwardKeys.size(); ++i) {
        const auto& key = kAwkwardKeys[i];
        SCOPED_TRACE(key);
        const std::string tag = "key " + std::to_string(i);  // tag values allow few characters
        // The body names its key, so an object that ended up under another key is recognised by
        // its content.
        const std::string body = "body of " + key;
        s3::PutObjectRequest put{bucket, key, body};
        put.access.tagging = encode_object_tagging({{"kind", tag}});
        auto written = run_request(client->put_object(std::move(put)));
        // An assertion that stops the test, since the version id is dereferenced from here on.
        ASSERT_TRUE(written.version_id);
        first_versions.push_back(*written.version_id);

        s3::HeadObjectRequest head_request{bucket, key, std::nullopt};
        auto head = run_request(client->head_object(std::move(head_request)));
        EXPECT_EQ(head.content_length, static_cast<std::int64_t>(body.size()));
        EXPECT_EQ(get_body(*client, bucket, key), body);

        auto tags = run_request(client->get_object_tagging(bucket, key, std::nullopt));
        ASSERT_EQ(tags.size(), 1u);
        EXPECT_EQ(tags[0].value, tag);
        run_request(client->put_object_acl(bucket, key, "public-read"));
        // The public-read ACL adds a grant for everyone to the owner's own, hence at least two.
        EXPECT_GE(run_request(client->get_object_acl(bucket, key, written.version_id)).grants.size(), 2u);

        // The copy source travels inside a header value, where a "?" in the key could be mistaken
        // for the start of the version part. Naming both the version and the etag from the HEAD
        // makes the copy fail if the source resolves to another object.
        s3::CopyObjectRequest copy{bucket, "copy/" + key, copy_source_value(bucket, key, written.version_id)};
        copy.copy_source_if_match = head.etag;
        run_request(client->copy_object(std::move(copy)));

        // The key serves as a prefix here. The exact key sorts ahead of longer keys that begin
        // with it, and it has one version so far, so the first entry must be the object just
        // written.
        s3::ListObjectVersionsRequest versions_request{bucket, key, 100};
        auto versions = run_request(client->list_object_versions(std::move(versions_request)));
        ASSERT_FALSE(versions.versions.empty());
        EXPECT_EQ(versions.versions[0].key, key);
        EXPECT_EQ(versions.versions[0].version_id, written.version_id);

        s3::CreateMultipartUploadRequest create{bucket, "mp/" + key};
        std::string upload_id = run_request(client->create_multipart_upload(std::move(create)));
        // A single part is also the last part, which S3 exempts from the minimum part size, so a
        // few bytes are enough.
        s3::UploadPartRequest part{bucket, "mp/" + key, upload_id, 1, "part of " + key};
        std::string etag = run_request(client->upload_part(std::move(part)));
        s3::ListPartsRequest list_parts{bucket, "mp/" + key, upload_id};
        EXPECT_EQ(run_request(client->list_parts(std::move(list_parts))).parts.size(), 1u);
        s3::CompleteMultipartUploadRequest complete{bucket, "mp/" + key, upload_id, {{1, etag}}};
        run_request(client->complete_multipart_upload(std::move(complete)));

        s3::CreateMultipartUploadRequest create_copy{bucket, "mpc/" + key};
        std::string copy_upload = run_request(client->create_multipart_upload(std::move(create_copy)));
        // This upload takes its part from the object itself, again through a copy source, and is
        // then aborted. It must leave nothing behind, which the fourth boto3 call of the round
        // confirms.
        s3::UploadPartCopyRequest part_copy{bucket,
                                            "mpc/" + key,
                                            copy_upload,
                                            1,
                                            copy_source_value(bucket, key, std::nullopt),
                                            std::pair<std::uint64_t, std::uint64_t>{0, 3}};
        run_request(client->upload_part_copy(std::move(part_copy)));
        run_request(client->abort_multipart_upload(bucket, "mpc/" + key, copy_upload));

        // Deleting without a version in a versioned bucket puts a delete marker on top: a plain
        // HEAD now answers 404, while the first version can still be read by its id.
        s3::DeleteObjectRequest remove{bucket, key, std::nullopt};
        run_request(client->delete_object(std::move(remove)));
        EXPECT_EQ(status_of_head(*client, bucket, key, std::nullopt), 404);
        EXPECT_EQ(status_of_head(*client, bucket, key, written.version_id), 200);

        // A presigned address for the copy, fetched by curl exactly as written.
        std::string url = client->presign_get_object({bucket, "copy/" + key, 600});
        auto out = dir / "presigned";
        // Without --path-as-is curl would squash "/../" before sending, and the address would no
        // longer match its signature. With -f an HTTP error becomes a non-zero exit code, so the
        // assertion catches it.
        std::string command = "curl -s -f --path-as-is -o '" + out.string() + "' '" + url + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << url;
        EXPECT_EQ(test::read_file(out), body);

        cross_checks.push_back({{"call", "get_object"}, {"args", {{"Bucket", bucket}, {"Key", "copy/" + key}}}});
        cross_checks.push_back({{"call", "get_object"}, {"args", {{"Bucket", bucket}, {"Key", "mp/" + key}}}});
        // The tags are asked for by version, because the key itself now ends in a delete marker.
        cross_checks.push_back({{"call", "get_object_tagging"},
                                {"args", {{"Bucket", bucket}, {"Key", key}, {"VersionId", *written.version_id}}}});
        cross_checks.push_back(
            {{"call", "list_multipart_uploads"}, {"args", {{"Bucket", bucket}, {"Prefix", "mpc/" + key}}}});
    }

    // boto3 finds each object under exactly the key written, and the decoys untouched.
    Json results = test::boto3_calls(moto.endpoint(), cross_checks);
    for (std::size_t i = 0; i < kAwkwardKeys.size(); ++i) {
        const auto& key = kAwkwardKeys[i];
        SCOPED_TRACE(key);
        // Key number i owns the results 4*i to 4*i+3; for " x ", number 2, these are 8 to 11.
        const Json& copied = results[4 * i];
        const Json& assembled = results[4 * i + 1];
        const Json& tagging = results[4 * i + 2];
        const Json& uploads = results[4 * i + 3];
        ASSERT_TRUE(copied.contains("Body_b64")) << copied.dump();
        EXPECT_EQ(test::unbase64(copied["Body_b64"].get<std::string>()), "body of " + key);
        ASSERT_TRUE(assembled.contains("Body_b64")) << assembled.dump();
        EXPECT_EQ(test::unbase64(assembled["Body_b64"].get<std::string>()), "part of " + key);
        EXPECT_EQ(tagging["TagSet"], Json::array({{{"Key", "kind"}, {"Value", "key " + std::to_string(i)}}}));
        // boto3 leaves "Uploads" out of the answer when there are none, so its absence proves that
        // the abort reached the right key.
        EXPECT_FALSE(uploads.contains("Uploads")) << uploads.dump();
    }
    EXPECT_EQ(get_body(*client, bucket, "b"), "decoy");
    EXPECT_EQ(get_body(*client, bucket, "a/b"), "decoy");
}

}  // namespace
}  // namespace av
