// The engines' status and the cloud-drive sign-in, with stand-in rclone programs (AMBREL_RCLONE)
// and loopback doubles of the drives' account services.
#include "backup_fixture.hpp"
#include "drive_api_seam.hpp"
#include "http_test_server.hpp"

#include <cstdlib>
#include <filesystem>
#include <future>

namespace av::test {
namespace {

namespace fs = std::filesystem;

// Checks the engine status and cloud-drive sign-in commands from outside, with shell scripts
// standing in for rclone and a loopback server answering the account requests. A test writes a
// script into its files folder and selects it through AMBREL_RCLONE, either for one call or in
// this process's environment, which a back end inside the process then sees. Signing in runs the
// script, takes the token it prints, asks the server about the account and drives, and answers
// with a sign-in id. A later save trades that id for a stored connection, so those tests keep one
// back end from sign-in to save.
class EngineCommandsTest : public BackupCommandsTest {
protected:
    // A program that answers the version check, then does `body` for any other call.
    fs::path stub_rclone(const std::string& name, const std::string& body) {
        auto path = files / name;
        // The version check exits before `body` is reached, so a body need not handle it. With
        // VERSION_FAILS set, the script still prints a good version line but exits with 1. A body
        // can use "$@" for the arguments and "$0" for the script's own path.
        write_file(path,
                   "#!/bin/sh\nif [ \"$1\" = version ]; then echo 'rclone v1.68.0'; echo '- os/version: test'; "
                   "[ -n \"$VERSION_FAILS\" ] && exit 1; exit 0; fi\n" +
                       body + "\n");
        // The script is run as a program, so it needs the execute bits.
        fs::permissions(path, fs::perms(0755));
        return path;
    }
};

TEST_F(EngineCommandsTest, StatusReportsVersionsAndClearErrors) {
    auto status = ok("sync_engine_status");
    EXPECT_EQ(status["available"], true) << status;
    EXPECT_TRUE(status["version"].get<std::string>().starts_with("rclone v")) << status;
    EXPECT_EQ(status["error"], nullptr);
    EXPECT_EQ(status["encrypted_available"], true) << status;
    EXPECT_TRUE(status["encrypted_version"].get<std::string>().starts_with("restic ")) << status;
    // restic's version line goes on with "compiled with ..."; the status must cut that part off.
    EXPECT_EQ(status["encrypted_version"].get<std::string>().find("compiled"), std::string::npos);
    EXPECT_EQ(status["own_onedrive_app"], false);
    EXPECT_EQ(status["own_google_app"], false);

    // An AMBREL_RCLONE that names nothing falls back to the program's folder and PATH, so the
    // missing engine is seen by a back end in this test program, whose folder holds no engines.
    Json missing;
    {
        InProcessBackEnd back(storage.path());
        // Copied into a string because the pointer from getenv may not outlive the setenv of PATH
        // below.
        const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
        fs::create_directories(files / "empty-bin");
        setenv("AMBREL_RCLONE", (files / "nothing-here").c_str(), 1);
        setenv("PATH", (files / "empty-bin").c_str(), 1);
        missing = back.ok("sync_engine_status");
        // PATH belongs to the whole process. Left pointing at the empty folder, it would keep
        // later stub scripts from finding commands such as touch and sleep.
        setenv("PATH", path.c_str(), 1);
        use_built_engines();
    }
    EXPECT_EQ(missing["available"], false);
    EXPECT_EQ(missing["version"], nullptr);
    EXPECT_EQ(missing["error"], "The sync engine (rclone) is missing from this installation. Reinstall Ambervault.");
    // The engines are judged separately: with rclone gone and PATH emptied, restic is still found
    // and reported.
    EXPECT_EQ(missing["encrypted_available"], true);

    // The failure comes from VERSION_FAILS, not from this body, which a version check does not
    // reach. As the version line is printed first, the test shows that a bad exit code outweighs
    // readable output.
    auto failing = stub_rclone("failing-rclone", "exit 1");
    auto failed =
        ok("sync_engine_status", Json::object(), {{"AMBREL_RCLONE", failing.string()}, {"VERSION_FAILS", "1"}});
    EXPECT_EQ(failed["available"], false);
    EXPECT_EQ(failed["error"], "Checking the sync engine failed (rclone exit code 1).");
    EXPECT_EQ(failed["encrypted_error"], nullptr);
}

TEST_F(EngineCommandsTest, EnginesTooOldForTheRunsAreNotAvailable) {
    // Every run refuses these versions, so the status does not call them available.
    auto old_program = [&](const std::string& name, const std::string& line) {
        // Prints the same line whatever the arguments are, which is enough for a version check.
        auto path = files / name;
        write_file(path, "#!/bin/sh\necho '" + line + "'\n");
        fs::permissions(path, fs::perms(0755));
        return path.string();
    };
    // Versions are compared without the leading "v" and the "-DEV" suffix: 1.60.1 is below 1.65.0
    // because 60 is less than 65, and 0.14.0 is below 0.17.1 in the same way.
    auto status =
        ok("sync_engine_status", Json::object(),
           {{"AMBREL_RCLONE", old_program("old-rclone", "rclone v1.60.1-DEV")},
            {"AMBREL_RESTIC", old_program("old-restic", "restic 0.14.0 compiled with go1.19.8 on linux/amd64")}});
    EXPECT_EQ(status["available"], false);
    // The version of a refused engine appears only in the error text, and the version field stays
    // null.
    EXPECT_EQ(status["version"], nullptr);
    EXPECT_EQ(status["error"],
              "The sync engine (rclone) of this installation is version 1.60.1; Ambervault needs "
              "version 1.65.0 or newer. Reinstall Ambervault.");
    EXPECT_EQ(status["encrypted_available"], false);
    EXPECT_EQ(status["encrypted_version"], nullptr);
    EXPECT_EQ(status["encrypted_error"],
              "The encrypted backup engine (restic) of this installation is version "
              "0.14.0; Ambervault needs version 0.17.1 or newer. Reinstall Ambervault.");
}

// Adds the loopback account server and a way to choose rclone for the whole process. Each test has
// its own server, so the API bases are set again in every SetUp, before any sign-in.
class SignInTest : public EngineCommandsTest {
protected:
    void SetUp() override {
        EngineCommandsTest::SetUp();
        // One server plays both services; the path prefixes keep their routes apart, so Google's
        // account request arrives at /google/drive/v3/about.
        set_drive_api_bases({server.base_url() + "/google", server.base_url() + "/graph"});
    }
    // use_rclone changes the process environment, which outlasts the test; without this reset the
    // next test would start with this one's stub.
    void TearDown() override { use_built_engines(); }
    void use_rclone(const fs::path& program) { setenv("AMBREL_RCLONE", program.c_str(), 1); }
    fs::path printing_rclone() {
        // Writes its arguments to a file named after the script plus ".args", then prints a token
        // between the arrow lines, as `rclone authorize` does. Each call overwrites that file, but
        // a version check leaves it alone because it exits earlier.
        return stub_rclone("authorize-rclone",
                           "echo \"$@\" > \"$0.args\"\necho 'Paste the following into your remote machine --->'\n"
                           "echo '{\"access_token\":\"at-1\",\"token_type\":\"Bearer\"}'\necho '<---End paste'");
    }
    static HttpReply json(int status, const Json& body) { return HttpReply::text(status, body.dump()); }

