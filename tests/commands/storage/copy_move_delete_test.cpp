// Copy, move, download, upload and deletion of objects against moto_server; the fault proxy
// scripts the failures (a 200 answer with an Error body, a failing DeleteObjects batch) and changes
// the source while it is being copied.
#include "http_test_server.hpp"
#include "s3_fault_proxy.hpp"
#include "storage_fixture.hpp"

#include <openssl/evp.h>

#include <fstream>
#include <sstream>

namespace av::test {
namespace {

// Tests copying, moving, downloading, uploading and deleting objects, mostly by comparing what the
// server holds afterwards. The program reaches moto_server through the proxy, while boto and
// moto.put_objects go there directly, so the proxy's counts and rules concern the program's own
// requests. Where a test needs a failure, it adds the proxy rule before the command it is meant
// for. Two rules run through the tests: what already exists at the destination is not overwritten,
// and a move removes its source only after copying. One test uses a plain HTTP server instead, to
// look into the request bodies.
class CopyMove : public StorageCommandsTest {
protected:
    // The buckets are made past the proxy; SameKeySubtreeAndStaleProfile needs this when it
    // expects an empty request log.
    CopyMove() {
        add_profile("p1", proxy.endpoint());
        make_bucket("src");
        make_bucket("dst");
    }
    // p1 is the active profile, so these arguments pass the profile check; a test that wants to
    // fail it erases the field or writes its own arguments.
    Json copy_args(const std::string& source, const std::string& destination, const std::string& dst_bucket = "dst") {
        return {{"sourceBucket", "src"},
                {"sourceKey", source},
                {"destinationBucket", dst_bucket},
                {"destinationKey", destination},
                {"expectedProfileId", "p1"}};
    }
    // S3 leaves Contents out when nothing is found, hence the fallback to an empty array. This
    // reads one page, at most 1000 keys in sorted order, which is enough for the small buckets
    // compared here.
    std::vector<std::string> keys(const std::string& bucket) {
        std::vector<std::string> out;
        for (const auto& o : boto("list_objects_v2", {{"Bucket", bucket}}).value("Contents", Json::array()))
            out.push_back(o["Key"]);
        return out;
    }
    // The body comes back in base64, so the expected values in the tests are encoded too. An empty
    // string can mean an empty object or a failed read; use keys to tell whether the object
    // exists.
    std::string body(const std::string& bucket, const std::string& key) {
        return boto("get_object", {{"Bucket", bucket}, {"Key", key}}).value("Body_b64", "");
    }

