// What the secret store writes to the log over many look-ups, against the real desktop keyring:
// the backup lists ask for the secret of every plan, connection and key each time they are shown,
// and a failure that repeats itself is written once, not at every look-up.
#include "fake_keyring.hpp"
#include "keyring_session.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"

#include "credentials/keychain.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace av {
namespace {

std::size_t count_lines(const test::LogCapture& log, const std::string& text) {
    const auto lines = log.lines();
    return std::size_t(std::count_if(lines.begin(), lines.end(),
                                     [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

class KeychainLogTest : public ::testing::Test {
protected:
    void SetUp() override { test::KeyringSession::shared(); }
    test::TempDir dir;
};

TEST_F(KeychainLogTest, ASecretThatIsNotThereIsWarnedOnceOverManyLookUps) {
    auto secrets = open_secret_store("ambrel-data", dir.path(), false);
    test::LogCapture log;
    for (int i = 0; i < 20; ++i) {
        EXPECT_FALSE(secrets.has_secret("sync-connection-keyless"));
        EXPECT_THROW(secrets.read_secret("sync-connection-keyless"), AppError);
    }
    EXPECT_EQ(count_lines(log, "Native keychain read failed for 'sync-connection-keyless'"), 1u);
    EXPECT_EQ(count_lines(log, "Trying local secrets file for 'sync-connection-keyless'"), 1u);
    // Another name is another failure; a copy of the handle remembers what was written.
    auto copy = secrets;
    EXPECT_FALSE(copy.has_secret("sync-connection-other"));
    EXPECT_FALSE(copy.has_secret("sync-connection-keyless"));
    EXPECT_EQ(count_lines(log, "Native keychain read failed for 'sync-connection-other'"), 1u);
    EXPECT_EQ(count_lines(log, "Native keychain read failed for 'sync-connection-keyless'"), 1u);
}

TEST_F(KeychainLogTest, AFailureAfterTheSecretWasSavedAndRemovedIsWarnedAgain) {
    auto secrets = open_secret_store("ambrel-data", dir.path(), false);
    test::LogCapture log;
    EXPECT_FALSE(secrets.has_secret("backup-key-r1"));
    secrets.store_secret("backup-key-r1", "key-text");
    for (int i = 0; i < 5; ++i) EXPECT_EQ(secrets.read_secret("backup-key-r1"), "key-text");
    secrets.delete_secret("backup-key-r1");
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(secrets.has_secret("backup-key-r1"));
    EXPECT_EQ(count_lines(log, "Native keychain read failed for 'backup-key-r1'"), 2u);
    EXPECT_EQ(count_lines(log, "Trying local secrets file for 'backup-key-r1'"), 2u);
}

// A keyring that refuses every write (locked, or gone from the bus): each save still lands in the
// file, and the refusal is written once per secret.
TEST_F(KeychainLogTest, ARefusingKeyringIsWarnedOncePerSecret) {
    auto refusing = std::make_shared<test::FakeKeyring>();
    refusing->fail_writes = true;
    Keychain secrets("ambrel-data", dir.path(), false, refusing, std::make_shared<test::FakeKeyring>());
    test::LogCapture log;
    for (int i = 0; i < 5; ++i) secrets.store_secret("sync-source-p1", "pw-" + std::to_string(i));
    EXPECT_EQ(secrets.read_secret("sync-source-p1"), "pw-4");
    EXPECT_EQ(count_lines(log, "Native keychain store failed for 'sync-source-p1'"), 1u);
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("pw-"), std::string::npos) << line;
}

}  // namespace
}  // namespace av
