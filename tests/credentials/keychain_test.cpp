// The secret store's rules between the keyring, the predecessor's entries and "secrets.json",
// with keyrings that can be told to fail.
#include "error_text.hpp"
#include "fake_keyring.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"

#include "base/error.hpp"
#include "base/json.hpp"
#include "credentials/keychain.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

namespace av {
namespace {
namespace fs = std::filesystem;
using test::error_of;

constexpr const char* kNative = "ambrel-data-credentials";
constexpr const char* kLegacy = "ambrel-s3-client-credentials";

using FakeStore = test::FakeKeyring;

class KeychainTest : public ::testing::Test {
protected:
    test::TempDir dir;
    std::shared_ptr<FakeStore> keyring = std::make_shared<FakeStore>();
    std::shared_ptr<FakeStore> kernel = std::make_shared<FakeStore>();

    Keychain store(bool fallback_only = false) {
        return Keychain("ambrel-data", dir.path(), fallback_only, keyring, kernel);
    }
    fs::path secrets_file() const { return dir / "secrets.json"; }
    Json file_secrets() const {
        std::ifstream in(secrets_file());
        std::string text((std::istreambuf_iterator<char>(in)), {});
        return json::parse_strict(text).at("secrets");
    }
    void write_file(const std::string& text) { std::ofstream(secrets_file()) << text; }
};

TEST_F(KeychainTest, PortableModeUsesOnlyThePrivateFile) {
    auto secrets = store(true);
    keyring->fail_reads = keyring->fail_writes = keyring->fail_deletes = true;  // would fail if touched
    secrets.store_secret("one", "s3cr3t");
    EXPECT_EQ(secrets.read_secret("one"), "s3cr3t");
    EXPECT_TRUE(keyring->entries.empty());
    EXPECT_EQ(file_secrets(), Json({{"one", "s3cr3t"}}));

    struct stat st {};
    ASSERT_EQ(stat(secrets_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    secrets.delete_secret("one");
    EXPECT_EQ(error_of([&] { secrets.read_secret("one"); }), "Keychain error: Secret not found in fallback storage");
    EXPECT_EQ(keyring->deletes, 0);
}

TEST_F(KeychainTest, StoredSecretLivesInTheKeyringAndTheFileIsCreatedEmpty) {
    store().store_secret("n1", "value");
    EXPECT_EQ(keyring->entries.at({kNative, "ambrel-data-n1"}), "value");
    EXPECT_EQ(file_secrets(), Json::object());
    EXPECT_EQ(store().read_secret("n1"), "value");
    EXPECT_TRUE(store().has_secret("n1"));
    EXPECT_FALSE(store().has_secret("other"));
}

TEST_F(KeychainTest, TheFileCopyWinsUntilTheNextKeyringStore) {
    keyring->entries[{kNative, "ambrel-data-n"}] = "from-keyring";
    write_file(R"({"secrets":{"n":"from-file"}})");
    EXPECT_EQ(store().read_secret("n"), "from-file");
    store().store_secret("n", "new");
    EXPECT_EQ(file_secrets(), Json::object());
    EXPECT_EQ(store().read_secret("n"), "new");
}

TEST_F(KeychainTest, RefusedKeyringWritesLandInTheFileAndMoveBackLater) {
    test::LogCapture log;
    keyring->fail_writes = true;
    store().store_secret("n", "top-secret-value");
    EXPECT_EQ(file_secrets(), Json({{"n", "top-secret-value"}}));
    EXPECT_EQ(store().read_secret("n"), "top-secret-value");
    EXPECT_TRUE(log.contains("Native keychain store failed for 'n', falling back to local secrets file"));

    keyring->fail_writes = false;
    store().store_secret("n", "top-secret-value");
    EXPECT_EQ(keyring->entries.at({kNative, "ambrel-data-n"}), "top-secret-value");
    EXPECT_EQ(file_secrets(), Json::object());
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("top-secret-value"), std::string::npos) << line;
}

TEST_F(KeychainTest, PredecessorSecretsMoveIntoTheNativeEntryOnFirstRead) {
    struct Case {
        const char* name;
        bool in_kernel;
    };
    for (auto c : {Case{"keyring entry", false}, Case{"kernel key", true}}) {
        SCOPED_TRACE(c.name);
        keyring->entries.clear();
        kernel->entries.clear();
        (c.in_kernel ? kernel : keyring)->entries[{kLegacy, "ambrel-s3-client-p"}] = "old";
        EXPECT_EQ(store().read_secret("p"), "old");
        EXPECT_EQ(keyring->entries.at({kNative, "ambrel-data-p"}), "old");
        EXPECT_FALSE(keyring->has(kLegacy, "ambrel-s3-client-p"));
        EXPECT_FALSE(kernel->has(kLegacy, "ambrel-s3-client-p"));
        kernel->fail_reads = true;  // a second read must not need the old entries
        EXPECT_EQ(store().read_secret("p"), "old");
        kernel->fail_reads = false;
    }
}

TEST_F(KeychainTest, MigrationIntoARefusingKeyringKeepsTheOldEntryAndUsesTheFile) {
    test::LogCapture log;
    keyring->entries[{kLegacy, "ambrel-s3-client-p"}] = "old";
    keyring->fail_writes = true;
    EXPECT_EQ(store().read_secret("p"), "old");
    EXPECT_EQ(file_secrets(), Json({{"p", "old"}}));
    EXPECT_TRUE(keyring->has(kLegacy, "ambrel-s3-client-p"));
    EXPECT_TRUE(log.contains("Keychain migration failed for 'p', using local fallback"));
}

TEST_F(KeychainTest, ASecretFoundNowhereIsTheFileStoresRefusal) {
    test::LogCapture log;
    EXPECT_EQ(error_of([&] { store().read_secret("missing"); }),
              "Keychain error: Secret not found in fallback storage");
    EXPECT_TRUE(log.contains("Native keychain read failed for 'missing'"));
    EXPECT_TRUE(log.contains("Trying local secrets file for 'missing'"));
}

TEST_F(KeychainTest, DeletingClearsEveryPlaceAndAMissingNameIsNoFailure) {
    keyring->entries[{kNative, "ambrel-data-d"}] = "a";
    keyring->entries[{kLegacy, "ambrel-s3-client-d"}] = "b";
    kernel->entries[{kLegacy, "ambrel-s3-client-d"}] = "c";
    write_file(R"({"secrets":{"d":"e","keep":"f"}})");
    store().delete_secret("d");
    EXPECT_TRUE(keyring->entries.empty());
    EXPECT_TRUE(kernel->entries.empty());
    EXPECT_EQ(file_secrets(), Json({{"keep", "f"}}));

    fs::remove(secrets_file());
    test::LogCapture log;
    store().delete_secret("nowhere");
    EXPECT_TRUE(log.contains("Native keychain delete failed for 'nowhere', clearing local fallback if present"));
    EXPECT_EQ(file_secrets(), Json::object());
}

TEST_F(KeychainTest, AFailingKeyringDeleteStopsBeforeTheFile) {
    write_file(R"({"secrets":{"d":"e"}})");
    keyring->fail_deletes = true;
    EXPECT_EQ(error_of([&] { store().delete_secret("d"); }), "Keychain error: Platform secure storage failure: bus");
    EXPECT_EQ(file_secrets(), Json({{"d", "e"}}));
}

TEST_F(KeychainTest, FileContentRules) {
    struct Case {
        const char* text;
        const char* read_error;  // nullptr: reads as holding nothing
    };
    const Case cases[] = {
        {"  \n\t ", nullptr},
        {"{}", nullptr},
        {R"({"other":1})", nullptr},
        {"{", "Serialization error: Failed to parse fallback secrets store: "},
        {R"({"secrets":[]})", "Serialization error: Failed to parse fallback secrets store: "},
        {R"({"secrets":{"a":1}})", "Serialization error: Failed to parse fallback secrets store: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write_file(c.text);
        auto secrets = store(true);
        std::string text = error_of([&] { secrets.read_secret("a"); });
        if (!c.read_error) {
            EXPECT_EQ(text, "Keychain error: Secret not found in fallback storage");
            continue;
        }
        EXPECT_EQ(text.rfind(c.read_error, 0), 0u) << text;
        // Neither a keyring store nor a delete repairs or replaces the damaged file.
        EXPECT_EQ(error_of([&] { store().store_secret("a", "x"); }).rfind(c.read_error, 0), 0u);
        EXPECT_EQ(error_of([&] { store().delete_secret("a"); }).rfind(c.read_error, 0), 0u);
    }
    std::ofstream(secrets_file(), std::ios::binary) << "{\"secrets\":{\"a\":\"\xff\"}}";
    EXPECT_EQ(error_of([&] { store(true).read_secret("a"); }), "IO error: stream did not contain valid UTF-8");
}

TEST_F(KeychainTest, ConcurrentFileStoresKeepEverySecret) {
    keyring->fail_writes = true;  // everything goes to the file
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) store().store_secret("s" + std::to_string(t) + "-" + std::to_string(i), "v");
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(file_secrets().size(), 80u);
}

}  // namespace
}  // namespace av
