#include "agent/identity.hpp"

#include "base/error.hpp"
#include "credentials/keychain.hpp"
#include "fake_keyring.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>

namespace av::agent {
namespace {

std::string run_reading(const std::string& command) {
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    char buffer[4096];
    while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe.get())) out.append(buffer, n);
    return out;
}

TEST(ClientIdentity, CertificateAsOpensslReadsIt) {
    test::TempDir dir;
    auto identity = self_signed_identity("Ambervault");
    auto path = dir.path() / "client.der";
    std::ofstream(path, std::ios::binary) << identity.certificate;
    std::string text = run_reading("openssl x509 -inform DER -noout -text -fingerprint -sha256 -in " + path.string());
    for (const char* part : {"Signature Algorithm: ecdsa-with-SHA256", "Issuer: CN = Ambervault",
                             "Subject: CN = Ambervault", "Public Key Algorithm: id-ecPublicKey", "ASN1 OID: prime256v1",
                             "NIST CURVE: P-256", "Not Before: Jan  1 00:00:00 1975 GMT",
                             "Not After : Jan  1 00:00:00 4096 GMT", "DNS:ambrel-data-collector"}) {
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    }
    EXPECT_EQ(text.find("Key Usage"), std::string::npos) << text;
    // openssl's fingerprint is upper-case hexadecimal pairs joined by colons.
    std::string ours = certificate_fingerprint(identity.certificate);
    ASSERT_EQ(ours.size(), 64u);
    EXPECT_EQ(ours.find_first_not_of("0123456789abcdef"), std::string::npos);
    auto at = text.find("Fingerprint=");
    ASSERT_NE(at, std::string::npos);
    std::string theirs;
    for (char c : text.substr(at + 12, 95))
        if (c != ':') theirs += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(ours, theirs);
    // The key is PKCS#8 that openssl takes.
    auto key_path = dir.path() / "client.key";
    std::ofstream(key_path, std::ios::binary) << identity.private_key;
    EXPECT_NE(
        run_reading("openssl pkey -inform DER -noout -text -in " + key_path.string() + " 2>&1").find("prime256v1"),
        std::string::npos);
}

TEST(ClientIdentity, PemBlocks) {
    std::string body48 = pem_encode("CERTIFICATE", std::string(48, 'x'));
    std::string groups;
    for (int i = 0; i < 16; ++i) groups += "eHh4";
    EXPECT_EQ(body48, "-----BEGIN CERTIFICATE-----\n" + groups + "\n-----END CERTIFICATE-----\n");
    std::string body49 = pem_encode("CERTIFICATE", std::string(49, 'x'));
    auto lines_start = body49.find('\n') + 1;
    EXPECT_EQ(body49.substr(lines_start + 65, 5), "eA==\n");
    for (std::size_t size : {0u, 1u, 2u, 3u, 48u, 49u, 300u}) {
        std::string bytes;
        for (std::size_t i = 0; i < size; ++i) bytes += static_cast<char>(i * 7);
        EXPECT_EQ(pem_decode(pem_encode("PRIVATE KEY", bytes), "PRIVATE KEY"), bytes) << size;
    }
    std::string crlf = "junk\r\n-----BEGIN CERTIFICATE-----\r\n eHh4 eHh4\r\n eA==\r\n-----END CERTIFICATE-----\r\n";
    EXPECT_EQ(pem_decode(crlf, "CERTIFICATE"), std::string(7, 'x'));
    EXPECT_FALSE(pem_decode("-----BEGIN CERTIFICATE-----\neHh!\n-----END CERTIFICATE-----\n", "CERTIFICATE"));
    EXPECT_FALSE(pem_decode("-----BEGIN CERTIFICATE-----\neHh4\n", "CERTIFICATE"));
    EXPECT_FALSE(pem_decode("eHh4\n-----END CERTIFICATE-----\n", "CERTIFICATE"));
}

struct StoreFixture : ::testing::Test {
    test::TempDir dir;
    std::shared_ptr<test::FakeKeyring> keyring = std::make_shared<test::FakeKeyring>();
    Keychain secrets{"sync", dir.path(), false, keyring, std::make_shared<test::FakeKeyring>()};
};

TEST_F(StoreFixture, MadeOnceThenLoaded) {
    auto first = load_client_identity(secrets);
    EXPECT_EQ(secrets.read_secret(kIdentitySecret), identity_to_pem(first));
    EXPECT_EQ(load_client_identity(secrets), first);
}

TEST_F(StoreFixture, UndecodableValueIsReplaced) {
    auto first = load_client_identity(secrets);
    std::string stored = identity_to_pem(first);
    secrets.store_secret(kIdentitySecret, stored.substr(0, stored.find("-----BEGIN PRIVATE KEY")));
    auto second = load_client_identity(secrets);
    EXPECT_NE(second.certificate, first.certificate);
    EXPECT_EQ(secrets.read_secret(kIdentitySecret), identity_to_pem(second));
}

TEST_F(StoreFixture, UnreadableKeyringFailsAndKeepsTheIdentity) {
    auto first = load_client_identity(secrets);
    std::string stored = secrets.read_secret(kIdentitySecret);
    keyring->fail_reads = true;
    try {
        load_client_identity(secrets);
        FAIL() << "an unreadable keyring made a new identity";
    } catch (const AppError& e) {
        EXPECT_EQ(e.kind(), AppError::Kind::Sync);
        EXPECT_NE(e.text().find("could not read its certificate from the keyring"), std::string::npos) << e.text();
    }
    keyring->fail_reads = false;
    EXPECT_EQ(secrets.read_secret(kIdentitySecret), stored);
    EXPECT_EQ(load_client_identity(secrets), first);
}

}  // namespace
}  // namespace av::agent
