// Web imports run end to end: a loopback web server as the source (reached only through the test
// program's own fetch policy; the program's public-address check stays on) and moto_server as the
// bucket, checked with boto3. Retries, continuation with Range and If-Range after a cut, the
// SHA-256 check and the refusals that no retry cures.
#include "base/sha256.hpp"
#include "http_test_server.hpp"
#include "transfer/web_source.hpp"
#include "transfer_fixture.hpp"
#include "web_source_seam.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace av::test {
namespace {

// The source is 65536 bytes and a cut reply ends after 20000, so a continuation has 45536 bytes
// left to fetch. The cut must stay below the size, or no rest would be left to ask for.
constexpr std::size_t kSourceSize = 65536;
constexpr std::size_t kCutAt = 20000;

// The i / 251 term shifts the pattern every 251 bytes, so it does not simply repeat with the
// 256-byte period of i * 131: byte 0 is 0, while byte 256 is 1. A rest joined at the wrong offset
// therefore shows up in the SHA-256 even when the size is right.
std::string source_bytes() {
    std::string bytes(kSourceSize, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    return bytes;
}

std::string sha256_of(std::string_view bytes) {
    Sha256 digest;
    digest.update(bytes);
    return digest.hex();
}

// The tag goes out exactly as given, so callers pass its quotes and any W/ prefix themselves; an
// empty one leaves the header out.
HttpReply file_reply(const std::string& etag) {
    HttpReply reply;
    reply.body = source_bytes();
    reply.headers.push_back({"Content-Type", "application/octet-stream"});
    if (!etag.empty()) reply.headers.push_back({"ETag", etag});
    return reply;
}

// The rest of the source from the requested offset, as a 206 answer with validator `etag`.
HttpReply rest_reply(std::size_t from, const std::string& etag) {
    HttpReply reply;
    reply.status = 206;
    reply.body = source_bytes().substr(from);
    reply.headers.push_back({"ETag", etag});
    // The last position in Content-Range is inclusive, hence the minus one: from 20000 the header
    // reads "bytes 20000-65535/65536".
    reply.headers.push_back({"Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(kSourceSize - 1) +
                                                  "/" + std::to_string(kSourceSize)});
    return reply;
}

class UrlImportTest : public TransferTest {
protected:
    UrlImportTest() {
        add_profile("p1");
        make_bucket("import-bucket");
    }

    // Lets the tests reach the loopback server for as long as the fixture lives; a test that wants
    // the program's own rules puts a narrower scope on top.
    test::ScopedWebSourcePolicy loopback_reachable_{test::loopback_web_source_policy()};

    // Defaults that a plain import stays within: three attempts, and a limit of 1 MiB against a
    // source of 64 KiB. The profile's identity is taken at the moment of the call, so a source
    // built before a profile edit carries the old one.
    UrlSource source(const std::string& path) const {
        UrlSource s;
        s.max_attempts = 3;
        s.max_bytes = 1 << 20;
        s.profile_identity = profile_client_key(profiles->lookup_profile("p1"));
        s.source_url = server.base_url() + path;
        return s;
    }

    // The local path stays empty and the size 0 because the bytes come from the web; it is the
    // UrlSource put into `kind` that turns this upload job into an import.
    TransferJob import_job(const std::string& key, UrlSource from) {
        auto job = new_transfer_job(TransferType::Upload, "p1", "import-bucket", std::nullopt, key, "", 0);
        job.kind = std::move(from);
        return job;
    }

    void expect_imported(const std::string& key) {
        auto d = digest("import-bucket", key);
        EXPECT_EQ(d["size"], kSourceSize) << d.dump();
        EXPECT_EQ(d["sha256"], sha256_of(source_bytes()));
    }

    // A HEAD answer has no body to carry an error code, so boto3 reports the bare status "404" for
    // a missing key.
    void expect_absent(const std::string& key) {
        EXPECT_EQ(boto("head_object", {{"Bucket", "import-bucket"}, {"Key", key}})["error"], "404") << key;
    }

    HttpTestServer server;
};

TEST_F(UrlImportTest, BusyAnswersAreRetriedAndTheChecksumIsVerified) {
    std::atomic<int> calls{0};
    server.on("/f", [&](const RecordedRequest&) {
        // The counter includes the request being answered: 1 and 2 get 503 and 3 gets the file,
        // which uses up exactly the three attempts that source() allows.
        return ++calls <= 2 ? HttpReply::text(503, "busy") : file_reply("\"v1\"");
    });
    auto from = source("/f");
    from.sha256 = sha256_of(source_bytes());
    // An upper-case checksum must match as well, so the comparison has to ignore case. The cast to
    // unsigned char is needed because toupper is undefined for negative values other than EOF.
    for (auto& c : *from.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    from.headers = {{"X-Token", "abc"}};
    auto job = import_job("web/file.bin", from);
    run_one(job);
    ASSERT_EQ(status(job.id), TransferStatus::completed()) << status(job.id).message();
    expect_imported("web/file.bin");
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2].header("x-token"), "abc");
    // The busy answers delivered none of the file, so the last attempt has nothing to continue and
    // asks for all of it.
    EXPECT_FALSE(seen[2].header("range"));
}

TEST_F(UrlImportTest, ACutTransferContinuesWithRangeAndIfRange) {
    server.on("/f", [&](const RecordedRequest& request) {
        // The Range header tells the attempts apart: without it the reply breaks off after 20000
        // bytes, with it the remaining 45536 follow. The handler does not read the offset, so the
        // check of "bytes=20000-" below is what proves the client asked for the right one.
        if (!request.header("range")) {
            auto reply = file_reply("\"v1\"");
            reply.cut_after = kCutAt;
            return reply;
        }
        return rest_reply(kCutAt, "\"v1\"");
    });
    auto job = import_job("resumed.bin", source("/f"));
    run_one(job);
    ASSERT_EQ(status(job.id), TransferStatus::completed()) << status(job.id).message();
    expect_imported("resumed.bin");
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].header("range"), "bytes=" + std::to_string(kCutAt) + "-");
    EXPECT_EQ(seen[1].header("if-range"), "\"v1\"");
}

