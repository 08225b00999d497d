// Objects above 5 GiB: the multipart copy and the in-place rewrite of a content-type change,
// against a scripted S3 peer that serves a virtual 5 GiB + 1 byte object and records every request.
#include "http_test_server.hpp"
#include "storage_fixture.hpp"

#include <atomic>

namespace av::test {
namespace {

// Forty parts of 128 MiB (134217728 bytes) cover exactly 5368709120 bytes, so the one extra byte
// passes 5 GiB and forces a 41st part. The part counts and the last range checked below follow
// from this value.
constexpr const char* kSize = "5368709121";
// The inner quotes belong to the ETag value, so the If-Match comparisons below expect them as
// well.
constexpr const char* kEtag = "\"0123456789abcdef0123456789abcdef\"";

// The virtual object "b/big"; "b/big-copy" does not exist until completed.
class VirtualPeer {
public:
    // The members are already constructed when this body runs, so the handler can use the flag and
    // the counter. It captures this, so the peer has to stay at one address for as long as the
    // server may call it.
    VirtualPeer() {
        server.on_any([this](const RecordedRequest& r) { return answer(r); });
    }
    HttpTestServer server;
    std::atomic<bool> changed_before_completion{false};
    std::atomic<int> heads{0};

    // Matches a substring of the whole target, so a path can be part of the pattern. "uploads"
    // finds the request that starts an upload and "uploadId=" those that act on it, since neither
    // text occurs in the other.
    std::vector<RecordedRequest> requests_with(const std::string& method, const std::string& query) {
        std::vector<RecordedRequest> out;
        for (auto& r : server.requests())
            if (r.method == method && r.target.find(query) != std::string::npos) out.push_back(r);
        return out;
    }

private:
    HttpReply xml(std::string body) {
        auto reply = HttpReply::text(200, std::move(body));
        reply.headers.push_back({"Content-Type", "application/xml"});
        return reply;
    }
    HttpReply answer(const RecordedRequest& r) {
        const auto path = r.path();
        const auto& t = r.target;
        // The path is compared whole, so a HEAD of b/big-copy falls through to the 404 below and
        // does not advance the counter.
        if (r.method == "HEAD" && path == "/b/big") {
            // The last look before the completion sees a new object when the test asks for one.
            const bool late = ++heads > 1;
            HttpReply reply;
            reply.headers = {
                {"Content-Length", kSize},      {"ETag", late && changed_before_completion ? "\"ffff\"" : kEtag},
                {"Content-Type", "text/plain"}, {"Cache-Control", "max-age=5"},
                {"x-amz-meta-owner", "ana"},    {"Last-Modified", "Wed, 01 May 2024 10:00:00 GMT"}};
            return reply;
        }
        if (r.method == "HEAD") return HttpReply::text(404, "");
        if (r.method == "GET" && t.find("acl") != std::string::npos)
            return xml(R"(<AccessControlPolicy><Owner><ID>owner-id</ID></Owner><AccessControlList><Grant>)"
                       R"(<Grantee xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:type="CanonicalUser">)"
                       R"(<ID>owner-id</ID></Grantee><Permission>FULL_CONTROL</Permission></Grant></AccessControlList>)"
                       R"(</AccessControlPolicy>)");
        // The blank in the tag value makes the encoding visible: it has to come back as a%20b in
        // the x-amz-tagging header of the new upload.
        if (r.method == "GET" && t.find("tagging") != std::string::npos)
            return xml("<Tagging><TagSet><Tag><Key>team</Key><Value>a b</Value></Tag></TagSet></Tagging>");
        if (r.method == "POST" && t.find("uploads") != std::string::npos)
            return xml("<InitiateMultipartUploadResult><UploadId>up-1</UploadId></InitiateMultipartUploadResult>");
        if (r.method == "PUT" && t.find("partNumber=") != std::string::npos)
            return xml("<CopyPartResult><ETag>\"part\"</ETag></CopyPartResult>");
        if (r.method == "POST" && t.find("uploadId=") != std::string::npos)
            return xml("<CompleteMultipartUploadResult><ETag>\"done-41\"</ETag></CompleteMultipartUploadResult>");
        if (r.method == "DELETE" && t.find("uploadId=") != std::string::npos) return HttpReply::text(204, "");
        // A request outside the script gets an error, so an unplanned call is not mistaken for a
        // success.
        return HttpReply::text(500, "unexpected request");
    }
};

class LargeCopy : public StorageCommandsTest {
protected:
    LargeCopy() { add_profile("p1", peer.server.base_url()); }
    VirtualPeer peer;
};

TEST_F(LargeCopy, InPlaceRewriteCompletesOnlyOntoTheCopiedObject) {
    ok("set_object_content_type",
       {{"bucketName", "b"}, {"key", "big"}, {"contentType", "Text/CSV"}, {"expectedProfileId", "p1"}});

    auto start = peer.requests_with("POST", "uploads");
    ASSERT_EQ(start.size(), 1u);
    // "Text/CSV" was sent, so the type is put in lower case before it is stored. The other headers
    // come from the HEAD, the tagging and the ACL answers, because a multipart upload takes over
    // nothing from its source by itself.
    EXPECT_EQ(start[0].header("Content-Type"), "text/csv");
    EXPECT_EQ(start[0].header("Cache-Control"), "max-age=5");
    EXPECT_EQ(start[0].header("x-amz-meta-owner"), "ana");
    EXPECT_EQ(start[0].header("x-amz-tagging"), "team=a%20b");
    EXPECT_EQ(start[0].header("x-amz-grant-full-control"), "id=\"owner-id\"");

    auto parts = peer.requests_with("PUT", "partNumber=");
    ASSERT_EQ(parts.size(), 41u);
    for (const auto& part : parts) {
        // With the condition on every part, a source replaced midway cannot yield an object mixed
        // from two versions.
        EXPECT_EQ(part.header("x-amz-copy-source-if-match"), kEtag);
        EXPECT_EQ(part.header("x-amz-copy-source"), "b/big");
    }
    // Ranges include both ends: the first part stops at 134217728 - 1, and the last one starts and
    // stops at byte 5368709120.
    EXPECT_EQ(parts.front().header("x-amz-copy-source-range"), "bytes=0-134217727");
    EXPECT_EQ(parts.back().header("x-amz-copy-source-range"), "bytes=5368709120-5368709120");

    auto complete = peer.requests_with("POST", "uploadId=up-1");
    ASSERT_EQ(complete.size(), 1u);
    // The key already holds the object being rewritten, so the completion is tied to its ETag.
    // If-None-Match would refuse the rewrite here.
    EXPECT_EQ(complete[0].header("If-Match"), kEtag);
    EXPECT_FALSE(complete[0].header("If-None-Match"));
    EXPECT_TRUE(peer.requests_with("DELETE", "uploadId").empty());
}

TEST_F(LargeCopy, InPlaceRewriteOfAnObjectThatChangedIsAbortedNotCompleted) {
    peer.changed_before_completion = true;
    EXPECT_EQ(
        err("set_object_content_type",
            {{"bucketName", "b"}, {"key", "big"}, {"contentType", "text/csv"}, {"expectedProfileId", "p1"}}),
        "S3 error: Could not complete multipart object copy for s3://b/big: the object changed while it was copied");
    // The start of the upload does not count here, as its target has "uploads" and not
    // "uploadId=". The single DELETE below drops the parts already copied.
    EXPECT_TRUE(peer.requests_with("POST", "uploadId=").empty());
    EXPECT_EQ(peer.requests_with("DELETE", "uploadId=up-1").size(), 1u);
}

TEST_F(LargeCopy, CopyToAnotherKeyNeverReplaces) {
    ok("copy_object", {{"sourceBucket", "b"},
                       {"sourceKey", "big"},
                       {"destinationBucket", "b"},
                       {"destinationKey", "big-copy"},
                       {"expectedProfileId", "p1"}});
    auto start = peer.requests_with("POST", "uploads");
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0].path(), "/b/big-copy");
    EXPECT_EQ(start[0].header("Content-Type"), "text/plain");
    auto complete = peer.requests_with("POST", "uploadId=up-1");
    ASSERT_EQ(complete.size(), 1u);
    // The star lets the completion succeed only while no object exists under the destination key,
    // which also covers one created during the copy.
    EXPECT_EQ(complete[0].header("If-None-Match"), "*");
    EXPECT_FALSE(complete[0].header("If-Match"));
    EXPECT_EQ(peer.requests_with("PUT", "/b/big-copy?partNumber=").size(), 41u);
}

}  // namespace
}  // namespace av::test
