// "profiles.json" as the profile manager reads and writes it: every accepted shape, damaged files
// set aside and never overwritten, the active profile, the written layout without secrets, and the
// secret deletions still owed. The secret store runs on an in-memory keyring.
#include "command_call.hpp"
#include "error_text.hpp"
#include "fake_keyring.hpp"
#include "keyring_session.hpp"
#include "log_capture.hpp"
#include "small_tmpfs.hpp"
#include "temp_dir.hpp"

#include "base/error.hpp"
#include "credentials/manager.hpp"
#include "setup/credentials_setup.hpp"
#include "storage/client.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <set>

namespace av {
namespace {
namespace fs = std::filesystem;

using test::kCredentialsService;

// A profile record as the file holds it.
Json endpoint_record(const std::string& name, const Json& extra = Json::object()) {
    // The defaults leave out "id", "region" and "secret_ref", so a case that needs one passes it
    // in `extra`; several cases rely on the id being absent.
    Json p = {
        {"name", name},
        {"credential_type", {{"type", "CustomEndpoint"}, {"endpoint_url", "https://s3.test"}, {"access_key_id", "AK"}}},
        {"is_default", false}};
    // Fields in `extra` replace defaults of the same name: passing {"is_default", true} turns the
    // false above into true.
    for (const auto& [k, v] : extra.items()) p[k] = v;
    return p;
}

// Returns the map's keys and checks on the way that each equals the id inside its profile. A
// mismatch is recorded without stopping the walk, so one run shows them all.
std::vector<std::string> ids_of(const ProfilesData& data) {
    std::vector<std::string> ids;
    for (const auto& [key, profile] : data.profiles) {
        EXPECT_EQ(key, profile.id);
        ids.push_back(key);
    }
    return ids;
}

// Each test has its own folder and keyring. Calling open() again acts as a restart: only the
// folder and `keyring` carry over from one manager to the next.
class ProfileStoreTest : public ::testing::Test {
protected:
    test::TempDir dir;
    std::shared_ptr<test::FakeKeyring> keyring = std::make_shared<test::FakeKeyring>();

    // Builds a new Keychain on each call. The shared `keyring` keeps its entries between calls,
    // while the second one starts empty every time, so a test that needs a secret to survive a
    // reopening must put it in `keyring`.
    Keychain secrets() const {
        return Keychain("ambrel-data", dir.path(), false, keyring, std::make_shared<test::FakeKeyring>());
    }
    ProfileManager open() const { return open_profile_manager(dir.path(), secrets()); }
    fs::path file() const { return dir / "profiles.json"; }
    // The temporary stream closes at the end of the statement, so the text is in the file before a
    // following open() reads it. Earlier content is truncated away.
    void write(const std::string& text) const { std::ofstream(file(), std::ios::binary) << text; }
    Json written() const { return json::parse_strict(test::read_file(file())); }

