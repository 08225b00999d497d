// The keyring layer against a real gnome-keyring-daemon and the kernel's session keyring, read
// back by an independent client (secret-tool).
#include "keyring_session.hpp"
#include "temp_dir.hpp"

#include "credentials/keychain.hpp"
#include "platform/keyring/keyring.hpp"

#include <gtest/gtest.h>

#include <linux/keyctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace av {
namespace {

using test::kCredentialsService;

class SecretServiceTest : public ::testing::Test {
protected:
    void SetUp() override { session = &test::KeyringSession::shared(); }
    test::KeyringSession* session = nullptr;
    keyring::Store& store = *keyring::secret_service();
};

keyring::Error::Kind failure_kind(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const keyring::Error& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no failure";
    return keyring::Error::Kind::Platform;
}

TEST_F(SecretServiceTest, StoredPasswordsAreSeenByOtherClientsAndUpdatedInPlace) {
    store.set_password(kCredentialsService, "ambrel-data-roundtrip", "first");
    EXPECT_EQ(session->lookup(kCredentialsService, "ambrel-data-roundtrip"), "first");
    store.set_password(kCredentialsService, "ambrel-data-roundtrip", "second \xe2\x9c\x93");
    EXPECT_EQ(store.get_password(kCredentialsService, "ambrel-data-roundtrip"), "second \xe2\x9c\x93");
    EXPECT_EQ(session->lookup(kCredentialsService, "ambrel-data-roundtrip"), "second \xe2\x9c\x93");

    store.delete_password(kCredentialsService, "ambrel-data-roundtrip");
    EXPECT_EQ(session->lookup(kCredentialsService, "ambrel-data-roundtrip"), std::nullopt);
    EXPECT_EQ(failure_kind([&] { store.get_password(kCredentialsService, "ambrel-data-roundtrip"); }),
              keyring::Error::Kind::NoEntry);
    EXPECT_EQ(failure_kind([&] { store.delete_password(kCredentialsService, "ambrel-data-roundtrip"); }),
              keyring::Error::Kind::NoEntry);
}

TEST_F(SecretServiceTest, ItemsOfOtherClientsAreReadAndReplacedRatherThanDuplicated) {
    session->store(kCredentialsService, "ambrel-data-foreign", "theirs");
    EXPECT_EQ(store.get_password(kCredentialsService, "ambrel-data-foreign"), "theirs");
    store.set_password(kCredentialsService, "ambrel-data-foreign", "ours");
    EXPECT_EQ(session->lookup(kCredentialsService, "ambrel-data-foreign"), "ours");
    store.delete_password(kCredentialsService, "ambrel-data-foreign");
    EXPECT_EQ(session->lookup(kCredentialsService, "ambrel-data-foreign"), std::nullopt);
}

TEST_F(SecretServiceTest, PredecessorKernelKeyMovesIntoTheDesktopKeyring) {
    // A session keyring of this process's own, as the predecessor's login session had.
    ASSERT_GE(syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr), 0);
    auto kernel = keyring::kernel_session_keys();
    kernel->set_password("ambrel-s3-client-credentials", "ambrel-s3-client-legacy", "old-secret");
    EXPECT_EQ(kernel->get_password("ambrel-s3-client-credentials", "ambrel-s3-client-legacy"), "old-secret");
    ASSERT_GE(syscall(SYS_keyctl, KEYCTL_SEARCH, KEY_SPEC_SESSION_KEYRING, "user",
                      "keyring-rs:ambrel-s3-client-legacy@ambrel-s3-client-credentials", 0),
              0);

    test::TempDir dir;
    auto secrets = open_secret_store("ambrel-data", dir.path(), false);
    EXPECT_EQ(secrets.read_secret("legacy"), "old-secret");
    EXPECT_EQ(session->lookup(kCredentialsService, "ambrel-data-legacy"), "old-secret");
    EXPECT_EQ(failure_kind([&] { kernel->get_password("ambrel-s3-client-credentials", "ambrel-s3-client-legacy"); }),
              keyring::Error::Kind::NoEntry);

    secrets.delete_secret("legacy");
    EXPECT_EQ(session->lookup(kCredentialsService, "ambrel-data-legacy"), std::nullopt);
}

TEST_F(SecretServiceTest, PredecessorKeyringEntryMovesIntoTheNativeEntry) {
    session->store("ambrel-s3-client-credentials", "ambrel-s3-client-old", "from-before");
    test::TempDir dir;
    auto secrets = open_secret_store("ambrel-data", dir.path(), false);
    EXPECT_EQ(secrets.read_secret("old"), "from-before");
    EXPECT_EQ(session->lookup(kCredentialsService, "ambrel-data-old"), "from-before");
    EXPECT_EQ(session->lookup("ambrel-s3-client-credentials", "ambrel-s3-client-old"), std::nullopt);
    secrets.delete_secret("old");
}

}  // namespace
}  // namespace av