// A weak validator cannot guard a continuation: the next attempt asks for the whole file again.
TEST_F(UrlImportTest, WithoutAStrongETagACutTransferStartsOver) {
    std::atomic<int> calls{0};
    server.on("/f", [&](const RecordedRequest&) {
        auto reply = file_reply("W/\"v1\"");
        // Only the first reply is cut; cutting each one would use up the attempts without a whole
        // file ever arriving.
        if (++calls == 1) reply.cut_after = kCutAt;
        return reply;
    });
    auto job = import_job("again.bin", source("/f"));
    run_one(job);
    ASSERT_EQ(status(job.id), TransferStatus::completed()) << status(job.id).message();
    expect_imported("again.bin");
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_FALSE(seen[1].header("range"));
    EXPECT_FALSE(seen[1].header("if-range"));
}

// Each refusal fails the job with its text after the given number of requests, and nothing
// reaches the bucket.
TEST_F(UrlImportTest, RefusalsLeaveTheBucketUntouched) {
    // `adjust` changes the default source before the job is made, `requests` is how many the
    // server must see for that case, and `text` is the complete failure message.
    struct Case {
        const char* path;
        HttpHandler handler;
        std::function<void(UrlSource&)> adjust;
        std::size_t requests;
        const char* text;
    };
    auto no_change = [](UrlSource&) {};
    // With three attempts allowed, a count of 1 shows that the refusal is final. "/busy" is the
    // temporary fault: its limit is lowered to 2 and both attempts are spent. "/large" sets a
    // limit of 1000 bytes against a source of 65536.
    std::vector<Case> cases = {
        {"/wrong-sum", [](const RecordedRequest&) { return file_reply("\"v1\""); },
         [](UrlSource& s) { s.sha256 = std::string(64, '0'); }, 1,
         "Configuration error: SHA-256 mismatch. Nothing was uploaded."},
        {"/gone", [](const RecordedRequest&) { return HttpReply::text(404, "no"); }, no_change, 1,
         "Configuration error: Source returned HTTP 404. Check access or replace an expired source URL before "
         "retrying."},
        {"/busy", [](const RecordedRequest&) { return HttpReply::text(503, "busy"); },
         [](UrlSource& s) { s.max_attempts = 2; }, 2, "S3 error: Source returned HTTP 503. Retry later."},
        {"/large", [](const RecordedRequest&) { return file_reply("\"v1\""); },
         [](UrlSource& s) { s.max_bytes = 1000; }, 1, "Configuration error: Source exceeds the configured size limit."},
        {"/gzip",
         [](const RecordedRequest&) {
             auto reply = file_reply("\"v1\"");
             // The body is still the plain source; the header alone has to cause the refusal.
             reply.headers.push_back({"Content-Encoding", "gzip"});
             return reply;
         },
         no_change, 1,
         "Configuration error: Source ignored identity encoding; use a direct uncompressed download URL."},
        {"/changed",
         [](const RecordedRequest& request) {
             // The first 20000 bytes came from "v1" and this rest is labelled "v2"; joining them
             // would mix two versions, so the job must stop at its second request although a third
             // is allowed.
             if (request.header("range")) return rest_reply(kCutAt, "\"v2\"");
             auto reply = file_reply("\"v1\"");
             reply.cut_after = kCutAt;
             return reply;
         },
         no_change, 2,
         "Configuration error: Source changed or returned an invalid resume response. Retry from the beginning."},
    };
    for (const auto& c : cases) {
        server.on(c.path, c.handler);
        auto from = source(c.path);
        c.adjust(from);
        // The server's record grows over the whole loop, so each case counts from where the
        // previous one ended.
        std::size_t before = server.requests().size();
        auto job = import_job(std::string("refused") + c.path, from);
        run_one(job);
        EXPECT_EQ(status(job.id), TransferStatus::failed(c.text)) << c.path;
        EXPECT_EQ(server.requests().size() - before, c.requests) << c.path;
        expect_absent(std::string("refused") + c.path);
    }
}