    // Matches on the prefix alone. Returning paths rather than a count lets a test tell an earlier
    // copy from a later one.
    std::set<fs::path> set_aside_copies() const {
        std::set<fs::path> copies;
        for (const auto& entry : fs::directory_iterator(dir.path()))
            if (entry.path().filename().string().starts_with("profiles.invalid-")) copies.insert(entry.path());
        return copies;
    }
    std::string open_error() const {
        return test::error_of([this] { open(); });
    }
};

// Opening and saving are checked apart: reading an empty folder must leave it without a file, and
// only save_profiles() creates one.
TEST_F(ProfileStoreTest, NoFileGivesAnEmptyStoreAndNoFileUntilTheFirstSave) {
    // The capture has to exist before open(), because the expected lines are logged while the
    // manager is being set up.
    test::LogCapture log;
    auto manager = open();
    EXPECT_TRUE(manager.data().profiles.empty());
    EXPECT_EQ(manager.data().active_profile_id, std::nullopt);
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_TRUE(
        log.contains("[info] [ambrel_data_lib::credentials::manager] Initializing ProfileManager. Storage path: " +
                     dir.path().string()));
    EXPECT_TRUE(log.contains("No profiles file found. Creating new."));
    manager.save_profiles();
    // Empty values are written out rather than left out: null for the active id, {} for the
    // profiles and [] for the owed deletions.
    EXPECT_EQ(written(), Json({{"profiles", Json::object()},
                               {"active_profile_id", nullptr},
                               {"pending_secret_deletions", Json::array()}}));
}

TEST_F(ProfileStoreTest, EveryAcceptedShape) {
    struct Case {
        const char* shape;
        Json content;
        std::vector<std::string> ids;  // those that are not new UUIDs
        // Where this exceeds the size of `ids`, the remaining profiles must have new ids; the
        // array without ids lists none and expects one.
        std::size_t count;
        // Empty means the case does not fix which profile is active. One still has to be whenever
        // `count` is above zero.
        std::optional<std::string> active;
    };
    // In the first case the profile under "key" carries the id "a" and moves to that key, while
    // the one under "k2" has no id and takes its key. In the last case the value of "profiles" is
    // itself a profile record, so the whole object is read as a map with one profile whose key is
    // "profiles".
    const Case cases[] = {
        {"the store's own object: keys follow the ids",
         {{"profiles", {{"key", endpoint_record("A", {{"id", "a"}})}, {"k2", endpoint_record("B")}}},
          {"active_profile_id", "a"},
          {"pending_secret_deletions", Json::array()}},
         {"a", "k2"},
         2,
         "a"},
        {"an array: a later profile replaces one with the same id",
         Json::array({endpoint_record("first", {{"id", "x"}}), endpoint_record("second", {{"id", "x"}})}),
         {"x"},
         1,
         "x"},
        {"an array: profiles without an id collapse into the last, which gets a new id",
         Json::array({endpoint_record("one"), endpoint_record("two")}),
         {},
         1,
         std::nullopt},
        {"a map of profiles: a missing id is the key",
         {{"k", endpoint_record("K")}, {"j", endpoint_record("J", {{"id", "own"}})}},
         {"k", "own"},
         2,
         std::nullopt},
        {"only an active id that names nothing", {{"active_profile_id", "gone"}}, {}, 0, std::nullopt},
        {"a profile stored under the key \"profiles\" is no store object",
         {{"profiles", endpoint_record("P")}},
         {"profiles"},
         1,
         "profiles"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shape);
        write(c.content.dump());
        test::LogCapture log;
        auto manager = open();
        // An accepted file may still give an empty store, as the one with the id "gone" does. This
        // log line and the absence of copies tell that result from a damaged file.
        EXPECT_TRUE(log.contains("Successfully loaded profiles data."));
        EXPECT_TRUE(set_aside_copies().empty());
        auto ids = ids_of(manager.data());
        ASSERT_EQ(ids.size(), c.count);
        for (const auto& id : c.ids) EXPECT_TRUE(manager.data().profiles.contains(id)) << id;
        for (const auto& id : ids) {
            // A UUID in text form has 32 hex digits and 4 hyphens, hence 36 characters.
            if (std::find(c.ids.begin(), c.ids.end(), id) == c.ids.end()) {
                EXPECT_EQ(id.size(), 36u) << id;
            }
        }
        if (c.active) {
            EXPECT_EQ(manager.data().active_profile_id, c.active);
        }
        // An id that names nothing is dropped: "gone" with no profiles leaves no active id.
        EXPECT_EQ(manager.data().active_profile_id.has_value(), c.count > 0);
    }
    // The table above only counts the profiles with a repeated id. This shows which of them
    // survived.
    write(Json::array({endpoint_record("first", {{"id", "x"}}), endpoint_record("second", {{"id", "x"}})}).dump());
    EXPECT_EQ(open().data().profiles.at("x").name, "second");
}

// A damaged file is copied, not moved. It stays in place until a save replaces it, so every start
// before that save finds it damaged again.
TEST_F(ProfileStoreTest, DamagedFilesAreSetAsideAndNeverOverwritten) {
    // The pattern is that of a random (version 4) UUID: the third group begins with 4, the fourth
    // with 8, 9, a or b.
    const std::regex copy_name(
        R"(profiles\.invalid-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.json)");
    // In order: an empty file, text cut off inside a string, JSON that is no container, a name of
    // the wrong type, a profile without its credential type, and a repeated key whose values are
    // no profiles either.
    const std::string damaged[] = {
        "",
        R"({"profiles": {"a": {"name": "cut)",
        "42",
        R"([{"name": 1}])",
        R"({"a": {"name": "no type", "is_default": false}})",
        R"({"a": 1, "a": 2})",
    };
    for (const auto& text : damaged) {
        SCOPED_TRACE(text);
        // Each pass ends with two copies. Left in place, they would make three after the next
        // open(), and the check for exactly one would fail.
        for (const auto& old : set_aside_copies()) fs::remove(old);
        write(text);
        test::LogCapture log;
        auto manager = open();
        EXPECT_TRUE(manager.data().profiles.empty());
        EXPECT_EQ(manager.data().active_profile_id, std::nullopt);
        auto copies = set_aside_copies();
        ASSERT_EQ(copies.size(), 1u);
        const fs::path copy = *copies.begin();
        EXPECT_TRUE(std::regex_match(copy.filename().string(), copy_name)) << copy;
        EXPECT_EQ(test::read_file(copy), text);
        struct stat st {};
        ASSERT_EQ(stat(copy.c_str(), &st), 0);
        // The damaged text may still hold a secret access key, so only the owner may read the
        // copy.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // Opening leaves the original byte for byte as it was.
        EXPECT_EQ(test::read_file(file()), text);
        EXPECT_TRUE(log.contains("[error] [ambrel_data_lib::credentials::manager] Failed to parse profiles.json: "));
        EXPECT_TRUE(log.contains(". Original saved to " + copy.string() + "."));

        // Starting again before any change makes a second copy; the first is kept.
        open();
        EXPECT_EQ(set_aside_copies().size(), 2u);
        EXPECT_TRUE(set_aside_copies().contains(copy));
    }
    // The first save replaces the damaged file; the copies stay.
    auto manager = open();
    manager.data().profiles["n"] = profile_from_json(endpoint_record("N", {{"id", "n"}}));
    manager.save_profiles();
    EXPECT_EQ(written()["profiles"]["n"]["name"], "N");
    // The last pass left two copies and the open() before the save added the third; saving neither
    // adds nor removes any.
    EXPECT_EQ(set_aside_copies().size(), 3u);
}

// Text that is not UTF-8 takes another path than damaged JSON: open() fails, and no copy is made.
TEST_F(ProfileStoreTest, UnreadableTextStopsTheStartInsteadOfBeingSetAside) {
    // The byte 0xFF never occurs in UTF-8. The JSON around it is well formed, so the encoding
    // alone causes the failure.
    write("{\"profiles\": {\"\xff\": {}}}");
    EXPECT_EQ(open_error(), "IO error: stream did not contain valid UTF-8");
    EXPECT_TRUE(set_aside_copies().empty());
}

TEST_F(ProfileStoreTest, ACopyThatDoesNotFitStopsTheStartAndLeavesNoPartialCopy) {
    const std::string damaged(40 * 1024, '{');
    // The original takes 40 KiB of the 64 KiB, which leaves at most 24 KiB for a copy that needs
    // 40. Writing the original therefore works and copying it runs out of space. Problems are
    // collected as text and checked once the call has returned.
    auto report = test::run_with_small_tmpfs(dir.path(), 64 * 1024, [&]() -> std::string {
        std::string problems;
        write(damaged);
        std::string error = open_error();
        if (!error.starts_with("IO error: No space left on device")) problems += "unexpected error: " + error + "; ";
        // Looked for only after the failed open(), so a copy that was begun must have been removed
        // by then.
        if (!set_aside_copies().empty()) problems += "a partial copy remains; ";
        if (test::read_file(file()) != damaged) problems += "profiles.json changed; ";
        return problems;
    });
    EXPECT_EQ(report, "");
}

// After loading, the active id and the is_default flags must agree. The cases show what decides: a
// valid id first, then a flag, then whatever profile there is.
TEST_F(ProfileStoreTest, ExactlyOneActiveProfile) {
    struct Case {
        const char* situation;
        Json profiles;
        // Kept as Json so that a case can write either a string or null into the file.
        Json active_id;
        std::optional<std::string> active;
    };
    const Case cases[] = {
        {"an active id that names no profile: the flagged one",
         {{"a", endpoint_record("A")}, {"b", endpoint_record("B", {{"is_default", true}})}},
         "gone",
         "b"},
        {"two flagged and a valid active id: the id wins",
         {{"a", endpoint_record("A", {{"is_default", true}})},
          {"b", endpoint_record("B", {{"is_default", true}})},
          {"c", endpoint_record("C")}},
         "c",
         "c"},
        {"nothing flagged and no active id: the only profile", {{"a", endpoint_record("A")}}, nullptr, "a"},
        {"no profiles: none", Json::object(), "a", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.situation);
        write(Json({{"profiles", c.profiles}, {"active_profile_id", c.active_id}}).dump());
        auto manager = open();
        EXPECT_EQ(manager.data().active_profile_id, c.active);
        // All flags are brought in line with the active id: with "a" and "b" flagged and the id
        // "c", the first two lose their flag and "c" gains one.
        for (const auto& [id, profile] : manager.data().profiles) EXPECT_EQ(profile.is_default, id == c.active) << id;
    }
    // With nothing to go by, some profile becomes active all the same.
    write(Json({{"profiles", {{"a", endpoint_record("A")}, {"b", endpoint_record("B")}}}}).dump());
    auto manager = open();
    // Stops the test before the next line would dereference an empty optional. Which of the two
    // profiles was chosen is left open.
    ASSERT_TRUE(manager.data().active_profile_id);
    EXPECT_TRUE(manager.data().profiles.at(*manager.data().active_profile_id).is_default);
}

// The saved file is compared byte for byte, so key order, indentation and the treatment of absent
// values are all fixed here. A change to any of them has to change the expected text too.
TEST_F(ProfileStoreTest, WrittenLayoutWithoutSecrets) {
    // Holds what saving must change: a secret in plain text, a time with an offset and a fraction
    // with trailing zeros.
    Json manual = {
        {"id", "m"},
        {"name", "Old"},
        {"credential_type", {{"type", "Manual"}, {"access_key_id", "AK"}, {"secret_access_key", "file-secret"}}},
        {"path_style", false},
        {"is_default", true},
        {"created_at", "2024-03-01T12:00:00+02:00"},
        {"updated_at", "2024-03-01T10:00:00.250000Z"}};
    Json custom = endpoint_record(
        "New",
        {{"public_urls",
          {{"base_url", "https://cdn.test"}, {"bucket_overrides", {{"b", "https://b.test"}, {"B", "https://c.test"}}}}},
         {"secret_ref", "ref-1"},
         {"region", "eu-west-1"}});
    write(Json({{"profiles", {{"m", manual}, {"c", custom}}}, {"active_profile_id", "m"}}).dump());
    auto manager = open();
    const std::string client_key = profile_client_key(manager.data().profiles.at("m"));
    // The key joins the id and the update time, whose fraction .250000 is shortened to .25.
    EXPECT_EQ(client_key, "m:2024-03-01T10:00:00.25Z");

    // The secret read from the file is held in memory while the store has none...
    EXPECT_EQ(*secret_field(manager.lookup_profile("m").credential_type), "file-secret");
    manager.save_profiles();
    // 12:00 at +02:00 becomes 10:00Z. "B" sorts before "b" by byte value. A missing region is
    // written as null, but path_style appears only for "m", which set it. The absent public_urls
    // of "m" are filled with defaults.
    const std::string expected = R"({
  "profiles": {
    "c": {
      "public_urls": {
        "base_url": "https://cdn.test",
        "include_bucket": false,
        "bucket_overrides": {
          "B": "https://c.test",
          "b": "https://b.test"
        }
      },
      "id": "c",
      "secret_ref": "ref-1",
      "name": "New",
      "credential_type": {
        "type": "CustomEndpoint",
        "endpoint_url": "https://s3.test",
        "access_key_id": "AK"
      },
      "region": "eu-west-1",
      "is_default": false,
      "created_at": null,
      "updated_at": null
    },
    "m": {
      "public_urls": {
        "base_url": "",
        "include_bucket": false,
        "bucket_overrides": {}
      },
      "id": "m",
      "secret_ref": null,
      "name": "Old",
      "credential_type": {
        "type": "Manual",
        "access_key_id": "AK"
      },
      "region": null,
      "path_style": false,
      "is_default": true,
      "created_at": "2024-03-01T10:00:00Z",
      "updated_at": "2024-03-01T10:00:00.25Z"
    }
  },
  "active_profile_id": "m",
  "pending_secret_deletions": []
})";
    // ...but never written: the next save drops it.
    EXPECT_EQ(test::read_file(file()), expected);

    // ...and the store's value wins once it has one.
    keyring->entries[{kCredentialsService, "ambrel-data-m"}] = "keyring-secret";
    // The entry is named after the id "m" because this profile has no secret_ref; the one in
    // LookUps has "ref-a" and uses that instead. The manager was opened before the entry existed,
    // so the lookup does not merely repeat its earlier answer.
    EXPECT_EQ(*secret_field(manager.lookup_profile("m").credential_type), "keyring-secret");

    // Read back, the profiles are the same, so their clients keep their key.
    auto again = open();
    // The key contains the update time, so a time that lost precision in the file would change it.
    EXPECT_EQ(profile_client_key(again.data().profiles.at("m")), client_key);
    EXPECT_EQ(to_json(again.data()), to_json(manager.data()));
}