    S3FaultProxy proxy{moto.port()};
};

TEST_F(CopyMove, CopyKeepsMetadataTagsAndGrants) {
    // The blank and the plus sign in the key are easily mixed up in URLs, so a copy source that is
    // not encoded properly would miss this object.
    boto("put_object", {{"Bucket", "src"},
                        {"Key", "dir/a b+c.txt"},
                        {"Body", "content"},
                        {"ContentType", "text/csv"},
                        {"Metadata", {{"origin", "scanner"}}},
                        {"Tagging", "project=alpha"}});
    // An S3 copy does not take the grants along by itself, so equal grants below mean that the
    // command carried them over.
    boto("put_object_acl", {{"Bucket", "src"}, {"Key", "dir/a b+c.txt"}, {"ACL", "public-read"}});

    EXPECT_EQ(ok("copy_object", copy_args("dir/a b+c.txt", "copied.txt")), Json());
    auto head = boto("head_object", {{"Bucket", "dst"}, {"Key", "copied.txt"}});
    EXPECT_EQ(head["ContentType"], "text/csv");
    EXPECT_EQ(head["Metadata"], Json({{"origin", "scanner"}}));
    EXPECT_EQ(boto("get_object_tagging", {{"Bucket", "dst"}, {"Key", "copied.txt"}})["TagSet"],
              Json::parse(R"([{"Key":"project","Value":"alpha"}])"));
    EXPECT_EQ(boto("get_object_acl", {{"Bucket", "dst"}, {"Key", "copied.txt"}})["Grants"],
              boto("get_object_acl", {{"Bucket", "src"}, {"Key", "dir/a b+c.txt"}})["Grants"]);
    EXPECT_EQ(body("dst", "copied.txt"), body("src", "dir/a b+c.txt"));
}

TEST_F(CopyMove, CopyNeverReplacesAnExistingObject) {
    moto.put_objects("src", {"a.txt"});
    // Written past the proxy, so this upload does not add to the PUT count checked below.
    boto("put_object", {{"Bucket", "dst"}, {"Key", "a.txt"}, {"Body", "precious"}});
    EXPECT_EQ(err("copy_object", copy_args("a.txt", "a.txt")), "S3 error: service error");
    EXPECT_EQ(body("dst", "a.txt"), "cHJlY2lvdXM=");  // "precious"
    EXPECT_EQ(proxy.count("PUT", "/dst/a.txt"), 0) << "refused before the copy was sent";
}

TEST_F(CopyMove, SameKeySubtreeAndStaleProfile) {
    // Copying a key onto itself is answered as done before the profile is checked; otherwise the
    // stale profile id would be refused.
    EXPECT_EQ(ok("copy_object", {{"sourceBucket", "src"},
                                 {"sourceKey", "a"},
                                 {"destinationBucket", "src"},
                                 {"destinationKey", "a"},
                                 {"expectedProfileId", "stale"}}),
              Json());
    // photos/2024 begins with photos/, so the copy would land inside the folder it reads.
    EXPECT_EQ(err("copy_object", copy_args("photos/", "photos/2024", "src")),
              "Configuration error: Cannot copy or move folder 'photos/' into its own subtree 'photos/2024'");
    auto no_profile = copy_args("a", "b");
    no_profile.erase("expectedProfileId");
    // A missing expectedProfileId is treated like a changed profile, so the command does not run
    // on whichever profile happens to be active.
    EXPECT_EQ(err("move_object", no_profile),
              "Configuration error: The active profile changed. Copy or select the items again.");
    EXPECT_EQ(proxy.requests().size(), 0u);
}

TEST_F(CopyMove, FolderCopyCreatesTheMissingMarker) {
    // No object is called photos/ itself, so the marker has to be made by the command. photos-old/
    // begins with the same letters but lacks the slash in that place and must not be copied.
    moto.put_objects("src", {"photos/a.jpg", "photos/2020/b.jpg", "photos-old/c.jpg"});
    // The destination is given without a closing slash; as the source is a folder, it is taken as
    // backup/.
    ok("copy_object", copy_args("photos/", "backup"));
    EXPECT_EQ(keys("dst"), (std::vector<std::string>{"backup/", "backup/2020/b.jpg", "backup/a.jpg"}));
    EXPECT_EQ(body("dst", "backup/"), "");

    // A folder with its own marker copies it like any object.
    boto("put_object", {{"Bucket", "src"}, {"Key", "docs/"}, {"Body", ""}});
    moto.put_objects("src", {"docs/x"});
    ok("copy_object", copy_args("docs/", "docs2/"));
    EXPECT_EQ(keys("dst"),
              (std::vector<std::string>{"backup/", "backup/2020/b.jpg", "backup/a.jpg", "docs2/", "docs2/x"}));
}

TEST_F(CopyMove, MoveDeletesSourcesOnlyAfterEveryCopy) {
    moto.put_objects("src", {"f/1", "f/2", "f/3", "f/4"});
    boto("put_object", {{"Bucket", "dst"}, {"Key", "g/3"}, {"Body", "taken"}});
    // g/1 and g/2 were copied before g/3 proved to be taken, and g/4 was not made. The sources all
    // stay, even those already copied, and the finished copies are not taken back.
    EXPECT_EQ(err("move_object", copy_args("f/", "g/")), "S3 error: service error");
    EXPECT_EQ(keys("src"), (std::vector<std::string>{"f/1", "f/2", "f/3", "f/4"}));
    EXPECT_EQ(keys("dst"), (std::vector<std::string>{"g/1", "g/2", "g/3"}));

    boto("delete_object", {{"Bucket", "dst"}, {"Key", "g/3"}});
    // Goes to h/ because g/1 and g/2 are still there from the first attempt and would now be
    // refused as existing objects.
    ok("move_object", copy_args("f/", "h/"));
    EXPECT_TRUE(keys("src").empty());
    EXPECT_EQ(keys("dst"), (std::vector<std::string>{"g/1", "g/2", "h/1", "h/2", "h/3", "h/4"}));
}

TEST_F(CopyMove, MoveKeepsASourceThatChangedMeanwhile) {
    moto.put_objects("src", {"a.txt"});
    // Someone writes a new version of the source just as it is copied.
    proxy.add_rule({.method = "PUT",
                    .path_contains = "/dst/b.txt",
                    .fault = S3FaultProxy::act_first([this] {
                        // Runs when the copy request arrives and before it is passed on. The
                        // source then no longer matches what the command saw earlier, and yet the
                        // copy itself succeeds.
                        boto("put_object", {{"Bucket", "src"}, {"Key", "a.txt"}, {"Body", "newer"}});
                    })});
    auto answer = call("move_object", copy_args("a.txt", "b.txt"));
    ASSERT_FALSE(answer.ok);
    // The message has to give both halves of the outcome, the finished copy and the source that
    // was kept. Having the object twice is accepted, because a delete would lose the newer
    // content.
    EXPECT_EQ(answer.error(),
              "S3 error: Copied a.txt, but could not conditionally remove the source. It may have changed, or the "
              "provider may not support conditional deletion. The destination copy remains: service error");
    EXPECT_EQ(body("src", "a.txt"), "bmV3ZXI=");  // "newer" is still there
    EXPECT_EQ(keys("dst"), std::vector<std::string>{"b.txt"});

    // Changed after the last look, just before the delete: the server's If-Match keeps it.
    moto.put_objects("src", {"c.txt"});
    proxy.add_rule({.method = "DELETE",
                    .path_contains = "/src/c.txt",
                    .fault = S3FaultProxy::act_first([this] {
                        boto("put_object", {{"Bucket", "src"}, {"Key", "c.txt"}, {"Body", "newer"}});
                    })});
    // The keys are equal but the buckets are not, so this is a real move and not the case of a key
    // copied onto itself.
    EXPECT_TRUE(err("move_object", copy_args("c.txt", "c.txt")).starts_with("S3 error: Copied c.txt, but could not"));
    EXPECT_EQ(body("src", "c.txt"), "bmV3ZXI=");
}

TEST_F(CopyMove, CopyAnsweredWithErrorInA200Fails) {
    moto.put_objects("src", {"a.txt"});
    // S3 may answer a copy with status 200 and still report an error in the body, so the status
    // alone proves nothing. The rule stays in force for both commands, and "/dst/b" matches b.txt
    // as well as b2.txt.
    proxy.add_rule({.method = "PUT",
                    .path_contains = "/dst/b",
                    .times = -1,
                    .fault = S3FaultProxy::replace_body(S3FaultProxy::error_xml("InternalError", "copy broke"))});
    // The service's own code and message say what went wrong.
    EXPECT_EQ(err("copy_object", copy_args("a.txt", "b.txt")), "S3 error: service error: InternalError: copy broke");
    EXPECT_EQ(err("move_object", copy_args("a.txt", "b2.txt")), "S3 error: service error: InternalError: copy broke");
    EXPECT_EQ(keys("src"), std::vector<std::string>{"a.txt"}) << "a failed copy deletes nothing";
}

TEST_F(CopyMove, DownloadAndUploadNeverReplace) {
    boto("put_object", {{"Bucket", "src"}, {"Key", "report.pdf"}, {"Body", "pdf-bytes"}});
    // Neither "down" nor "deep" exists yet, so the download has to create the folders above the
    // file.
    auto target = dir / "down" / "deep" / "report.pdf";
    Json get{{"bucketName", "src"}, {"key", "report.pdf"}, {"localPath", target.string()}, {"expectedProfileId", "p1"}};
    ok("get_object", get);
    std::ifstream in(target);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "pdf-bytes");
    // The same request again: the file from the first download now stands in the way and must
    // stay.
    EXPECT_EQ(err("get_object", get), "IO error: The download destination already exists");
    // Looks at the whole folder, so a leftover would be noticed whatever its name.
    for (const auto& entry : std::filesystem::directory_iterator(target.parent_path()))
        EXPECT_EQ(entry.path().filename(), "report.pdf") << "no temporary file is left";