TEST_F(UrlImportTest, WithoutTheTestSeamTheLoopbackServerIsRefused) {
    // Replaces the fixture's loopback policy with the default one until the test ends; it has to
    // be in place before the job runs.
    const test::ScopedWebSourcePolicy program_rules{WebSourcePolicy{}};
    server.on("/f", [](const RecordedRequest&) { return file_reply("\"v1\""); });
    auto job = import_job("private.bin", source("/f"));
    run_one(job);
    EXPECT_EQ(status(job.id),
              TransferStatus::failed("Configuration error: URL imports and access checks require a public "
                                     "internet address; private/local networks are blocked."));
    // The refusal comes before any request is sent, not after an answer has been read.
    EXPECT_TRUE(server.requests().empty());
    expect_absent("private.bin");
}

TEST_F(UrlImportTest, EditedConnectionSettingsOrALostURLRefuseTheImport) {
    server.on("/f", [](const RecordedRequest&) { return file_reply("\"v1\""); });
    auto edited = import_job("edited.bin", source("/f"));
    // The order matters: the job already holds the identity from before this edit, so the two no
    // longer agree when it runs.
    touch_profile("p1");
    run_one(edited);
    EXPECT_EQ(status(edited.id),
              TransferStatus::failed("Configuration error: Connection settings changed. Import the URLs again."));

    // Built after the edit, this source carries the current identity, so the missing URL is the
    // one thing left to refuse.
    auto from = source("/f");
    from.source_url.reset();
    auto restarted = import_job("restarted.bin", from);
    run_one(restarted);
    EXPECT_EQ(
        status(restarted.id),
        TransferStatus::failed(
            "Configuration error: Source URLs are not saved. Use Edit source to re-enter the URL after restarting."));
    EXPECT_TRUE(server.requests().empty());
}

// A replacement names the ETag the user saw: the import replaces exactly that object.
TEST_F(UrlImportTest, AReplacementKeepsToTheObjectTheUserSaw) {
    server.on("/f", [](const RecordedRequest&) { return file_reply("\"v1\""); });
    boto("put_object",
         {{"Bucket", "import-bucket"}, {"Key", "old.bin"}, {"Body", "old"}, {"ContentType", "text/x-old"}});
    auto seen_etag = boto("head_object", {{"Bucket", "import-bucket"}, {"Key", "old.bin"}})["ETag"].get<std::string>();

    auto stale = source("/f");
    // A well-formed ETag that is not the stored object's, as if the object had changed since the
    // user looked.
    stale.expected_etag = "\"0123456789abcdef0123456789abcdef\"";
    auto refused = import_job("old.bin", stale);
    run_one(refused);
    EXPECT_EQ(status(refused.id).kind(), TransferStatus::Kind::Failed);
    // Still the three bytes of "old".
    EXPECT_EQ(digest("import-bucket", "old.bin")["size"], 3);

    auto current = source("/f");
    current.expected_etag = seen_etag;
    auto job = import_job("old.bin", current);
    run_one(job);
    ASSERT_EQ(status(job.id), TransferStatus::completed()) << status(job.id).message();
    expect_imported("old.bin");
    // The source is served as application/octet-stream, yet the replaced object keeps the content
    // type it had.
    EXPECT_EQ(digest("import-bucket", "old.bin")["content_type"], "text/x-old");
}

}  // namespace
}  // namespace av::test