TEST_F(ProfileStoreTest, OwedSecretDeletionsAreRetriedAtEveryStart) {
    keyring->entries[{kCredentialsService, "ambrel-data-old-1"}] = "s1";
    // Two deletions are owed, but only "old-1" has an entry in the keyring.
    write(Json({{"profiles", Json::object()}, {"pending_secret_deletions", {"old-1", "never-stored"}}}).dump());

    keyring->fail_deletes = true;
    {
        test::LogCapture log;
        open();
        EXPECT_TRUE(
            log.contains("[error] [ambrel_data_lib::credentials::manager] Secret cleanup pending; will retry on "
                         "next startup: Keychain error: Platform secure storage failure: bus"));
        // A failed attempt keeps both ids on the list, so the next start has them to try again.
        EXPECT_EQ(written()["pending_secret_deletions"], Json({"old-1", "never-stored"}));
        EXPECT_TRUE(keyring->has(kCredentialsService, "ambrel-data-old-1"));
    }
    keyring->fail_deletes = false;
    // Opening alone does the clean-up. An id without an entry counts as done too, and the
    // shortened list reaches the file without the test calling save_profiles().
    auto manager = open();
    EXPECT_TRUE(manager.data().pending_secret_deletions.empty());
    EXPECT_EQ(written()["pending_secret_deletions"], Json::array());
    EXPECT_FALSE(keyring->has(kCredentialsService, "ambrel-data-old-1"));
}

