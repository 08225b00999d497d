// The client against Ceph radosgw, a real S3 server that checks every signature. One radosgw
// (scripts/peers/ceph-rgw.sh: a monitor, one in-memory OSD and the gateway, all in a temporary folder)
// serves the whole program.
#include "boto3_calls.hpp"
#include "s3_test_client.hpp"
#include "script_peer.hpp"

#include "platform/runtime/runtime.hpp"
#include "platform/s3/s3.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

namespace av::s3 {
namespace {

using test::failure_of;
using test::get_body;
using test::run_request;

// Runs requests of the S3 client against one gateway process and reads the results back, in places
// through boto3, curl or a client with another addressing style. A global environment starts the
// gateway before the first test and publishes its port; the fixture's client is built per test,
// after that, from the endpoint made of this port. Each test has its own bucket on the shared
// server, so leftovers of one don't disturb the next. The key below goes to the server and to the
// clients alike, which is what makes their signatures match.
const Credentials kKey{"testkey", "testsecret"};
const std::string kVhostDomain = "s3.test";
// The script's monitor listens on the port after the gateway's, so the peer takes two.
class CephPeer : public test::ScriptPeer {
public:
    CephPeer() : ScriptPeer("ceph-rgw.sh", "/usr/bin/radosgw", 2) {
        // Started from the constructor, so a failed start leaves no half-made object and its
        // exception reaches the environment's SetUp.
        start({{"S3_ACCESS_KEY", kKey.access_key_id},
               {"S3_SECRET_KEY", kKey.secret_access_key},
               {"S3_VHOST_DOMAIN", kVhostDomain}});
    }
};

// GoogleTest calls SetUp once before the tests and TearDown once after them. A fatal failure in
// SetUp keeps the tests from running, so none of them meets a port of 0.
class CephGateway : public ::testing::Environment {
public:
    // Static, so fixtures can build the endpoint without a pointer to the environment; it holds 0
    // until SetUp has succeeded.
    static std::uint16_t port;
    static std::string endpoint() { return "http://127.0.0.1:" + std::to_string(port); }

    void SetUp() override {
        // The peer is given the path of radosgw alone, so the two other daemons are looked up
        // here. The shell returns non-zero if either is missing.
        if (std::system("command -v ceph-mon >/dev/null && command -v ceph-osd >/dev/null") != 0)
            GTEST_FAIL() << "Ceph is not installed: run scripts/setup (Debian packages ceph-mon, ceph-osd, radosgw)";
        try {
            peer_ = std::make_unique<CephPeer>();
        } catch (const std::exception& e) {
            // GTEST_FAIL returns from SetUp, so the port is not read from a peer that was never
            // made.
            GTEST_FAIL() << "Ceph radosgw did not start:\n" << e.what();
        }
        port = peer_->port();
    }

