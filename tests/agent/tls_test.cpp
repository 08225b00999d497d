// The client side of the pinned TLS against openssl s_server (scripts/peers/tls-server.sh): what
// the handshake offers, and what it refuses.
#include "agent/collector.hpp"
#include "agent/identity.hpp"
#include "agent/pinned_tls.hpp"
#include "eventually.hpp"
#include "script_peer.hpp"

#include "platform/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace av::agent {
namespace {
using namespace std::chrono_literals;

class TlsServer : public test::ScriptPeer {
public:
    explicit TlsServer(const std::string& version) : ScriptPeer("tls-server.sh", "/usr/bin/openssl", 1) {
        start({{"TLS_SERVER_VERSION", version}});
    }
    // Reads the file anew on each call, because the server goes on writing to it while a test
    // waits.
    std::string log() const {
        std::ifstream in(value("TLS_SERVER_LOG"));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The certificate s_server presents for the name "ambrel-data-collector".
    const std::string& fingerprint() const { return value("TLS_SERVER_FINGERPRINT"); }
};

// Only the handshake matters here: the channel is dropped as soon as it is made, and a refused
// handshake leaves as an exception. The limit keeps a silent server from holding up the test.
rt::awaitable<void> connect_only(std::uint16_t port, CollectorTls tls) {
    auto settings = collector_channel_settings();
    settings.connect_limit = 10s;
    auto channel = co_await grpc::Channel::connect("127.0.0.1", port, tls.context, settings);
}

TEST(PinnedTls, OffersTls13ItsCertificateAndTheServerName) {
    TlsServer server("1.3");
    auto identity = self_signed_identity("Ambervault");
    auto tls = collector_tls_config(identity, FingerprintPin{server.fingerprint()});
    rt::block_on(connect_only(server.port(), tls));
    EXPECT_EQ(tls.seen->get(), server.fingerprint());
    // The server writes its log in its own time, so the client's subject is waited for before the
    // log is examined.
    ASSERT_TRUE(test::eventually([&] { return server.log().find("subject=CN = Ambervault") != std::string::npos; }))
        << server.log();
    std::string log = server.log();
    EXPECT_NE(log.find("Hostname in TLS extension: \"ambrel-data-collector\""), std::string::npos) << log;
    // s_server prints this when the requested name matches the one given for its second
    // certificate.
    EXPECT_NE(log.find("Switching server context."), std::string::npos) << log;
    // The full PEM shows that this very certificate was sent, not just one with the same subject.
    EXPECT_NE(log.find(certificate_pem(identity.certificate)), std::string::npos) << log;
}

TEST(PinnedTls, RefusesAnotherCertificateAndTls12) {
    auto identity = self_signed_identity("Ambervault");
    {
        TlsServer server("1.3");
        std::string wrong = server.fingerprint();
        // Changing one digit keeps the pin well formed, so it fails only by not matching.
        wrong[0] = wrong[0] == '0' ? '1' : '0';
        auto tls = collector_tls_config(identity, FingerprintPin{wrong});
        EXPECT_THROW(rt::block_on(connect_only(server.port(), tls)), grpc::ConnectError);
        // The presented fingerprint is recorded even when the pin refuses it.
        EXPECT_EQ(tls.seen->get(), server.fingerprint());
    }
    {
        TlsServer server("1.2");
        auto tls = collector_tls_config(identity, FingerprintPin{server.fingerprint()});
        // The pin is right this time, so the refusal comes from the protocol version, before any
        // certificate is recorded.
        EXPECT_THROW(rt::block_on(connect_only(server.port(), tls)), grpc::ConnectError);
        EXPECT_FALSE(tls.seen->get());
    }
}

TEST(PinnedTls, CodePinAcceptsTheFirstFortyBits) {
    std::string fingerprint = "0123456789" + std::string(54, 'a');
    auto code = decode_pairing_code("AAAA-AAAA-04HM-ASW9");
    ASSERT_TRUE(code);
    // 04HM-ASW9 stands for 0123456789; the secret half plays no part in the pin.
    EXPECT_TRUE(pin_accepts(*code, fingerprint));
    EXPECT_FALSE(pin_accepts(*code, "1123456789" + std::string(54, 'a')));
    // A full pin compares all 64 digits, ignoring case.
    EXPECT_TRUE(pin_accepts(FingerprintPin{fingerprint}, "0123456789" + std::string(54, 'A')));
    EXPECT_FALSE(pin_accepts(FingerprintPin{fingerprint}, fingerprint.substr(1)));
}

}  // namespace
}  // namespace av::agent