TEST_F(ProfileStoreTest, LookUps) {
    write(Json({{"profiles", {{"a", endpoint_record("A", {{"secret_ref", "ref-a"}})}}}}).dump());
    auto manager = open();
    try {
        manager.lookup_profile("nope");
        ADD_FAILURE() << "an unknown id was found";
    } catch (const AppError& e) {
        EXPECT_EQ(e.text(), "Profile not found: nope");
    }
    // A secret that cannot be read leaves the secret empty rather than failing.
    EXPECT_EQ(*secret_field(manager.lookup_profile("a").credential_type), "");
    // Added while the manager is open: the lookup above gave an empty secret, and the next one
    // finds this value.
    keyring->entries[{kCredentialsService, "ambrel-data-ref-a"}] = "secret-a";
    // The file names no active profile; "a" became active when it was loaded because it is the
    // only one.
    ASSERT_TRUE(manager.lookup_active_profile());
    EXPECT_EQ(*secret_field(manager.lookup_active_profile()->credential_type), "secret-a");
    manager.data().active_profile_id.reset();
    // Without an active id the result is empty, whereas lookup_profile() throws for an id it does
    // not know.
    EXPECT_FALSE(manager.lookup_active_profile().has_value());
}

// The folder holds "secrets.json": nobody else may list or enter it.
TEST(StorageFolder, IsMadeThePrivateFolderOfTheUser) {
    test::TempDir dir;
    // Opens the folder to others first, so that the 0700 found below can only come from
    // init_credentials().
    fs::permissions(dir.path(), fs::perms(0755), fs::perm_options::replace);
    App app(std::make_shared<test::RecordingShell>());
    init_credentials(app, dir.path());
    struct stat st {};
    ASSERT_EQ(stat(dir.path().c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type that st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace av
