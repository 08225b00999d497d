// Which addresses web imports may reach, and the guarded fetch with its manual redirects, against
// a loopback server (HTTP and HTTPS with a test CA) reached through the test program's own policy.
#include "transfer/web_source.hpp"
#include "error_text.hpp"
#include "http_test_server.hpp"
#include "web_source_seam.hpp"

#include <gtest/gtest.h>

namespace av {
namespace {

namespace ip = boost::asio::ip;
using test::HttpReply;
using test::HttpTestServer;
using test::error_of;

// Without a CA path the policy leaves extra_ca_file empty, so a server whose certificate comes
// from the test CA is not trusted. The HTTPS test relies on that for its last expectation.
WebSourcePolicy loopback_policy(std::optional<std::filesystem::path> ca = std::nullopt) {
    auto policy = test::loopback_web_source_policy();
    policy.extra_ca_file = std::move(ca);
    return policy;
}

// Runs the coroutine to its end on the calling thread, so a failure surfaces here as an exception,
// which the tests turn into text with error_of. The default policy is built anew for each call.
SourceResponse fetch(const std::string& url, std::map<std::string, std::string> headers = {},
                     const WebSourcePolicy& policy = loopback_policy()) {
    return rt::block_on(fetch_url_source(url, "GET", std::move(headers), policy));
}

// Takes the response by non-const reference because reading uses up the body. The loop ends when
// next() yields no piece; the ten seconds apply to each piece, not to the whole body.
std::string body_of(SourceResponse& response) {
    std::string body;
    while (auto piece = rt::block_on(response.body->next(std::chrono::seconds(10)))) body += *piece;
    return body;
}

TEST(PublicAddress, Ranges) {
    for (const char* refused : {"127.0.0.1",
                                "10.1.2.3",
                                "192.168.1.1",
                                "100.64.0.1",
                                "169.254.169.254",
                                "0.0.0.0",
                                "172.16.0.1",
                                "192.0.0.1",
                                "192.0.2.1",
                                "198.18.0.1",
                                "198.19.255.255",
                                "198.51.100.1",
                                "203.0.113.1",
                                "224.0.0.1",
                                "255.255.255.255",
                                "::1",
                                "::",
                                "fe80::1",
                                "fd00::1",
                                "ff02::1",
                                "::ffff:8.8.8.8",
                                "64:ff9b::808:808",
                                "2001:db8::1",
                                "2002::1",
                                "2001::1",
                                "2001:1ff::1"})
        EXPECT_FALSE(is_public_ip(ip::make_address(refused))) << refused;
    for (const char* allowed :
         {"8.8.8.8", "100.128.0.1", "172.32.0.1", "192.0.1.1", "198.20.0.0", "2606:4700::1111", "2001:200::1"})
        EXPECT_TRUE(is_public_ip(ip::make_address(allowed))) << allowed;
}

TEST(WebSourceFetch, PrivateAddressesAreRefusedByTheProgramsOwnRules) {
    HttpTestServer server;
    // The path really answers 200, so the errors below cannot come from a server that has nothing
    // to give.
    server.on("/f", [](const auto&) { return HttpReply::text(200, "x"); });
    const std::string refused =
        "Configuration error: URL imports and access checks require a public internet address; private/local "
        "networks are blocked.";
    EXPECT_EQ(error_of([&] { fetch(server.base_url() + "/f", {}, WebSourcePolicy{}); }), refused);
    // Here the host is a name, so a rule that looked only at literal addresses in the URL would
    // let it through.
    EXPECT_EQ(
        error_of([&] { fetch("http://localhost:" + std::to_string(server.port()) + "/f", {}, WebSourcePolicy{}); }),
        refused);
    EXPECT_EQ(error_of([&] { fetch("http://[::1]:" + std::to_string(server.port()) + "/f", {}, WebSourcePolicy{}); }),
              refused);
    // The refusal comes before any HTTP request reaches the server, not after reading its answer.
    EXPECT_TRUE(server.requests().empty());
}

TEST(WebSourceFetch, AnswersTheFirstAnswerThatIsNotARedirect) {
    HttpTestServer server;
    server.on("/missing", [](const auto&) { return HttpReply::text(404, "no"); });
    server.on("/file", [](const auto&) { return HttpReply::text(200, "content"); });
    // Builds a chain in which each path points to the next and /r6 points to itself, so the chain
    // has no end until /r5 is replaced.
    for (int i = 1; i <= 6; ++i)
        server.on("/r" + std::to_string(i),
                  [i](const auto&) { return HttpReply::redirect(302, i == 6 ? "/r6" : "/r" + std::to_string(i + 1)); });
    // Registering /r5 again must replace the loop's handler. The chain then takes exactly five
    // redirects, /r1 to /r5, and "file" resolves against /r5 to /file.
    server.on("/r5", [](const auto&) { return HttpReply::redirect(302, "file"); });  // relative
    // A redirect status with no target set, for the invalid redirect case below.
    server.on("/nowhere", [](const auto&) {
        HttpReply reply;
        reply.status = 301;
        return reply;
    });
    // An error status is returned as a response rather than thrown, which leaves its meaning to
    // the caller.
    auto missing = fetch(server.base_url() + "/missing");
    EXPECT_EQ(missing.status, 404);

    auto five = fetch(server.base_url() + "/r1");
    EXPECT_EQ(five.status, 200);
    EXPECT_EQ(body_of(five), "content");
    EXPECT_EQ(server.requests().back().header("accept-encoding"), "identity");

    // Now /r5 leads to /r6, whose own redirect is the sixth, one more than allowed.
    server.on("/r5", [](const auto&) { return HttpReply::redirect(302, "/r6"); });
    EXPECT_EQ(error_of([&] { fetch(server.base_url() + "/r1"); }),
              "Configuration error: Source redirected more than five times.");
    EXPECT_EQ(error_of([&] { fetch(server.base_url() + "/nowhere"); }),
              "Configuration error: Invalid source redirect.");
}

TEST(WebSourceFetch, CallerHeadersStayWithTheFirstOrigin) {
    HttpTestServer first;
    HttpTestServer other;
    other.on("/there", [](const auto&) { return HttpReply::text(200, "there"); });
    first.on("/same", [](const auto&) { return HttpReply::redirect(302, "/here"); });
    first.on("/here", [](const auto&) { return HttpReply::text(200, "here"); });
    first.on("/cross", [&](const auto&) { return HttpReply::redirect(302, other.base_url() + "/there"); });
    // The caller's accept-encoding is there to be overridden: the request must still ask for
    // identity.
    std::map<std::string, std::string> secret{{"authorization", "Bearer s3cr3t"}, {"accept-encoding", "gzip"}};

    fetch(first.base_url() + "/same", secret);
    auto seen = first.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].header("authorization"), "Bearer s3cr3t");
    EXPECT_EQ(seen[1].header("accept-encoding"), "identity");

