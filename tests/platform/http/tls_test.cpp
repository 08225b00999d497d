/*
 * Runs real TLS handshakes over loopback against test servers to pin down how a client
 * configuration combines a system trust store with a built-in PEM set. The fixture creates two CAs
 * with one server each, and a test chooses which CA plays which store. It then builds a
 * configuration from a file, a folder and the built-in PEM, and reads acceptance and verify result
 * from the handshake helper, or the captured log. The last two tests leave the fixture aside and
 * look at the default sources and the built-in set itself.
 */
#include "platform/http/tls.hpp"

#include "http_test_server.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace av::tls {
namespace {

struct Handshake {
    bool accepted = false;
    // Meaningful together with accepted: OpenSSL also reports X509_V_OK when the peer presented no
    // certificate, so this value alone does not prove a verified server.
    long verify_result = X509_V_OK;
};

// One TLS handshake with the configuration, as a connection of the program would make it.
Handshake handshake(const ClientConfig& config, std::uint16_t port) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    config.apply(ctx);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A non-fatal check, since the function returns a value: after a failed connect the handshake
    // simply fails as well, and the clean-up below still runs.
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    // Sends the name in the ClientHello, because the socket was connected by address and carries
    // no host name.
    SSL_set_tlsext_host_name(ssl, "localhost");
    Handshake result;
    result.accepted = SSL_connect(ssl) == 1;
    // Read before SSL_free, which releases the object holding the result. SSL_set_fd leaves the
    // socket to the caller, hence the separate close.
    result.verify_result = SSL_get_verify_result(ssl);
    SSL_free(ssl);
    ::close(fd);
    SSL_CTX_free(ctx);
    return result;
}

// Searches again one character after each hit, so overlapping occurrences would count too; the
// certificate header it is used for cannot overlap itself.
std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Two unrelated CAs: one stands for a root only the system trusts (a company root), the other for
// a root of the built-in set.
class SystemOrBuiltIn : public ::testing::Test {
protected:
    test::TestPki company{"Company Root"};
    test::TestPki web{"Web Root"};
    // Members are initialized in declaration order, so this and the two servers must stay below
    // the CAs they read from.
    std::string web_roots = test::read_file(web.ca_certificate());
    test::HttpTestServer company_server{company.server_tls()};
    test::HttpTestServer web_server{web.server_tls()};
};

TEST_F(SystemOrBuiltIn, EitherStoreCanAcceptAServer) {
    // The company CA is in the system file alone and the web CA in the built-in PEM alone, so each
    // handshake below can succeed through one store only.
    auto config = build_tls_client_config({company.ca_certificate(), "", web_roots});
    ASSERT_TRUE(config->has_system_store());
    EXPECT_TRUE(handshake(*config, company_server.port()).accepted);
    EXPECT_TRUE(handshake(*config, web_server.port()).accepted);
}

TEST_F(SystemOrBuiltIn, AnEmptySystemStoreLeavesTheBuiltInRoots) {
    auto empty_folder = company.dir() / "empty";
    std::filesystem::create_directory(empty_folder);
    test::LogCapture log;
    auto config = build_tls_client_config({"", empty_folder.string(), web_roots});
    EXPECT_TRUE(config->has_system_store());
    EXPECT_TRUE(handshake(*config, web_server.port()).accepted);
    // The server's certificate is issued by a CA that neither store holds, which OpenSSL reports
    // as a missing local issuer.
    auto company_result = handshake(*config, company_server.port());
    EXPECT_FALSE(company_result.accepted);
    EXPECT_EQ(company_result.verify_result, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
    // A folder that exists but holds nothing still counts as a usable store, so no warning is due.
    EXPECT_FALSE(log.contains("unavailable"));
}

TEST_F(SystemOrBuiltIn, AnUnusableSystemStoreIsReportedOnce) {
    test::LogCapture log;
    auto missing = company.dir() / "missing";
    auto config = build_tls_client_config({missing / "cert.pem", missing.string(), web_roots});
    EXPECT_FALSE(config->has_system_store());
    EXPECT_TRUE(handshake(*config, web_server.port()).accepted);
    EXPECT_FALSE(handshake(*config, company_server.port()).accepted);
    // The second rejected handshake is deliberate: together with the count of 1 below it shows
    // that further connections do not repeat the warning.
    EXPECT_FALSE(handshake(*config, company_server.port()).accepted);
    auto lines = log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.find(
                                           "[warning] [ambrel_data_lib::tls] The system's certificate "
                                           "check is unavailable: ") != std::string::npos;
                            }),
              1);
}