    HttpTestServer server;
};

TEST_F(SignInTest, GoogleDriveAccountAndSharedDrivesAreOffered) {
    use_rclone(printing_rclone());
    // The email address is empty on purpose: the account name must then fall back to the display
    // name, "Ann".
    server.on("/google/drive/v3/about", [](const auto&) {
        return json(200, {{"user", {{"displayName", "Ann"}, {"emailAddress", ""}}}});
    });
    server.on("/google/drive/v3/drives", [](const auto&) {
        return json(200, {{"drives", {{{"id", "sd1"}, {"name", "Team"}}}}});
    });
    InProcessBackEnd back(storage.path());
    auto reply = back.ok("sync_sign_in", {{"provider", "google_drive"}, {"readOnly", true}});
    // 36 characters is the length of a UUID in text form: 32 hex digits and four hyphens.
    EXPECT_EQ(reply["sign_in_id"].get<std::string>().size(), 36u);
    EXPECT_EQ(reply["provider"], "google_drive");
    EXPECT_EQ(reply["account"], "Ann");
    EXPECT_EQ(reply["read_only"], true);
    // The user's own drive comes first with an empty id, and the shared drives follow with the ids
    // the service gave.
    EXPECT_EQ(reply["drives"], (Json{{{"id", ""}, {"name", "My Drive"}, {"drive_type", "my_drive"}},
                                     {{"id", "sd1"}, {"name", "Team"}, {"drive_type", "shared_drive"}}}));
    // Every engine run gets its own configuration and cache first, then the sign-in's arguments.
    auto args = read_file(files / "authorize-rclone.args");
    EXPECT_TRUE(args.starts_with("--config ")) << args;
    EXPECT_NE(args.find(" --cache-dir "), std::string::npos) << args;
    EXPECT_NE(args.find(" authorize drive eyJzY29wZSI6ImRyaXZlLnJlYWRvbmx5In0"), std::string::npos) << args;
    // The token printed by the script must be the one sent with each account and drive request.
    for (const auto& r : server.requests()) EXPECT_EQ(r.header("Authorization"), "Bearer at-1");
    // A second sign-in gets its own id and leaves the first one usable, which the first save below
    // relies on.
    EXPECT_NE(reply["sign_in_id"],
              back.ok("sync_sign_in", {{"provider", "google_drive"}, {"readOnly", true}})["sign_in_id"]);

    // The sign-in is taken by the connection save: a second save with it has expired.
    Json kind = {{"type", "onedrive"},       {"account", ""},     {"drive_id", "d"},
                 {"drive_type", "personal"}, {"drive_name", "x"}, {"read_only", false}};
    // The sign-in was for Google Drive but the connection is a OneDrive one. Even this refused
    // save uses up the sign-in, so the identical call after it gets a different error.
    EXPECT_EQ(back.err("sync_save_connection",
                       {{"input", {{"name", "Drive"}, {"kind", kind}, {"sign_in_id", reply["sign_in_id"]}}}}),
              "The sign-in is for a different service.");
    EXPECT_EQ(back.err("sync_save_connection",
                       {{"input", {{"name", "Drive"}, {"kind", kind}, {"sign_in_id", reply["sign_in_id"]}}}}),
              "The sign-in expired. Sign in again.");
}

TEST_F(SignInTest, OneDriveLibrariesOfTheFirst25FollowedSites) {
    use_rclone(printing_rclone());
    server.on("/graph/v1.0/me/drive", [](const auto&) {
        return json(200, {{"id", "me1"}, {"driveType", "business"}, {"owner", {{"user", {{"email", "ann@x.org"}}}}}});
    });
    server.on("/graph/v1.0/me/followedSites", [](const auto&) {
        Json sites = Json::array();
        // Offers 30 sites, five more than are looked into, so the limit shows in the counts below.
        for (int i = 0; i < 30; ++i)
            sites.push_back({{"id", "s" + std::to_string(i)}, {"displayName", "Site" + std::to_string(i)}});
        return json(200, {{"value", sites}});
    });
    // Serves the library lists of the sites. Site s1 fails with a 500, which must cost only that
    // site and not the whole sign-in.
    server.on_any([](const RecordedRequest& r) {
        if (r.path() == "/graph/v1.0/sites/s1/drives") return json(500, {{"error", {{"message", "boom"}}}});
        return json(200, {{"value", {{{"id", "lib"}, {"name", "Documents"}, {"driveType", "other"}}}}});
    });
    InProcessBackEnd back(storage.path());
    auto reply = back.ok("sync_sign_in", {{"provider", "onedrive"}, {"readOnly", false}});
    EXPECT_EQ(reply["account"], "ann@x.org");
    auto drives = reply["drives"];
    ASSERT_EQ(drives.size(), 25u);  // own drive, 24 sites with a library, the failing one skipped
    EXPECT_EQ(drives[0], (Json{{"id", "me1"}, {"name", "My files (OneDrive)"}, {"drive_type", "business"}}));
    // The name joins site and library, and the type is "documentLibrary" although the server said
    // "other".
    EXPECT_EQ(drives[1],
              (Json{{"id", "lib"}, {"name", "Site0 \xE2\x80\x94 Documents"}, {"drive_type", "documentLibrary"}}));
    std::size_t site_requests = 0;
    for (const auto& r : server.requests()) site_requests += r.path().starts_with("/graph/v1.0/sites/");
    // The limit counts sites asked, not libraries found: the failing s1 is among the 25 and no
    // further site is asked in its place, which leaves 24 libraries.
    EXPECT_EQ(site_requests, 25u);

    // Sends an empty account and read_only true, both differing from the sign-in, to show below
    // that the sign-in's own values win.
    Json kind = {{"type", "onedrive"},       {"account", ""},    {"drive_id", "me1"}, {"drive_type", "business"},
                 {"drive_name", "My files"}, {"read_only", true}};
    auto saved = back.ok("sync_save_connection", {{"input",
                                                   {{
                                                        "name",
                                                        "Work",
                                                    },
                                                    {"kind", kind},
                                                    {"sign_in_id", reply["sign_in_id"]}}}});
    EXPECT_EQ(saved["kind"]["account"], "ann@x.org");
    EXPECT_EQ(saved["kind"]["read_only"], false);
    // The token is kept in the keyring under the connection's id.
    EXPECT_TRUE(secret("sync-connection-" + saved["id"].get<std::string>())->find("at-1") != std::string::npos);
    back.ok("sync_delete_connection", {{"id", saved["id"]}});
}

TEST_F(SignInTest, ATokenRenewedWhileTestingAnUnsavedConnectionGoesWithItsSave) {
    // The sign-in gives an expired token. The real engine renews it at the token endpoint (this
    // server), then sends its drive requests through this server as a proxy, which refuses them.
    const std::string expired =
        R"({"access_token":"at-1","token_type":"Bearer","refresh_token":"rt-1","expiry":"2001-01-01T00:00:00Z"})";
    // The variables apply to this one engine run. HTTPS_PROXY leads its https requests to the test
    // server, and `exec` puts the engine in the shell's place, so its exit code is what the caller
    // sees.
    const std::string engine = "RCLONE_DRIVE_TOKEN_URL='" + server.base_url() + "/token' HTTPS_PROXY='" +
                               server.base_url() + "' exec '" + (binary_dir() / "ambrel-rclone").string() + "' \"$@\"";
    // The arguments start with --config, so `authorize` is not at a fixed place. The list is
    // padded with spaces to match it as a whole word anywhere; other calls fall through to the
    // real engine.
    use_rclone(stub_rclone("renewing-rclone", "case \" $* \" in *\" authorize \"*)\n  echo '--->'; echo '" + expired +
                                                  "'; echo '<---'; exit 0 ;;\nesac\n" + engine));
    server.on("/google/drive/v3/about", [](const auto&) {
        return json(200, {{"user", {{"displayName", "Ann"}, {"emailAddress", "ann@x.org"}}}});
    });
    server.on("/google/drive/v3/drives", [](const auto&) { return json(200, {{"drives", Json::array()}}); });
    // Both tokens are new, so the stored text shows whether the renewed pair was kept. The hour of
    // validity means the new token needs no second renewal during the test.
    server.on("/token", [](const auto&) {
        return json(
            200, {{"access_token", "at-2"}, {"token_type", "Bearer"}, {"refresh_token", "rt-2"}, {"expires_in", 3600}});
    });
    // Refuses what has no route of its own, including the engine's proxied drive requests; that is
    // the "Forbidden" expected below.
    server.on_any([](const auto&) { return HttpReply::text(403, ""); });
    InProcessBackEnd back(storage.path());
    auto sign_in = back.ok("sync_sign_in", {{"provider", "google_drive"}, {"readOnly", false}});
    Json input = {{"name", "Drive"},
                  {"kind", {{"type", "google_drive"}, {"account", ""}, {"read_only", false}}},
                  {"sign_in_id", sign_in["sign_in_id"]}};

    // The drive is out of reach, but the renewed token must not be lost with the failed test.
    EXPECT_NE(back.err("sync_test_connection", {{"input", input}}).find("Forbidden"), std::string::npos);
    std::size_t renewals = 0;
    for (const auto& r : server.requests())
        if (r.path() == "/token") {
            ++renewals;
            EXPECT_NE(r.body.find("refresh_token=rt-1"), std::string::npos) << r.body;
        }
    // Exactly one renewal, made with the refresh token from the sign-in.
    ASSERT_EQ(renewals, 1u);
    // Testing an unsaved connection must leave no entry of its own in the keyring.
    EXPECT_EQ(secret("sync-connection-probe"), std::nullopt);

    // The same sign-in id works again here: testing a connection does not use it up, unlike saving
    // one.
    auto saved = back.ok("sync_save_connection", {{"input", input}});
    auto stored = secret("sync-connection-" + saved["id"].get<std::string>());
    ASSERT_TRUE(stored);
    EXPECT_NE(stored->find("\"at-2\""), std::string::npos) << *stored;
    EXPECT_NE(stored->find("\"rt-2\""), std::string::npos) << *stored;
    back.ok("sync_delete_connection", {{"id", saved["id"]}});
}

TEST_F(SignInTest, FailuresAndCancel) {
    InProcessBackEnd back(storage.path());
    // Exit code 0 is not enough: without a token in the output the sign-in has failed, and the
    // message still names the code.
    use_rclone(stub_rclone("silent-rclone", "echo 'no token here'; exit 0"));
    EXPECT_EQ(back.err("sync_sign_in", {{"provider", "onedrive"}, {"readOnly", false}}),
              "Signing in failed (rclone exit code 0).");
    use_rclone(printing_rclone());
    server.on("/graph/v1.0/me/drive", [](const auto&) {
        return json(401, {{"error", {{"message", "Token expired"}}}});
    });
    EXPECT_EQ(back.err("sync_sign_in", {{"provider", "onedrive"}, {"readOnly", false}}),
              "The service refused the request: Token expired");
    // An unknown provider is turned down by name, before any account question matters.
    EXPECT_NE(back.err("sync_sign_in", {{"provider", "dropbox"}, {"readOnly", false}}).find("unknown variant"),
              std::string::npos);

    // Cancelled while rclone waits for the user.
    use_rclone(stub_rclone("waiting-rclone", "touch \"$0.started\"; exec sleep 120"));
    // Cancelling with no sign-in under way succeeds and must not carry over to the sign-in started
    // next.
    EXPECT_EQ(back.ok("sync_cancel_sign_in"), Json());
    // The sign-in call blocks until rclone ends, so it runs on another thread while this one
    // cancels it. The script's ".started" file shows that rclone is running, so the cancel cannot
    // come too early.
    auto pending = std::async(std::launch::async, [&] {
        return back.err("sync_sign_in", {{"provider", "google_drive"}, {"readOnly", false}});
    });
    while (!fs::exists(files / "waiting-rclone.started")) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(back.ok("sync_cancel_sign_in"), Json());
    // The answer has to come from the cancel, since the script would otherwise sleep for 120
    // seconds.
    EXPECT_EQ(pending.get(), "Sign-in cancelled.");
}

}  // namespace
}  // namespace av::test