    fetch(first.base_url() + "/cross", secret);
    ASSERT_EQ(other.requests().size(), 1u);
    // Both servers are on loopback and differ in port, which is enough to make another origin and
    // drop the caller's header.
    EXPECT_FALSE(other.requests()[0].header("authorization"));
}

TEST(WebSourceFetch, HttpsNeverRedirectsDownToHttp) {
    test::TestPki pki;
    HttpTestServer secure(pki.server_tls());
    HttpTestServer plain;
    plain.on("/up", [&](const auto&) { return HttpReply::redirect(302, secure.base_url() + "/ok"); });
    secure.on("/ok", [](const auto&) { return HttpReply::text(200, "secure"); });
    // No handler for /x is set on the plain server, as the redirect has to be refused before it is
    // followed.
    secure.on("/down", [&](const auto&) { return HttpReply::redirect(302, plain.base_url() + "/x"); });
    auto policy = loopback_policy(pki.ca_certificate());

    auto up = fetch(plain.base_url() + "/up", {}, policy);
    EXPECT_EQ(body_of(up), "secure");
    EXPECT_EQ(error_of([&] { fetch(secure.base_url() + "/down", {}, policy); }),
              "Configuration error: HTTPS downgrade redirects are blocked.");
    // An untrusted certificate is a connection failure, which a web import may retry.
    EXPECT_EQ(error_of([&] { fetch(secure.base_url() + "/ok"); }),
              "S3 error: Cannot connect to source. Check the URL, TLS certificate and network, then retry.");
}

TEST(WebSourceFetch, TemporaryFailuresAreTheRetriedKind) {
    HttpTestServer server;
    server.on("/slow", [](const auto&) {
        auto reply = HttpReply::text(200, "late");
        // The head is held back until the client gives up, so only the 300 ms head timeout can end
        // this fetch.
        reply.delay_head = test::kUntilClientLeaves;
        return reply;
    });
    auto policy = loopback_policy();
    policy.head_timeout = std::chrono::milliseconds(300);
    EXPECT_EQ(error_of([&] { fetch(server.base_url() + "/slow", {}, policy); }),
              "S3 error: Source request timed out. Retry the import.");
    // The port is read before the stop, so the next fetch goes to an address where the server has
    // just stopped listening.
    auto port = server.port();
    server.stop();
    EXPECT_EQ(error_of([&] { fetch("http://127.0.0.1:" + std::to_string(port) + "/gone"); }),
              "S3 error: Cannot connect to source. Check the URL, TLS certificate and network, then retry.");
    // The .invalid top-level domain is reserved and never resolves in public DNS, so the failure
    // happens at name lookup.
    EXPECT_EQ(error_of([&] { fetch("http://no-such-host.invalid/x"); }), "S3 error: Cannot resolve source host.");
}

}  // namespace
}  // namespace av