    // Ends the peer here, without waiting for GoogleTest to delete the environment; after a failed
    // SetUp the pointer is null and this does nothing.
    void TearDown() override { peer_.reset(); }

private:
    std::unique_ptr<CephPeer> peer_;
};

std::uint16_t CephGateway::port = 0;
// Registered during static initialisation, before the tests run. GoogleTest owns the object, so it
// must not be deleted here.
const auto* const gateway = ::testing::AddGlobalTestEnvironment(new CephGateway);

// A status of 0 means curl itself failed and there was no HTTP answer to read.
struct CurlAnswer {
    int status = 0;
    std::string headers;
    std::string body;
};

// What plain curl gets for an address.
CurlAnswer curl(const std::string& url, const std::string& extra = "") {
    // The process id keeps test programs running side by side apart; calls within one program
    // reuse the same three names in turn.
    auto out = std::filesystem::temp_directory_path() / ("av-ceph-curl-" + std::to_string(::getpid()));
    // Headers, body and status code go to a file each. The address stands in single quotes so that
    // the shell leaves its & and ? alone, and must hold no single quote; extra is pasted unquoted
    // and brings its own quoting.
    std::string command = "curl -s " + extra + " -D '" + out.string() + ".h' -o '" + out.string() +
                          "' -w '%{http_code}' '" + url + "' > '" + out.string() + ".code'";
    CurlAnswer answer;
    // Without curl's -f option a 403 still exits with 0, so refusals reach the caller as a status
    // and not as a failed command.
    if (std::system(command.c_str()) != 0) return answer;
    std::stringstream code, headers, body;
    code << std::ifstream(out.string() + ".code").rdbuf();
    headers << std::ifstream(out.string() + ".h").rdbuf();
    body << std::ifstream(out).rdbuf();
    for (const auto& suffix : {"", ".h", ".code"}) std::filesystem::remove(out.string() + suffix);
    return {std::atoi(code.str().c_str()), headers.str(), body.str()};
}

class Ceph : public ::testing::Test {
protected:
    // Each test works in a bucket of its own.
    void SetUp() override {
        bucket = "t-" + std::to_string(++counter);
        run_request(client->create_bucket(bucket));
    }
    // Shared by the fixture objects, of which GoogleTest makes a new one per test, so names run
    // t-1, t-2 and so on.
    static inline int counter = 0;
    std::string bucket;
    test::TestS3Client client{CephGateway::endpoint(), kKey};
};

TEST_F(Ceph, WrongSecretIsRefusedAndNotShown) {
    // The access key id is the real one, so the refusal comes from the signature and not from an
    // unknown key.
    test::TestS3Client wrong(CephGateway::endpoint(), {kKey.access_key_id, "not-the-secret"});
    auto f = failure_of(wrong->list_buckets());
    EXPECT_EQ(f.kind(), FailureKind::Service);
    EXPECT_EQ(f.status(), 403);
    EXPECT_EQ(f.code(), "SignatureDoesNotMatch");
    EXPECT_EQ(f.full_text().find("not-the-secret"), std::string::npos);
    EXPECT_EQ(f.diagnostic().find("not-the-secret"), std::string::npos);
}

TEST_F(Ceph, AwkwardKeysAreSignedAcceptedAndReadByBoto3) {
    // Each key would change its meaning if a path were normalised, trimmed or encoded once too
    // often or too seldom: "a/../b" must not become "b", nor "%" stay bare in an address.
    const std::vector<std::string> keys = {"a/../b",
                                           "a//b",
                                           " x ",
                                           "+",
                                           "%",
                                           "?",
                                           "#",
                                           "a+b=c&d",
                                           "ключ/日本語 ü.txt",
                                           "~tilde*'()!$@:;,",
                                           "100%/done?x=1#frag"};
    Json calls = Json::array();
    for (const auto& key : keys) {
        PutObjectRequest put{bucket, key, "body of " + key};
        put.stored.metadata = {{"note", "awkward"}};
        run_request(client->put_object(std::move(put)));
        // "body of " is 8 bytes and key.size() counts UTF-8 bytes, so "a//b" gives 12.
        EXPECT_EQ(run_request(client->head_object({bucket, key})).content_length,
                  static_cast<std::int64_t>(8 + key.size()));
        EXPECT_EQ(get_body(*client, bucket, key), "body of " + key);
        calls.push_back({{"call", "get_object"}, {"args", {{"Bucket", bucket}, {"Key", key}}}});
    }
    auto copy_source = bucket + "/" + "%2B";  // the key "+"
    run_request(client->copy_object({bucket, "copied", copy_source}));
    EXPECT_EQ(get_body(*client, bucket, "copied"), "body of +");

    // boto3 encodes and signs by itself, so equal bodies show that the keys are stored under their
    // true names, not under ones this client garbles the same way twice. Results are matched to
    // keys by position.
    Json results = test::boto3_calls(CephGateway::endpoint(), calls, kKey);
    for (std::size_t i = 0; i < keys.size(); ++i)
        EXPECT_EQ(test::unbase64(results[i].value("Body_b64", "")), "body of " + keys[i]) << keys[i];

    // The bucket holds 11 keys and "copied", 12 objects, so a page of 5 has to be truncated.
    auto page = run_request(client->list_objects_v2({bucket, "", "", std::nullopt, 5}));
    EXPECT_TRUE(page.is_truncated);
    auto errors = run_request(client->delete_objects(bucket, keys));
    EXPECT_TRUE(errors.empty());
    run_request(client->delete_object({bucket, "copied"}));
    // An empty listing shows that each key was deleted under its exact name.
    EXPECT_TRUE(run_request(client->list_objects_v2({bucket})).contents.empty());
}

TEST_F(Ceph, PresignedAddressesAreCheckedBySignatureAndTime) {
    run_request(client->put_object({bucket, "dir/report 1.pdf", std::string("%PDF-1.4")}));
    auto url = client->presign_get_object({bucket, "dir/report 1.pdf", 300, "inline", "application/pdf"});
    auto ok = curl(url);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "%PDF-1.4");
    EXPECT_NE(ok.headers.find("Content-Type: application/pdf"), std::string::npos) << ok.headers;
    EXPECT_NE(ok.headers.find("Content-Disposition: inline"), std::string::npos) << ok.headers;

