// Public addresses (computed), their anonymous check against a loopback web server, and presigned
// addresses that plain curl downloads from moto_server.
#include "commands/storage/urls.hpp"
#include "error_text.hpp"
#include "http_test_server.hpp"
#include "storage_fixture.hpp"
#include "transfer/web_source.hpp"
#include "web_source_seam.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

namespace av::test {
namespace {

// A custom endpoint profile with dummy keys, enough for addresses that are computed without a
// request.
Profile endpoint_profile(const std::string& endpoint) {
    Profile p;
    p.id = "p";
    p.name = "p";
    p.credential_type = CustomEndpointCredentials{endpoint, "k", "s"};
    return p;
}

TEST(PublicUrl, RulesOfTheAddress) {
    auto p = endpoint_profile(" storage.example.com:9000/ ");
    // The slash of the key stays a separator, while the space becomes %20 and the plus %2B, since
    // some servers read a bare plus as a space.
    EXPECT_EQ(build_public_url(p, "photos", std::nullopt, "a b/c+d.txt"),
              "https://storage.example.com:9000/photos/a%20b/c%2Bd.txt");
    // The two bytes are the UTF-8 form of one letter, and each is percent-encoded by itself.
    EXPECT_EQ(build_public_url(p, "photos", std::nullopt, "\xC3\xBC.txt"),
              "https://storage.example.com:9000/photos/%C3%BC.txt");
    // A segment that merely starts with a dot is kept, and so is the empty one in a//b below: they
    // belong to the key, and tidying them would address another object. A segment of dots alone is
    // refused further down.
    EXPECT_EQ(build_public_url(p, "photos", std::nullopt, "a/.b/c"), "https://storage.example.com:9000/photos/a/.b/c");
    EXPECT_EQ(build_public_url(p, "photos", std::nullopt, "a//b"), "https://storage.example.com:9000/photos/a//b");

    // A public base URL takes the place of the endpoint. The bucket is then left out of the path
    // until include_bucket asks for it.
    p.public_urls.base_url = "https://cdn.example.com/files/";
    EXPECT_EQ(build_public_url(p, "photos", std::nullopt, "x.jpg"), "https://cdn.example.com/files/x.jpg");
    p.public_urls.include_bucket = true;
    EXPECT_EQ(build_public_url(p, "photos", std::nullopt, "x.jpg"), "https://cdn.example.com/files/photos/x.jpg");
    // The override of a bucket wins over base_url. It stands for the bucket itself, so photos is
    // not added to the path although include_bucket is still true.
    p.public_urls.bucket_overrides["photos"] = "https://photos.example.net/";
    EXPECT_EQ(build_public_url(p, "photos", std::nullopt, "x.jpg"), "https://photos.example.net/x.jpg");

    // The endpoint passed here is gone once the credentials are replaced; with manual credentials
    // the host is built from the region.
    Profile aws = endpoint_profile("unused");
    aws.credential_type = ManualCredentials{"k", "s"};
    aws.region = "eu-central-1";
    EXPECT_EQ(build_public_url(aws, "b", std::nullopt, "k"), "https://s3.eu-central-1.amazonaws.com/b/k");
    // A region given with the call wins over the profile's eu-central-1, and a cn- region gets the
    // amazonaws.com.cn domain.
    EXPECT_EQ(build_public_url(aws, "b", std::string("cn-north-1"), "k"), "https://s3.cn-north-1.amazonaws.com.cn/b/k");

    struct Case {
        Profile profile;
        std::string bucket;
        // nullopt falls back to the region of the profile, as in the calls above. An empty string
        // counts as a given region and is refused.
        std::optional<std::string> region;
        std::string key;
        std::string error;
    } refused[] = {
        {p, "photos", std::nullopt, "dir/", "Configuration error: Choose files, not folders, to copy public URLs."},
        {p, "a/b", std::nullopt, "k", "Configuration error: Choose files, not folders, to copy public URLs."},
        {p, "photos", std::nullopt, "a/../b",
         "Configuration error: Keys containing dot-only path segments cannot safely form public URLs."},
        {aws, "b", std::string(""), "k", "Configuration error: Configure a public base URL for this region."},
        {aws, "b", std::string("eu west"), "k", "Configuration error: Configure a public base URL for this region."},
    };
    for (const auto& c : refused)
        EXPECT_EQ(error_of([&] { build_public_url(c.profile, c.bucket, c.region, c.key); }), c.error) << c.key;
    // The bucket has to be one without an override: for photos the override would win and this
    // base URL would not be used.
    p.public_urls.base_url = "https://cdn.example.com/?x=1";
    EXPECT_EQ(error_of([&] { build_public_url(p, "other", std::nullopt, "k"); }),
              "Configuration error: Public base URLs cannot contain a query or fragment.");
}

class Urls : public StorageCommandsTest {
protected:
    // The profile talks to moto_server directly, so the public addresses expected below start with
    // its endpoint.
    Urls() { add_profile("p1", moto.endpoint()); }
    // Lets the check reach the loopback test server, which the program itself never may.
    void allow_loopback() { loopback_reachable_.emplace(test::loopback_web_source_policy()); }

private:
    // Empty until a test calls allow_loopback(), so the normal policy holds up to that point.
    // GoogleTest builds a new fixture for each test, which ends the exception with the test that
    // asked for it.
    std::optional<test::ScopedWebSourcePolicy> loopback_reachable_;
};

TEST_F(Urls, PublicUrlsOfASelection) {
    Json args{{"bucket", "photos"}, {"keys", {"a.jpg", "b c.jpg", "a.jpg"}}, {"expectedProfileId", "p1"}};
    auto urls = ok("get_public_urls", args);
    // The answer keeps the order and the repeats of the selection, so the address at index i
    // belongs to the key at index i.
    EXPECT_EQ(urls, Json::array({moto.endpoint() + "/photos/a.jpg", moto.endpoint() + "/photos/b%20c.jpg",
                                 moto.endpoint() + "/photos/a.jpg"}));
    // An override replaces the computed address of its key. The empty one for a.jpg is accepted
    // and does not fail the call.
    args["overrides"] = {{"b c.jpg", "https://typed.example.com/b.jpg"}, {"a.jpg", ""}};
    EXPECT_EQ(ok("get_public_urls", args)[1], "https://typed.example.com/b.jpg");
    // z.jpg is not among the selected keys, so the whole call is refused rather than the entry
    // ignored.
    args["overrides"] = {{"z.jpg", "https://typed.example.com/z.jpg"}};
    EXPECT_EQ(err("get_public_urls", args), "Configuration error: URL overrides must match selected files.");
    // Without the overrides, the refusals that follow can come from the keys alone. A folder key
    // gets the same answer as an empty list.
    args.erase("overrides");
    args["keys"] = {"folder/"};
    EXPECT_EQ(err("get_public_urls", args), "Configuration error: Select between 1 and 10,000 files.");
    args["keys"] = Json::array();
    EXPECT_EQ(err("get_public_urls", args), "Configuration error: Select between 1 and 10,000 files.");
    // The arguments still name p1 as the expected profile, but no profile is active any more.
    set_active("");
    args["keys"] = {"a"};
    EXPECT_EQ(err("get_public_urls", args), "Configuration error: Choose a connection.");
}

TEST_F(Urls, AnonymousCheckFollowsRedirectsByHand) {
    HttpTestServer server;
    server.on("/ok", [](const RecordedRequest&) { return HttpReply::text(200, ""); });
    server.on("/gone", [](const RecordedRequest&) { return HttpReply::text(404, ""); });
    server.on("/hop1", [](const RecordedRequest&) { return HttpReply::redirect(302, "/hop2"); });
    // The target is relative: "ok" seen from /hop2 means /ok. The chain /hop1, /hop2, /ok thus
    // covers a target with a leading slash and one without.
    server.on("/hop2", [](const RecordedRequest&) { return HttpReply::redirect(301, "ok"); });
    server.on("/loop", [](const RecordedRequest&) { return HttpReply::redirect(302, "/loop"); });
    // A redirect status with no target to follow, which has to end as an error and not as a
    // result.
    server.on("/nowhere", [](const RecordedRequest&) { return HttpReply::text(302, ""); });
    Json args{{"bucket", "b"}, {"key", "k"}, {"expectedProfileId", "p1"}};
    // Each call overwrites urlOverride in the shared arguments, so the path is the one thing that
    // differs between the checks.
    auto check = [&](const std::string& path) {
        args["urlOverride"] = server.base_url() + path;
        return call("check_public_url", args);
    };

    // This has to run before allow_loopback(), while the normal policy still blocks the test
    // server.
    EXPECT_EQ(check("/ok").error(),
              "Configuration error: URL imports and access checks require a public internet address; private/local "
              "networks are blocked.");
    EXPECT_TRUE(server.requests().empty()) << "refused before any connection";

    allow_loopback();
    EXPECT_EQ(check("/ok").value,
              "Anonymous HEAD request succeeded. Access may differ for other users or change later.");
    // An HTTP error status is a finding about the address, so its text comes without the
    // "Configuration error" prefix that the failed checks below carry.
    EXPECT_EQ(check("/gone").value,
              "Anonymous HEAD returned HTTP 404. Access is not confirmed; some hosts do not support HEAD.");
    EXPECT_EQ(check("/hop1").value,
              "Anonymous HEAD request succeeded. Access may differ for other users or change later.");
    EXPECT_EQ(check("/loop").error(), "Configuration error: Source redirected more than five times.");
    EXPECT_EQ(check("/nowhere").error(), "Configuration error: Invalid source redirect.");
    EXPECT_EQ(check("/x?y=1").error(), "Configuration error: Public base URLs cannot contain a query or fragment.");
    // Covers the redirect hops as well: each recorded request has to be a HEAD without
    // credentials, and identity asks for an uncompressed answer.
    for (const auto& request : server.requests()) {
        EXPECT_EQ(request.method, "HEAD");
        EXPECT_EQ(request.header("Accept-Encoding"), "identity");
        EXPECT_FALSE(request.header("Authorization"));
    }
}

// Sets the proxy variables of the environment for the lifetime of the object.
class EnvironmentProxy {
public:
    explicit EnvironmentProxy(const std::string& url) {
        for (const char* name : kNames) ::setenv(name, url.c_str(), 1);
    }
    ~EnvironmentProxy() {
        for (const char* name : kNames) ::unsetenv(name);
    }

private:
    // Both spellings are set because HTTP clients differ in which they read; libcurl, for one,
    // takes http_proxy in lower case alone.
    static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY"};
};

TEST_F(Urls, AnonymousCheckGoesStraightToTheHostOverWebSchemesOnly) {
    HttpTestServer origin;
    origin.on("/ok", [](const RecordedRequest&) { return HttpReply::text(200, ""); });
    HttpTestServer proxy;
    // The proxy also answers 200, so a check that went through it would report the same success.
    // The request counts below are what tells the two ways apart.
    proxy.on_any([](const RecordedRequest&) { return HttpReply::text(200, ""); });
    allow_loopback();
    Json args{{"bucket", "b"}, {"key", "k"}, {"expectedProfileId", "p1"}};
    {
        // The variables are set for this block, so they are in place when the command runs and
        // gone afterwards.
        EnvironmentProxy environment(proxy.base_url());
        args["urlOverride"] = "http://localhost:" + std::to_string(origin.port()) + "/ok";
        EXPECT_EQ(ok("check_public_url", args),
                  "Anonymous HEAD request succeeded. Access may differ for other users or change later.");
    }
    EXPECT_EQ(origin.requests().size(), 1u);
    EXPECT_TRUE(proxy.requests().empty()) << "the proxy of the environment is not used";

    // The first two have a scheme that is not allowed. The third is plain HTTP, refused for the
    // user name and password in it.
    for (const char* other : {"ftp://localhost/k", "file:///etc/passwd", "http://user:pw@localhost/k"}) {
        args["urlOverride"] = other;
        EXPECT_EQ(err("check_public_url", args), "Configuration error: Use HTTP or HTTPS without embedded credentials.")
            << other;
    }
    EXPECT_EQ(origin.requests().size(), 1u);
}

// Fetches the address with the curl program, outside the code under test. The single quotes keep
// the shell from splitting the query at its & signs, so the address must not contain a quote
// itself. With --fail an HTTP error prints no body, and an error page can't pass for the content.
std::string curl_download(const std::string& url) {
    std::string command = "curl -sS --fail '" + url + "'";
    // pclose as the deleter ends the pipe and waits for curl when the function returns.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string out;
    std::array<char, 4096> buf{};
    while (auto n = fread(buf.data(), 1, buf.size(), pipe.get())) out.append(buf.data(), n);
    return out;
}

TEST_F(Urls, PresignedUrlsDownloadWithPlainCurl) {
    make_bucket("docs");
    // The upper-case extension and the space are deliberate inputs: .PDF still has to give
    // application/pdf, and the key has to survive signing and download.
    boto("put_object", {{"Bucket", "docs"}, {"Key", "Report 1.PDF"}, {"Body", "%PDF-1.4 body"}});
    Json args{{"bucketName", "docs"}, {"key", "Report 1.PDF"}, {"expiresIn", 600}, {"expectedProfileId", "p1"}};
    auto url = ok("get_presigned_url", args).get<std::string>();
    EXPECT_NE(url.find("response-content-disposition=inline"), std::string::npos) << url;
    EXPECT_NE(url.find("response-content-type=application%2Fpdf"), std::string::npos) << url;
    EXPECT_EQ(curl_download(url), "%PDF-1.4 body");

    // The last extension decides, so ".pdf" in the middle of the name sets no content type. The
    // test never stores this key, which shows that an address can be signed without its object.
    args["key"] = "notes.pdf.txt";
    url = ok("get_presigned_url", args).get<std::string>();
    EXPECT_EQ(url.find("response-content-type"), std::string::npos) << url;

    // 7 x 24 x 3600 = 604,800 seconds, the longest lifetime Signature Version 4 allows. Seven days
    // are accepted and one second more is refused.
    args["expiresIn"] = 604800;
    EXPECT_TRUE(call("get_presigned_url", args).ok);
    args["expiresIn"] = 604801;
    auto week = err("get_presigned_url", args);
    EXPECT_TRUE(week.starts_with("S3 error: ")) << week;
    EXPECT_EQ(week.find("Retry presign failed"), std::string::npos) << week;
    // A negative number already fails when the arguments are read, so the error names the field
    // and does not start with "S3 error".
    args["expiresIn"] = -1;
    EXPECT_TRUE(err("get_presigned_url", args).starts_with("invalid args `expiresIn` for command `get_presigned_url`"));
}

}  // namespace
}  // namespace av::test