TEST_F(SystemOrBuiltIn, ARejectionCarriesTheSystemsReason) {
    // The system knows the company root but distrusts it for servers; the built-in roots do not
    // know it at all. The system's reason wins.
    auto distrusted = company.dir() / "distrusted.pem";
    // The trustout form is needed because a plain PEM certificate has no place for the rejected
    // use; with it the root is found but refused for servers.
    company.openssl(
        {"x509", "-in", company.ca_certificate(), "-addreject", "serverAuth", "-trustout", "-out", distrusted});
    auto config = build_tls_client_config({distrusted, "", web_roots});
    auto result = handshake(*config, company_server.port());
    EXPECT_FALSE(result.accepted);
    EXPECT_EQ(result.verify_result, X509_V_ERR_CERT_REJECTED);

    // A self-signed server certificate that neither store knows.
    test::HttpTestServer self_signed(test::TlsSettings{company.ca_certificate(), company.ca_key()});
    auto config_without_company = build_tls_client_config({web.ca_certificate(), "", web_roots});
    auto self_result = handshake(*config_without_company, self_signed.port());
    EXPECT_FALSE(self_result.accepted);
    EXPECT_EQ(self_result.verify_result, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
}

TEST_F(SystemOrBuiltIn, OnlyTlsOnePointTwoAndThreeAreSpoken) {
    auto config = build_tls_client_config({web.ca_certificate(), "", web_roots});
    struct Case {
        int version;
        bool accepted;
    };
    for (auto c : {Case{TLS1_VERSION, false}, Case{TLS1_1_VERSION, false}, Case{TLS1_2_VERSION, true},
                   Case{TLS1_3_VERSION, true}}) {
        auto tls = web.server_tls();
        // Minimum and maximum are equal, so the server speaks exactly one version and an accepted
        // handshake proves that the client speaks it too.
        tls.min_version = tls.max_version = c.version;
        tls.legacy = true;
        test::HttpTestServer server(tls);
        EXPECT_EQ(handshake(*config, server.port()).accepted, c.accepted) << c.version;
    }
}

// The system's locations are the HTTP layer's own default: nothing has to set SSL_CERT_FILE or
// SSL_CERT_DIR for a connection to find them.
TEST(TrustSourcesDefault, TheSystemsLocationsUnlessTheEnvironmentNamesOthers) {
    auto sources = default_trust_sources();
    const char* file = std::getenv("SSL_CERT_FILE");
    const char* dir = std::getenv("SSL_CERT_DIR");
    // A variable that is set replaces its default independently of the other, so the expectations
    // follow whatever environment the test runs in.
    EXPECT_EQ(sources.system_file, file ? file : "/etc/ssl/certs/ca-certificates.crt");
    EXPECT_EQ(sources.system_dirs, dir ? dir : "/etc/ssl/certs");
}

TEST(BuiltInRoots, HoldTheMozillaSetBesideTheSystemStore) {
    auto pem = built_in_roots_pem();
    EXPECT_GT(count(std::string(pem), "-----BEGIN CERTIFICATE-----"), 100u);
    test::LogCapture log;
    // Called without sources, so unlike the fixture's tests this one depends on the machine having
    // a usable system store.
    auto config = build_tls_client_config();
    EXPECT_TRUE(config->has_system_store());
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace av::tls