    // A link planted where the download goes is not followed.
    std::filesystem::create_symlink(dir / "elsewhere.pdf", dir / "down" / "link.pdf");
    // The link points to a file that does not exist. A check that follows links would find nothing
    // there, and the write would then create elsewhere.pdf.
    get["localPath"] = (dir / "down" / "link.pdf").string();
    EXPECT_FALSE(call("get_object", get).ok);
    EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere.pdf"));

    // A bare name lacks the folder, and the next path, ending in a slash, lacks the file name;
    // each has its own message.
    get["localPath"] = "report.pdf";
    EXPECT_EQ(err("get_object", get), "IO error: Choose a download directory");
    get["localPath"] = (dir / "down").string() + "/";
    EXPECT_EQ(err("get_object", get), "IO error: Choose a download filename");
    // An object without content must still produce a file, with a size of zero.
    boto("put_object", {{"Bucket", "src"}, {"Key", "empty"}, {"Body", ""}});
    ok("get_object",
       {{"bucketName", "src"}, {"key", "empty"}, {"localPath", (dir / "empty").string()}, {"expectedProfileId", "p1"}});
    EXPECT_EQ(std::filesystem::file_size(dir / "empty"), 0u);

    // The ending is in capitals, so the image/jpeg checked below shows that the content type is
    // found without regard to case.
    auto local = dir / "photo.JPG";
    std::ofstream(local) << "jpeg";
    Json put{
        {"bucketName", "src"}, {"key", "up/photo.JPG"}, {"localPath", local.string()}, {"expectedProfileId", "p1"}};
    ok("put_object", put);
    EXPECT_EQ(boto("head_object", {{"Bucket", "src"}, {"Key", "up/photo.JPG"}})["ContentType"], "image/jpeg");
    // Changes the local file, so that an overwrite of the object would show in its body.
    std::ofstream(local) << "other";
    EXPECT_EQ(err("put_object", put),
              "S3 error: An object named photo.JPG is already in this folder; nothing was overwritten.")
        << "never onto an existing key";
    EXPECT_EQ(body("src", "up/photo.JPG"), "anBlZw==");  // "jpeg"
}

TEST_F(CopyMove, DownloadHealsAWrongRegionUploadDoesNot) {
    boto("put_object", {{"Bucket", "src"}, {"Key", "r.txt"}, {"Body", "moved"}});
    // The rule applies to one request. The first GET is answered with the redirect, the bucket's
    // location is then asked for once, and the second GET passes; this gives the two GETs and the
    // one location request counted below.
    proxy.add_rule({.method = "GET",
                    .path_contains = "/src/r.txt",
                    .fault = S3FaultProxy::reply(301, S3FaultProxy::error_xml("PermanentRedirect", "elsewhere"))});
    ok("get_object", {{"bucketName", "src"},
                      {"bucketRegion", "ap-south-1"},
                      {"key", "r.txt"},
                      {"localPath", (dir / "r.txt").string()},
                      {"expectedProfileId", "p1"}});
    EXPECT_EQ(read_file(dir / "r.txt"), "moved");
    EXPECT_EQ(proxy.count("GET", "/src/r.txt"), 2);
    EXPECT_EQ(proxy.count("GET", "location"), 1);

    std::ofstream(dir / "up.txt") << "up";
    proxy.add_rule({.method = "PUT",
                    .path_contains = "/dst/up.txt",
                    .fault = S3FaultProxy::reply(301, S3FaultProxy::error_xml("PermanentRedirect", "elsewhere"))});
    // The redirect goes back to the caller as an error. The location count stays at 1, left over
    // from the download, so no region is looked up for an upload either.
    EXPECT_TRUE(err("put_object", {{"bucketName", "dst"},
                                   {"bucketRegion", "ap-south-1"},
                                   {"key", "up.txt"},
                                   {"localPath", (dir / "up.txt").string()},
                                   {"expectedProfileId", "p1"}})
                    .starts_with("S3 error: The service redirected the request (HTTP 301"));
    EXPECT_EQ(proxy.count("PUT", "/dst/up.txt"), 1) << "an upload is sent once";
    EXPECT_EQ(proxy.count("GET", "location"), 1);
}

// Gives the value that a Content-MD5 header must have: the raw digest in base64, not its
// hexadecimal form.
std::string md5_base64(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
    // The 16 bytes of an MD5 digest become 24 characters, and EVP_EncodeBlock adds a closing zero,
    // so 64 bytes are plenty. The returned length does not count that zero.
    unsigned char out[64];
    int n = EVP_EncodeBlock(out, digest, static_cast<int>(length));
    return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// Moves on by one character after a hit, so overlapping hits would be counted too; a tag such as
// <Key> cannot overlap itself.
int occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

// The numbers start at 0 and are not padded: a count of 2500 gives k0 to k2499.
std::vector<std::string> numbered_keys(int count) {
    std::vector<std::string> keys;
    for (int i = 0; i < count; ++i) keys.push_back("k" + std::to_string(i));
    return keys;
}

TEST_F(StorageCommandsTest, DeleteObjectsSendsSignedBatchesOfAThousand) {
    // Records the requests whole, so that their bodies and headers can be examined, and answers
    // with a result that names no failed key.
    HttpTestServer server;
    server.on_any([](const RecordedRequest&) { return HttpReply::text(200, "<DeleteResult/>"); });
    add_profile("p1", server.base_url());
    ok("delete_objects", {{"bucketName", "b"}, {"keys", numbered_keys(2500)}, {"expectedProfileId", "p1"}});
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    // S3 takes at most 1000 keys in one DeleteObjects request, so 2500 keys make batches of 1000,
    // 1000 and 500.
    const int sizes[] = {1000, 1000, 500};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(requests[i].method, "POST");
        EXPECT_EQ(requests[i].path(), "/b");
        EXPECT_NE(requests[i].target.find("delete"), std::string::npos);
        EXPECT_EQ(occurrences(requests[i].body, "<Key>"), sizes[i]);
        // The digest is worked out again from the body as it was received, so a header made from
        // any other text would be noticed.
        EXPECT_EQ(requests[i].header("Content-MD5"), md5_base64(requests[i].body));
    }
    // The first key is in the first batch and the last key in the third, so the order of the list
    // is kept and neither end is lost.
    EXPECT_NE(requests[0].body.find("<Key>k0</Key>"), std::string::npos);
    EXPECT_NE(requests[2].body.find("<Key>k2499</Key>"), std::string::npos);
}

TEST_F(CopyMove, DeleteObjectsAgainstTheServerAndItsFallback) {
    auto all = numbered_keys(2500);
    moto.put_objects("src", all);
    ok("delete_objects", {{"bucketName", "src"}, {"keys", all}, {"expectedProfileId", "p1"}});
    EXPECT_TRUE(keys("src").empty());
    // The same three batches as above, this time with a server that really deletes.
    EXPECT_EQ(proxy.count("POST", "delete"), 3);

    // A batch request that keeps failing: the keys go one by one.
    moto.put_objects("src", {"x", "y", "z"});
    // The rule lasts for two requests, the first attempt and one more after the bucket's location
    // was asked for, which is the single location request counted below. Each of the three keys
    // then gets a DELETE of its own.
    proxy.add_rule({.method = "POST",
                    .query_has = "delete",
                    .times = 2,
                    .fault = S3FaultProxy::reply(400, S3FaultProxy::error_xml("MalformedXML", "bad"))});
    ok("delete_objects", {{"bucketName", "src"}, {"keys", {"x", "y", "z"}}, {"expectedProfileId", "p1"}});
    EXPECT_TRUE(keys("src").empty());
    EXPECT_EQ(proxy.count("DELETE", "/src/"), 3);
    EXPECT_EQ(proxy.count("GET", "location"), 1);

    // Keys the server reports as not deleted end the command; later batches are not sent.
    proxy.add_rule({.method = "POST",
                    .query_has = "delete",
                    .fault = S3FaultProxy::reply(200,
                                                 "<DeleteResult><Error><Key>a</Key><Code>AccessDenied</Code>"
                                                 "<Message>Access Denied</Message></Error><Error><Key>b</Key>"
                                                 "</Error></DeleteResult>")});
    // Taken before the command, so that the comparison below counts just the requests this command
    // adds.
    const int posts = proxy.count("POST", "delete");
    // The batch was answered with status 200, so the failures have to be read from its body. The
    // entry for b has neither code nor message, and "Unknown" and "Delete failed" stand in for
    // them.
    EXPECT_EQ(
        err("delete_objects", {{"bucketName", "src"}, {"keys", numbered_keys(1500)}, {"expectedProfileId", "p1"}}),
        "S3 error: Failed to delete some objects in bucket 'src': a (AccessDenied: Access Denied), b (Unknown: "
        "Delete failed)");
    // 1500 keys would need two batches; a single further POST means the second was held back.
    EXPECT_EQ(proxy.count("POST", "delete"), posts + 1);
    // An empty list leaves nothing to do and is not an error.
    EXPECT_EQ(ok("delete_objects", {{"bucketName", "src"}, {"keys", Json::array()}, {"expectedProfileId", "p1"}}),
              Json());
}

}  // namespace
}  // namespace av::test