    std::string tampered = url;
    // The new character always differs from the old one, so the address cannot stay valid by
    // chance.
    tampered.back() = tampered.back() == '0' ? '1' : '0';
    EXPECT_EQ(curl(tampered).status, 403);
    std::string other_key = url;
    // The signature is kept while the key differs in one letter's case; it was signed for the
    // other key.
    other_key.replace(other_key.find("report"), 6, "Report");
    EXPECT_EQ(curl(other_key).status, 403);

    ClientConfig past;
    past.endpoint = CephGateway::endpoint();
    past.credentials = kKey;
    // Signed ten minutes ago for 60 seconds, the address expired nine minutes ago although its
    // signature is right.
    past.hooks.now = [] { return std::chrono::system_clock::now() - std::chrono::minutes(10); };
    auto expired = S3Client(past).presign_get_object({bucket, "dir/report 1.pdf", 60, std::nullopt, std::nullopt});
    EXPECT_EQ(curl(expired).status, 403);
}

TEST_F(Ceph, CompletedMultipartUploadsHaveTheirETagOnHead) {
    // S3 wants at least 5 MiB in each part but the last, so the second part may be tiny.
    const std::string part(5 * 1024 * 1024, 'p');
    run_request(client->put_object({bucket, "source", std::string("0123456789")}));
    auto id = run_request(client->create_multipart_upload({bucket, "big"}));
    auto e1 = run_request(client->upload_part({bucket, "big", id, 1, part}));
    // The range counts both ends: bytes 0 to 3 are "0123", 4 bytes, which makes the object 5242884
    // bytes long.
    auto e2 = run_request(client->upload_part_copy(
        {bucket, "big", id, 2, bucket + "/source", std::pair<std::uint64_t, std::uint64_t>{0, 3}}));
    EXPECT_EQ(run_request(client->list_parts({bucket, "big", id})).parts.size(), 2u);
    auto done = run_request(client->complete_multipart_upload({bucket, "big", id, {{1, e1}, {2, e2}}}));
    auto head = run_request(client->head_object({bucket, "big"}));
    ASSERT_TRUE(head.etag);
    // The number after the dash counts the parts; the closing quote belongs to the ETag.
    EXPECT_TRUE(head.etag->ends_with("-2\"")) << *head.etag;
    // radosgw answers the completion with an empty ETag; the object's own is on HEAD.
    EXPECT_TRUE(!done.etag || done.etag->empty() || done.etag == head.etag);
    EXPECT_EQ(head.content_length, static_cast<std::int64_t>(part.size() + 4));
}

TEST_F(Ceph, VirtualHostAddressingThroughPinnedNames) {
    const std::string port = std::to_string(CephGateway::port);
    const std::string vbucket = "vhost-" + bucket;
    // Both host names are pinned to the loopback address, as no DNS server knows them; the bucket
    // is part of the host name here.
    test::TestS3Client vhost(
        "http://" + kVhostDomain + ":" + port, kKey, false,
        {vbucket + "." + kVhostDomain + ":" + port + ":127.0.0.1", kVhostDomain + ":" + port + ":127.0.0.1"});
    run_request(vhost->create_bucket(vbucket));
    run_request(vhost->put_object({vbucket, "dir/a b.txt", std::string("virtual")}));
    EXPECT_EQ(get_body(*vhost, vbucket, "dir/a b.txt"), "virtual");
    EXPECT_EQ(run_request(vhost->list_objects_v2({vbucket, "dir/"})).contents.size(), 1u);
    // The path-style client sees the same object.
    EXPECT_EQ(get_body(*client, vbucket, "dir/a b.txt"), "virtual");

    auto url = vhost->presign_get_object({vbucket, "dir/a b.txt", 60, std::nullopt, std::nullopt});
    ASSERT_TRUE(url.starts_with("http://" + vbucket + "." + kVhostDomain + ":" + port + "/dir/a%20b.txt?")) << url;
    // curl resolves names by itself, so it needs the same pin as the client.
    auto answer = curl(url, "--resolve '" + vbucket + "." + kVhostDomain + ":" + port + ":127.0.0.1'");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "virtual");
}

}  // namespace
}  // namespace av::s3
