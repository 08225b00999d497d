// The profile commands as the page calls them, through the command driver, with a real keyring
// (and with none), read back with secret-tool and from the files in the storage folder.
#include "avcall_runner.hpp"
#include "keyring_session.hpp"
#include "temp_dir.hpp"

#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "base/json.hpp"
#include "base/time_text.hpp"
#include "commands/profiles/profiles.hpp"
#include "setup/credentials_setup.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <future>

namespace av {
namespace {
namespace fs = std::filesystem;

using test::kCredentialsService;

Json endpoint_profile(const std::string& name, const std::string& secret, const Json& extra = Json::object()) {
    Json p = {{"name", name},
              {"credential_type",
               {{"type", "CustomEndpoint"},
                {"endpoint_url", "http://127.0.0.1:9"},
                {"access_key_id", "AKID-" + name},
                {"secret_access_key", secret}}},
              {"is_default", false}};
    for (const auto& [k, v] : extra.items()) p[k] = v;
    return p;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

class ProfileCommandsTest : public ::testing::Test {
protected:
    void SetUp() override { keyring = &test::KeyringSession::shared(); }

    Json call(const std::string& command, const Json& args = Json::object(), const test::EnvPairs& env = {}) {
        return test::avcall_one(storage.path(), command, args, env);
    }
    Json ok(const std::string& command, const Json& args = Json::object()) {
        Json answer = call(command, args);
        EXPECT_TRUE(answer.contains("ok")) << command << ": " << answer.dump();
        return answer.value("ok", Json());
    }
    std::string err(const std::string& command, const Json& args = Json::object()) {
        Json answer = call(command, args);
        EXPECT_TRUE(answer.contains("err")) << command << ": " << answer.dump();
        return answer.value("err", std::string());
    }
    std::optional<std::string> keyring_secret(const Json& profile) {
        return keyring->lookup(kCredentialsService, "ambrel-data-" + profile["secret_ref"].get<std::string>());
    }

    test::KeyringSession* keyring = nullptr;
    test::TempDir storage;
};

TEST_F(ProfileCommandsTest, AddedSecretGoesToTheKeyringAndNeverIntoTheProfileFile) {
    Json added = ok("add_profile", {{"profile", endpoint_profile("Alpha", "alpha-secret-1")}});
    EXPECT_EQ(added["id"].get<std::string>().size(), 36u);
    EXPECT_TRUE(added["is_default"].get<bool>());
    EXPECT_EQ(added["created_at"], added["updated_at"]);
    EXPECT_FALSE(added["credential_type"].contains("secret_access_key"));
    EXPECT_EQ(keyring_secret(added), "alpha-secret-1");

    std::string file = read_file(storage / "profiles.json");
    EXPECT_EQ(file.find("alpha-secret-1"), std::string::npos);
    Json stored = json::parse_strict(file);
    EXPECT_EQ(stored["active_profile_id"], added["id"]);
    EXPECT_EQ(stored["profiles"][added["id"].get<std::string>()], added);
    // The fallback file exists, holds nothing, and it and its folder are the user's alone.
    EXPECT_EQ(json::parse_strict(read_file(storage / "secrets.json")), Json({{"secrets", Json::object()}}));
    EXPECT_EQ(mode_of(storage / "secrets.json"), 0600u);
    EXPECT_EQ(mode_of(storage / "profiles.json"), 0600u);
    EXPECT_EQ(mode_of(storage.path()), 0700u);
}

TEST_F(ProfileCommandsTest, ProfilesAreListedEditedSelectedAndDeleted) {
    Json beta = ok("add_profile", {{"profile", endpoint_profile("beta", "beta-secret")}});
    Json alpha = ok("add_profile", {{"profile", endpoint_profile("Alpha", "alpha-secret", {{"id", "fixed-id"}})}});
    EXPECT_EQ(alpha["id"], "fixed-id");
    EXPECT_FALSE(alpha["is_default"].get<bool>());  // only the first profile becomes active

    EXPECT_EQ(err("add_profile", {{"profile", endpoint_profile("Alpha", "x")}}), "Profile already exists: Alpha");
    EXPECT_EQ(err("add_profile", {{"profile", endpoint_profile("Other", "x", {{"id", "fixed-id"}})}}),
              "Profile already exists: fixed-id");
    Json lower = ok("add_profile", {{"profile", endpoint_profile("alpha", "lower-secret")}});

    Json list = ok("list_profiles");
    std::vector<std::string> names;
    for (const auto& p : list) names.push_back(p["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha", "beta"}));
    EXPECT_EQ(ok("get_profile", {{"id", "fixed-id"}}), alpha);
    EXPECT_EQ(ok("get_active_profile"), beta);
    EXPECT_EQ(err("get_profile", {{"id", "nope"}}), "Profile not found: nope");

    // Keeping the name and leaving the secret empty keeps the secret under a fresh name.
    Json edit = endpoint_profile("beta", "", {{"region", "eu-west-1"}});
    Json updated = ok("update_profile", {{"id", beta["id"]}, {"profile", edit}});
    EXPECT_NE(updated["secret_ref"], beta["secret_ref"]);
    EXPECT_GT(parse_iso8601(updated["updated_at"].get<std::string>()),
              parse_iso8601(beta["updated_at"].get<std::string>()));
    EXPECT_EQ(updated["created_at"], beta["created_at"]);
    EXPECT_EQ(updated["region"], "eu-west-1");
    EXPECT_TRUE(updated["is_default"].get<bool>());
    EXPECT_EQ(keyring_secret(updated), "beta-secret");
    EXPECT_EQ(keyring_secret(beta), std::nullopt);
    EXPECT_EQ(err("update_profile", {{"id", beta["id"]}, {"profile", endpoint_profile("Alpha", "")}}),
              "Profile already exists: Alpha");
    EXPECT_EQ(err("update_profile", {{"id", "nope"}, {"profile", endpoint_profile("x", "")}}),
              "Profile not found: nope");

    EXPECT_EQ(ok("set_active_profile", {{"id", "fixed-id"}}), Json());
    EXPECT_EQ(ok("get_active_profile")["id"], "fixed-id");
    EXPECT_EQ(ok("delete_profile", {{"id", lower["id"]}}), Json());  // an inactive one: the active stays
    EXPECT_EQ(ok("get_active_profile")["id"], "fixed-id");
    EXPECT_EQ(keyring_secret(lower), std::nullopt);
    EXPECT_EQ(ok("delete_profile", {{"id", "fixed-id"}}), Json());  // the active one: another takes over
    EXPECT_EQ(ok("get_active_profile")["id"], updated["id"]);
    EXPECT_EQ(ok("delete_profile", {{"id", updated["id"]}}), Json());
    EXPECT_EQ(ok("get_active_profile"), Json());
    EXPECT_EQ(ok("list_profiles"), Json::array());
    EXPECT_EQ(err("delete_profile", {{"id", updated["id"]}}), "Profile not found: " + updated["id"].get<std::string>());
    EXPECT_EQ(json::parse_strict(read_file(storage / "profiles.json"))["pending_secret_deletions"], Json::array());
}

TEST_F(ProfileCommandsTest, AnEmptySecretThatCannotBeCarriedOverChangesNothing) {
    EXPECT_EQ(err("add_profile", {{"profile", endpoint_profile("A", "")}}),
              "Invalid credentials: Enter a secret access key; the stored secret could not be read.");
    EXPECT_FALSE(fs::exists(storage / "profiles.json"));

    Json added = ok("add_profile", {{"profile", endpoint_profile("A", "s")}});
    keyring->clear(kCredentialsService, "ambrel-data-" + added["secret_ref"].get<std::string>());
    std::string before = read_file(storage / "profiles.json");
    EXPECT_EQ(err("update_profile", {{"id", added["id"]}, {"profile", endpoint_profile("A", "")}}),
              "Invalid credentials: Enter a secret access key; the stored secret could not be read.");
    EXPECT_EQ(read_file(storage / "profiles.json"), before);
}

TEST_F(ProfileCommandsTest, ProfilesWithoutAnAccessKeyAndEndpointAreLocked) {
    const std::string manual_refusal =
        "Configuration error: Profile \"M\" uses AWS credentials from this computer, which this app does not support. "
        "Edit the profile to enter an access key and the storage endpoint, or delete it.";
    Json manual = {
        {"name", "M"}, {"credential_type", {{"type", "Manual"}, {"access_key_id", "AK"}}}, {"is_default", false}};
    EXPECT_EQ(ok("list_locked_profiles"), Json::array());
    EXPECT_EQ(err("add_profile", {{"profile", manual}}), manual_refusal);

    Json good = ok("add_profile", {{"profile", endpoint_profile("good", "s")}});
    // Written by an older program: a Manual profile and one with an unusable endpoint.
    Json file = json::parse_strict(read_file(storage / "profiles.json"));
    manual["id"] = "m";
    file["profiles"]["m"] = manual;
    Json broken = endpoint_profile("broken", "");
    broken["id"] = "b";
    broken["credential_type"]["endpoint_url"] = "https://s3.test/path";
    broken["credential_type"].erase("secret_access_key");
    file["profiles"]["b"] = broken;
    std::ofstream(storage / "profiles.json") << file.dump();

    EXPECT_EQ(ok("list_locked_profiles"), Json::array({"m", "b"}));  // sorted by name: M before broken
    EXPECT_EQ(err("set_active_profile", {{"id", "m"}}), manual_refusal);
    EXPECT_EQ(ok("get_active_profile")["id"], good["id"]);
}

// A profile of an older program that used a key without an endpoint: an edit that adds the
// endpoint and leaves the secret field empty keeps its secret and unlocks it.
TEST_F(ProfileCommandsTest, AnEditKeepsTheSecretAcrossTheChangeOfType) {
    ok("add_profile", {{"profile", endpoint_profile("good", "s")}});
    Json file = json::parse_strict(read_file(storage / "profiles.json"));
    file["profiles"]["m"] = {{"id", "m"},
                             {"secret_ref", "ref-m"},
                             {"name", "M"},
                             {"credential_type", {{"type", "Manual"}, {"access_key_id", "AK"}}},
                             {"is_default", false}};
    std::ofstream(storage / "profiles.json") << file.dump();
    keyring->store(kCredentialsService, "ambrel-data-ref-m", "manual-secret");
    EXPECT_EQ(ok("list_locked_profiles"), Json::array({"m"}));

    Json updated = ok("update_profile", {{"id", "m"}, {"profile", endpoint_profile("M", "")}});
    EXPECT_EQ(updated["credential_type"]["type"], "CustomEndpoint");
    EXPECT_EQ(keyring_secret(updated), "manual-secret");
    EXPECT_EQ(keyring->lookup(kCredentialsService, "ambrel-data-ref-m"), std::nullopt);
    EXPECT_EQ(ok("list_locked_profiles"), Json::array());
}

TEST_F(ProfileCommandsTest, FixedAnswers) {
    const std::string refusal =
        "This build connects with an access key and an endpoint; AWS credentials from this computer are not supported.";
    auto run = test::run_avcall(storage.path(), {{"get_endpoint_policy", Json::object()},
                                                 {"check_aws_environment", Json::object()},
                                                 {"discover_local_profiles", Json::object()},
                                                 {"login_sso", {{"profileName", "dev"}}},
                                                 {"login_sso", Json::object()}});
    ASSERT_EQ(run.answers.size(), 5u) << run.log;
    EXPECT_EQ(run.answers[0]["ok"], Json({{"ambrel_endpoints", {"https://s3.ambrel.cloud"}},
                                          {"default_endpoint", "https://s3.ambrel.cloud"},
                                          {"custom_endpoints", true},
                                          {"aws_profiles", false}}));
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(run.answers[i], Json({{"err", refusal}}));
    EXPECT_EQ(run.answers[4]["err"],
              "invalid args `profileName` for command `login_sso`: command login_sso missing required key profileName");
}

TEST_F(ProfileCommandsTest, WithoutAKeyringTheSecretWaitsInThePrivateFileAndMovesBackLater) {
    const test::EnvPairs no_keyring = {{"DBUS_SESSION_BUS_ADDRESS", test::kNoBusAddress}};
    auto run = test::run_avcall(storage.path(),
                                {{"add_profile", {{"profile", endpoint_profile("A", "offline-secret")}}}}, no_keyring);
    ASSERT_EQ(run.answers.size(), 1u) << run.log;
    Json added = run.answers[0]["ok"];
    std::string name = added["secret_ref"];
    EXPECT_NE(run.log.find("Native keychain store failed for '" + name + "', falling back to local secrets file"),
              std::string::npos)
        << run.log;
    EXPECT_EQ(run.log.find("offline-secret"), std::string::npos);
    EXPECT_EQ(json::parse_strict(read_file(storage / "secrets.json"))["secrets"], Json({{name, "offline-secret"}}));
    EXPECT_EQ(mode_of(storage / "secrets.json"), 0600u);

    // With the keyring back, the next store of the secret (an edit) puts it there and out of the file.
    Json updated = ok("update_profile", {{"id", added["id"]}, {"profile", endpoint_profile("A", "")}});
    EXPECT_EQ(keyring_secret(updated), "offline-secret");
    EXPECT_EQ(json::parse_strict(read_file(storage / "secrets.json"))["secrets"], Json::object());
}

TEST_F(ProfileCommandsTest, PortableModeNeverTouchesTheKeyring) {
    Json answer =
        call("add_profile", {{"profile", endpoint_profile("P", "portable-secret")}}, {{"AMBREL_DATA_PORTABLE", "1"}});
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    std::string name = answer["ok"]["secret_ref"];
    EXPECT_EQ(json::parse_strict(read_file(storage / "secrets.json"))["secrets"], Json({{name, "portable-secret"}}));
    EXPECT_EQ(keyring->lookup(kCredentialsService, "ambrel-data-" + name), std::nullopt);
}

// A save that fails puts memory back and removes the secret it had just stored.
TEST_F(ProfileCommandsTest, AFailedSaveRollsBack) {
    class NullShell : public WindowShell {
    public:
        void emit(std::string_view, const Json&) override {}
    };
    App app(std::make_shared<NullShell>());
    init_credentials(app, storage.path());
    CommandRegistry registry;
    register_profile_commands(registry);
    auto call_in_process = [&](const std::string& name, Json args) {
        auto promise = std::make_shared<std::promise<Json>>();
        auto future = promise->get_future();
        auto responder = std::make_shared<Responder>([promise](bool ok, const Json& v) {
            promise->set_value(ok ? Json{{"ok", v}} : Json{{"err", v}});
        });
        EXPECT_TRUE(dispatch_command(app, registry, name, std::move(args), responder));
        responder.reset();
        return future.get();
    };
    Json first = call_in_process("add_profile", {{"profile", endpoint_profile("first", "first-secret")}})["ok"];
    fs::remove(storage / "profiles.json");
    fs::create_directory(storage / "profiles.json");  // the rename over it fails

    Json failed = call_in_process("add_profile", {{"profile", endpoint_profile("second", "second-secret")}});
    EXPECT_EQ(failed["err"], "IO error: Is a directory (os error 21)");
    EXPECT_FALSE(keyring->holds_secret(kCredentialsService, "second-secret"));
    Json list = call_in_process("list_profiles", Json::object())["ok"];
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["name"], "first");

    Json renamed = endpoint_profile("renamed", "");
    EXPECT_TRUE(call_in_process("update_profile", {{"id", first["id"]}, {"profile", renamed}}).contains("err"));
    EXPECT_EQ(call_in_process("get_profile", {{"id", first["id"]}})["ok"]["name"], "first");
    EXPECT_EQ(keyring_secret(first), "first-secret");  // the old secret stays: it was never given up
    EXPECT_TRUE(call_in_process("delete_profile", {{"id", first["id"]}}).contains("err"));
    EXPECT_EQ(call_in_process("list_profiles", Json::object())["ok"].size(), 1u);
}

}  // namespace
}  // namespace av
