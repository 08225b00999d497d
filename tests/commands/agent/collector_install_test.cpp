// Installing the collector over SSH as the page does it: the loopback sshd of the image tests, a
// release feed over HTTPS with a test CA, and a stand-in collector program that restarts the test
// collector on the port it is given and prints an install report.
#include "collector_peer.hpp"
#include "commands/backup/backup_fixture.hpp"
#include "http_test_server.hpp"
#include "ssh_images_peer.hpp"
#include "test_paths.hpp"

#include "agent/collector.hpp"
#include "agent/identity.hpp"
#include "agent/install.hpp"
#include "backup/plans/operations.hpp"
#include "backup/plans/service.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "commands/backup/common.hpp"
#include "update/state.hpp"

#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <mutex>

namespace av::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kProgram = "ambrel-data-collector-linux-x86_64";

// Quotes a path for sh. The text must not hold a single quote, since that would end the word
// early.
std::string shell_word(const fs::path& path) { return "'" + path.string() + "'"; }

// The release site: the checksum list and the program under /feed/latest/, as the test sets them.
class ReleaseFeed {
public:
    ReleaseFeed() : server(pki.server_tls()) {
        // The handler looks the path up at each request, so a test can change what is published
        // while the server runs. The lock is needed because requests are answered while the test
        // thread may be in publish or clear.
        server.on_any([this](const RecordedRequest& request) {
            std::lock_guard lock(mutex);
            auto file = files.find(request.path());
            return file == files.end() ? HttpReply::text(404, "not here") : HttpReply::text(200, file->second);
        });
    }
    // The downloads lie beside this address: for /feed/latest.json they are looked for under
    // /feed/latest/.
    std::string feed_url() const { return server.base_url() + "/feed/latest.json"; }
    // The hash is given apart from the bytes, so that a test can list one that does not match.
    void publish(const std::string& name, const std::string& bytes, const std::string& listed_hash) {
        std::lock_guard lock(mutex);
        files["/feed/latest/" + name] = bytes;
        // The list is appended to, in the form sha256sum writes for binary files. Publishing a
        // name again replaces its bytes but leaves its old hash line, so the tests call clear()
        // first when they publish a name a second time.
        files["/feed/latest/collector-SHA256SUMS"] += listed_hash + " *" + name + "\n";
    }
    void clear() {
        std::lock_guard lock(mutex);
        files.clear();
    }
    std::size_t requests_for(const std::string& name) const {
        std::size_t n = 0;
        // Adds one for each request whose whole path matches. clear() does not reset the request
        // log, so tests compare with a count taken earlier.
        for (const auto& request : server.requests()) n += request.path() == "/feed/latest/" + name;
        return n;
    }

    // Has to stay above server: members are built in the order they are declared, and the server
    // takes its certificate from here.
    TestPki pki;
    HttpTestServer server;
    std::mutex mutex;
    std::map<std::string, std::string> files;
};

// Collector, release feed and SSH server are shared by the suite, while the storage folders and
// the update state belong to one test. SetUp puts the shared parts back to a state in which an
// install succeeds as soon as fake_uname has named a supported system, and each test then spoils
// just what it is about.
class CollectorInstall : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        KeyringSession::shared();
        peer = new CollectorPeer();
        feed = new ReleaseFeed();
        ssh = &SshImagesPeer::shared();
    }
    // The SSH server is not deleted here, because it belongs to SshImagesPeer::shared() and this
    // class only borrows it.
    static void TearDownTestSuite() {
        delete feed;
        delete peer;
    }
    void SetUp() override {
        peer->set_knobs(Json::object());
        feed->clear();
        // Files from an earlier test would change what the server says about itself, what the
        // installer reports or which version the program gives. Removing a file that is not there
        // is no error.
        fs::remove(ssh->bin() / "uname");
        fs::remove(peer->folder() / "report");
        fs::remove(peer->folder() / "program-version");
        ::unsetenv("AMBREL_COLLECTOR_BINARIES");
        program = stand_in_program();
        // The default is a program whose listed hash is right. Tests about bad downloads clear the
        // feed and publish something else.
        feed->publish(kProgram, program, sha256_hex(program));
    }
    void TearDown() override { ::unsetenv("AMBREL_COLLECTOR_BINARIES"); }

    // The installer the upload runs: checks its arguments, keeps what it was given, restarts the
    // test collector on the port asked for and reports, or prints the report the test left.
    static std::string stand_in_program() {
        // The collector's folder is where program and test exchange notes. The program writes
        // uploaded (the folder it ran from), trust.pem and client-name; the test may leave report
        // or program-version there to change what it prints.
        const fs::path dir = peer->folder();
        const fs::path script = source_dir() / "scripts/peers/collector.sh";
        // The arguments are expected as install --json --port P --trust FILE --name NAME, so the
        // port is $4, the certificate $6 and the name $8; any other order ends with status 2.
        // uploaded is written by the version question too, but client-name only by an install, so
        // a missing client-name proves that the installer did not run. When a report file exists
        // it is printed and the collector is not restarted.
        return "#!/bin/sh\n"
               "PATH=/usr/bin:/bin:$PATH\n"
               "d=" +
               shell_word(dir) +
               "\n"
               // The version it says, from the test's file (\"none\": it says nothing).
               "if [ \"$*\" = 'version --json' ]; then dirname \"$0\" > \"$d/uploaded\"; "
               "v=$(cat \"$d/program-version\" 2>/dev/null || echo 1.4.2); "
               "[ \"$v\" = none ] || echo \"{\\\"version\\\":\\\"$v\\\"}\"; exit 0; fi\n"
               "[ \"$1 $2 $3 $5 $7\" = 'install --json --port --trust --name' ] || { echo \"unexpected: $*\" >&2; "
               "exit 2; }\n"
               "dirname \"$0\" > \"$d/uploaded\"\n"
               "cp \"$6\" \"$d/trust.pem\" && printf '%s' \"$8\" > \"$d/client-name\" || exit 1\n"
               "if [ -f \"$d/report\" ]; then echo 'Installed.'; cat \"$d/report\"; exit 0; fi\n" +
               shell_word(script) + " stop \"$d\" >&2\n" + "COLLECTOR_TRUST=\"$6\" COLLECTOR_TRUST_NAME=\"$8\" " +
               shell_word(script) +
               " start \"$4\" \"$d\" >&2 || exit 1\n"
               ". \"$d/env\"\n"
               "echo 'Installing the collector service'\n"
               "echo \"{\\\"version\\\":\\\"1.4.2\\\",\\\"collector_id\\\":\\\"x\\\",\\\"fingerprint\\\":\\\"$(echo "
               "$COLLECTOR_FINGERPRINT | tr a-f A-F)\\\",\\\"port\\\":$4,\\\"notes\\\":[\\\"Port $4 is open in the "
               "firewall.\\\"]}\"\n";
    }

    // The server has no uname of its own (bin/ holds no link to the real one to write through).
    void fake_uname(const std::string& output) {
        fs::remove(ssh->bin() / "uname");
        // The output is put between single quotes and so must not contain one. An empty text still
        // prints an empty line, which the install reads as an unknown system.
        write_file(ssh->bin() / "uname", "#!/bin/sh\nprintf '%s\\n' '" + output + "'\n");
        fs::permissions(ssh->bin() / "uname", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                  fs::perms::others_read | fs::perms::others_exec);
    }

    // The back end with the feed as the updater's, the image server saved as "server", and short
    // waits for the collector.
    std::unique_ptr<InProcessBackEnd> back_end(bool with_feed = true) {
        // Without the feed a separate storage folder is used, so that both kinds of back end can
        // live in one test.
        auto back =
            std::make_unique<InProcessBackEnd>(with_feed ? storage.path() : other_storage.path(), [&](App& app) {
                auto config = update::default_updater_config();
                // With this endpoint the install is expected to say that there is no release link,
                // and not that a download failed.
                config.endpoints = {with_feed ? feed->feed_url() : std::string("http://no-release-site/latest.json")};
                // The feed's certificate comes from the test's own authority, so HTTPS to it would
                // fail without this file.
                config.extra_ca_file = feed->pki.ca_certificate();
                app.manage(update::load_update_state(updates.path(), config));
                agent::CollectorTimes times;
                times.install_retry_pause = 50ms;
                app.manage(std::make_shared<agent::CollectorTimes>(times));
            });
        auto& service = backup_commands::sync_service(*back->app);
        service.with_store([&](plans::SyncStore& store) {
            plans::store_save_connection(store, {"server", "Web server",
                                                 plans::SftpKind{ssh->host(), ssh->port(), ssh->user(),
                                                                 ssh->key_file().string(), ssh->known_hosts()},
                                                 0, 0});
            // An SMB share gives no SSH sign-in; it is there for the test that such a connection
            // is refused.
            plans::store_save_connection(store, {"share", "Share", plans::SmbKind{}, 0, 0});
        });
        return back;
    }
    Json install(InProcessBackEnd& back, const std::string& connection = "server") {
        return back.ok("collector_install", {{"connectionId", connection}, {"port", peer->port()}, {"sudo", false}});
    }
    std::string install_error(InProcessBackEnd& back, const std::string& connection = "server", int port = 0) {
        // Port 0 means the collector's own port here, so the refusal of port 0 itself cannot be
        // tested through this helper.
        return back.err("collector_install",
                        {{"connectionId", connection}, {"port", port ? port : peer->port()}, {"sudo", false}});
    }
    // dirname ends its output with a newline, which would otherwise become part of the path. SetUp
    // does not remove the note, so the program must have run in the current test for this to name
    // its folder.
    fs::path uploaded_folder() const { return av::trim_white_space(read_file(peer->folder() / "uploaded")); }

    static CollectorPeer* peer;
    static ReleaseFeed* feed;
    static SshImagesPeer* ssh;
    std::string program;
    TempDir storage;
    TempDir other_storage;  // a second back end's, beside the first
    TempDir updates;
};
CollectorPeer* CollectorInstall::peer = nullptr;
ReleaseFeed* CollectorInstall::feed = nullptr;
SshImagesPeer* CollectorInstall::ssh = nullptr;

TEST_F(CollectorInstall, InstallsPairsAndReusesTheVerifiedDownload) {
    auto back = back_end();
    fake_uname("Linux x86_64");
    // The feed's log runs through the whole suite, so the counts are taken now and only the
    // difference is checked later.
    const auto lists = feed->requests_for("collector-SHA256SUMS");
    const auto programs = feed->requests_for(kProgram);
    auto view = install(*back);
    ASSERT_TRUE(view.is_object());
    const auto& link = view["link"];
    EXPECT_EQ(link["id"], peer->state()["collector_id"]);
    EXPECT_EQ(link["fingerprint"], peer->fingerprint());  // reported in upper case, pinned in lower
    EXPECT_EQ(link["host"], ssh->host());
    EXPECT_EQ(link["port"], peer->port());
    EXPECT_EQ(link["connection_id"], "server");
    EXPECT_EQ(view["info"]["os_name"], "Debian GNU/Linux 12");
    EXPECT_EQ(view["warning"], "");
    EXPECT_EQ(view["notes"], Json{"Port " + std::to_string(peer->port()) + " is open in the firewall."});

    // What the server was given, and what is left of the upload.
    auto identity = agent::load_client_identity(backup_commands::sync_service(*back->app).secrets());
    // The certificate handed to the installer is the one this computer shows when it connects.
    // That is why no pairing code is needed after an install.
    EXPECT_EQ(read_file(peer->folder() / "trust.pem"), agent::certificate_pem(identity.certificate));
    utsname names{};
    ::uname(&names);
    EXPECT_EQ(read_file(peer->folder() / "client-name"), std::string("Ambervault on ") + names.nodename);
    // The program runs from a temporary folder of its own, which has to be gone once the install
    // is over.
    EXPECT_TRUE(uploaded_folder().string().starts_with("/tmp/ambrel-data-collector.")) << uploaded_folder();
    EXPECT_FALSE(fs::exists(uploaded_folder()));
    // The verified download is kept in the app's storage, and the second install below draws on
    // it.
    EXPECT_EQ(read_file(storage.path() / "collector" / kProgram), program);

    auto list = back->ok("collector_list");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["connection_id"], "server");
    // A further call works only if the collector took the certificate over, so this tests the
    // trust and not just the stored link.
    EXPECT_EQ(back->ok("collector_info", {{"id", link["id"]}})["collector_id"], link["id"]);

    // Again: the cached program still matches the published hash, so only the list is fetched.
    install(*back);
    // Two installs fetch the list twice but the program once. The list is asked for every time
    // because it decides whether the kept copy is still the published one.
    EXPECT_EQ(feed->requests_for("collector-SHA256SUMS"), lists + 2);
    EXPECT_EQ(feed->requests_for(kProgram), programs + 1);
    list = back->ok("collector_list");
    // Installing again on the same server updates its link and adds no second one.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["paired_at"], link["paired_at"]);  // the first pairing's time stays
}

// A user whose sudo asks for the password: the installer runs through sudo with the saved secret.
TEST_F(CollectorInstall, InstallsThroughSudoWithTheSavedPassword) {
    auto back = back_end();
    fake_uname("Linux x86_64");
    auto& service = backup_commands::sync_service(*back->app);
    service.with_store([&](plans::SyncStore& store) {
        // No key file is given, so this user signs in with a password, the same one that sudo asks
        // for.
        plans::store_save_connection(
            store,
            {"sudo-server", "Sudo server",
             plans::SftpKind{ssh->host(), ssh->port(), ssh->password_user(), std::nullopt, ssh->known_hosts()}, 0, 0});
    });
    // The secret is filed under a name made from the connection's id and must be stored before the
    // install looks for it; block_on waits until it is.
    rt::block_on(backup_commands::store_secret(service, backup_commands::connection_secret_name("sudo-server"),
                                               ssh->password()));
    auto view =
        back->ok("collector_install", {{"connectionId", "sudo-server"}, {"port", peer->port()}, {"sudo", true}});
    EXPECT_EQ(view["link"]["fingerprint"], peer->fingerprint());
    EXPECT_EQ(view["link"]["connection_id"], "sudo-server");
    EXPECT_EQ(view["warning"], "");
    EXPECT_FALSE(fs::exists(uploaded_folder()));
}

TEST_F(CollectorInstall, DownloadsThatDoNotMatchTheirChecksumAreNeverUploaded) {
    auto back = back_end();
    // amd64 is another name for x86_64, so the same program file is looked for.
    fake_uname("Linux amd64");
    // A cached copy that no longer matches is fetched again; the new one is damaged.
    write_file(storage.path() / "collector" / kProgram, "#!/bin/sh\necho old\n");
    feed->clear();
    // The listed hash is that of the whole program, while the bytes have a line more. Neither the
    // old copy nor the new download matches it.
    feed->publish(kProgram, program + "# cut here", sha256_hex(program));
    // Drops the note of an earlier test; otherwise its presence below would say nothing about this
    // one.
    fs::remove(peer->folder() / "uploaded");
    EXPECT_EQ(install_error(*back),
              "The downloaded collector is damaged (its checksum differs from the published one); try again.");
    EXPECT_FALSE(fs::exists(peer->folder() / "uploaded"));
    // The damaged download must not take the place of the kept file, so the old bytes are still
    // there.
    EXPECT_EQ(read_file(storage.path() / "collector" / kProgram), "#!/bin/sh\necho old\n");
    EXPECT_EQ(back->ok("collector_list"), Json::array());

    // With the feed empty, the checksum list itself gives a 404.
    feed->clear();
    EXPECT_EQ(install_error(*back), "Downloading the collector from " + feed->server.base_url() +
                                        "/feed/latest/ failed: the server answered HTTP 404. This computer needs to "
                                        "reach the Ambervault release site; or install the collector on the server "
                                        "with the one-line installer.");
    // Now the list can be fetched but names only the ARM64 program. The text differs from the one
    // above, so the user can tell an unreachable site from a missing entry.
    feed->publish("ambrel-data-collector-linux-aarch64", program, sha256_hex(program));
    EXPECT_EQ(install_error(*back), "Downloading the collector from " + feed->server.base_url() +
                                        "/feed/latest/ failed: " + kProgram +
                                        " is not in the published checksums. This computer needs to reach the "
                                        "Ambervault release site; or install the collector on the server with the "
                                        "one-line installer.");
}

TEST_F(CollectorInstall, ALocalProgramNeedsNoReleaseSite) {
    auto back = back_end(false);
    fake_uname("Linux x86_64");
    // Asked first without the variable: neither a release link nor a local program is there.
    // Setting the variable afterwards helps the same back end, so it is read at the install and
    // not at the start.
    EXPECT_EQ(install_error(*back),
              "This copy of Ambervault has no release link to download the collector from. Install it on the server "
              "with the one-line installer, then pair with the code it shows.");
    TempDir local;
    write_file(local.path() / kProgram, program);
    auto asked = feed->server.requests().size();
    ::setenv("AMBREL_COLLECTOR_BINARIES", local.path().c_str(), 1);
    EXPECT_EQ(install(*back)["link"]["fingerprint"], peer->fingerprint());
    // Not even the checksum list was fetched, so a folder named by the variable works on a
    // computer without a network path to the release site.
    EXPECT_EQ(feed->server.requests().size(), asked);
}

TEST_F(CollectorInstall, RefusesServersItCannotInstallOn) {
    auto back = back_end();
    auto asked = feed->server.requests().size();
    struct Case {
        std::string uname;
        std::string text;
    } cases[] = {
        {"Darwin arm64",
         "Over SSH, the collector installs on Linux servers (this one is Darwin). On Windows Server, "
         "run the installer in PowerShell, then pair with the code it shows."},
        {"",
         "Over SSH, the collector installs on Linux servers (this one is unknown). On Windows Server, run the "
         "installer in PowerShell, then pair with the code it shows."},
        {"Linux armv7l", "The collector is made for x86_64 and ARM64 Linux servers; this server is armv7l."},
    };
    for (const auto& c : cases) {
        // uname gives the system and then the machine. Darwin fails on the first word, the empty
        // answer counts as unknown, and armv7l fails on the second word although the system is
        // Linux.
        fake_uname(c.uname);
        EXPECT_EQ(install_error(*back), c.text) << c.uname;
    }
    // 1023 is the highest port just below the allowed range.
    EXPECT_EQ(install_error(*back, "server", 1023), "Choose a port from 1024 to 65535.");
    EXPECT_EQ(install_error(*back, "share"), "Choose an SFTP connection: its SSH sign-in reaches the server.");
    // All of these are refused before the feed is asked, so a server that cannot be used costs no
    // download.
    EXPECT_EQ(feed->server.requests().size(), asked);
    EXPECT_EQ(back->ok("collector_list"), Json::array());
}

TEST_F(CollectorInstall, AReportWithoutAUsableFingerprintFails) {
    auto back = back_end();
    fake_uname("Linux x86_64");
    const std::string port = std::to_string(peer->port());
    // In turn: a fingerprint of 4 digits; one of the right length, 64, but with letters that are
    // not hexadecimal; none at all; no JSON line; and a good report followed by a later object
    // without a fingerprint, which must win over the first.
    for (const std::string& report : {
             R"({"version":"1","collector_id":"x","fingerprint":"ab12","port":)" + port + "}",
             R"({"version":"1","collector_id":"x","fingerprint":")" + std::string(64, 'g') + R"(","port":)" + port +
                 "}",
             R"({"version":"1","collector_id":"x","port":)" + port + "}",
             std::string("Installed."),
             // Only the last line that opens an object counts.
             R"({"version":"1","collector_id":"x","fingerprint":")" + peer->fingerprint() + R"(","port":)" + port +
                 "}\n{\"version\":2}",
         }) {
        // The program prints this text and ends with status 0, so each failure comes from reading
        // the report and not from the installer.
        write_file(peer->folder() / "report", report + "\n");
        EXPECT_EQ(install_error(*back), "The collector was installed, but did not report its certificate.") << report;
        // The uploaded files are removed when the install fails as well.
        EXPECT_FALSE(fs::exists(uploaded_folder())) << report;
    }
    EXPECT_EQ(back->ok("collector_list"), Json::array());
}

TEST_F(CollectorInstall, ACollectorThatDoesNotAnswerIsStoredFromItsReport) {
    auto back = back_end();
    fake_uname("Linux aarch64");
    // The server now calls itself aarch64, so another file name is needed. SetUp has published
    // only the x86_64 program.
    feed->publish("ambrel-data-collector-linux-aarch64", program, sha256_hex(program));
    peer->set_knobs({{"refuse_tls", true}});
    std::string fingerprint = peer->fingerprint();
    for (auto& c : fingerprint) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto view = install(*back);
    const auto& link = view["link"];
    // Without an answer the collector's own id is not known, so the first 32 of the fingerprint's
    // 64 digits serve as the id for now.
    EXPECT_EQ(link["id"], fingerprint.substr(0, 32));
    // The name comes from the saved connection and the version from the installer's report, while
    // what only the collector could tell, such as os_name, stays blank.
    EXPECT_EQ(link["name"], "Web server");
    EXPECT_EQ(link["fingerprint"], fingerprint);
    EXPECT_EQ(link["os"], "linux");
    EXPECT_EQ(link["os_name"], "");
    EXPECT_EQ(link["version"], "1.4.2");
    EXPECT_EQ(view["info"], Json());
    EXPECT_EQ(view["notes"], Json{"Port " + std::to_string(peer->port()) + " is open in the firewall."});
    // Only the start is fixed; the reason that follows depends on how the connection failed.
    EXPECT_TRUE(view["warning"].get<std::string>().starts_with("Ambervault cannot reach the collector at " +
                                                               ssh->host() + ":" + std::to_string(peer->port())))
        << view["warning"];

    // Once it answers, its information moves the link to the collector's own id.
    peer->set_knobs(Json::object());
    // link refers into the install's answer and so still has the provisional id, by which the
    // stored link is found this one last time.
    EXPECT_EQ(back->ok("collector_info", {{"id", link["id"]}})["collector_id"], peer->state()["collector_id"]);
    EXPECT_EQ(back->ok("collector_list")[0]["id"], peer->state()["collector_id"]);
}

// The checksum list comes from the same site as the program, so it cannot tell an old release from
// the current one: the program says its version before its installer runs, and one older than the
// collector paired on the server is refused.
TEST_F(CollectorInstall, AnOlderCollectorIsNotInstalledOverANewerOne) {
    auto back = back_end();
    fake_uname("Linux x86_64");
    // Nothing is paired in this storage yet, so the program's 1.4.2 has nothing to be older than
    // and is installed. The link takes 2.1.0, which is what the running collector answers, and not
    // the version in the report.
    peer->set_knobs({{"version", "2.1.0"}});
    EXPECT_EQ(install(*back)["link"]["version"], "2.1.0");

    // The same version may be installed again, and so may a newer one. A program that gives no
    // version is refused like an older one, since the order cannot be known.
    struct Case {
        const char* program_version;
        std::string text;  // empty: installed
    } cases[] = {
        {"1.4.2",
         "The collector to install is version 1.4.2, older than version 2.1.0 on this server. It was not "
         "installed; if you mean to go back to it, forget this server in Ambervault first."},
        {"none",
         "The collector to install did not say its version, so Ambervault cannot tell whether it is older than "
         "version 2.1.0 on this server. It was not installed; if you mean to install it, forget this server in "
         "Ambervault first."},
        {"2.1.0", ""},
        {"2.10.0", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program_version);
        write_file(peer->folder() / "program-version", c.program_version);
        // The install above left this file, so it has to go before its absence can show that the
        // installer was not started.
        fs::remove(peer->folder() / "client-name");
        if (c.text.empty()) {
            EXPECT_EQ(install(*back)["link"]["fingerprint"], peer->fingerprint());
            continue;
        }
        EXPECT_EQ(install_error(*back), c.text);
        EXPECT_FALSE(fs::exists(peer->folder() / "client-name")) << "the installer ran";
        // The program had to be uploaded to be asked for its version, so the refusal has to clean
        // up after it.
        EXPECT_FALSE(fs::exists(uploaded_folder()));
        EXPECT_EQ(back->ok("collector_list")[0]["version"], "2.1.0");
    }
}

// The one-line installer runs the script only when it matches the published checksum.
TEST_F(CollectorInstall, OneLineInstallerChecksTheScriptBeforeRunningIt) {
    auto back = back_end();
    auto lines = back->ok("collector_installers");
    ASSERT_TRUE(lines.is_object());
    const std::string linux_line = lines["linux"];
    EXPECT_NE(lines["windows"].get<std::string>().find(feed->server.base_url() + "/feed/latest/install-collector.ps1"),
              std::string::npos);
    // iex is PowerShell's short name for Invoke-Expression, which would run downloaded text
    // directly, before its checksum could be compared.
    EXPECT_EQ(lines["windows"].get<std::string>().find("iex"), std::string::npos);

    TempDir bin;
    // This sudo just runs its arguments as the current user, so the line can be tested without
    // more rights or a password.
    write_file(bin.path() / "sudo", "#!/bin/sh\nexec \"$@\"\n");
    fs::permissions(bin.path() / "sudo", fs::perms::owner_all);
    TempDir ran;
    const std::string script = "#!/bin/sh\ntouch " + shell_word(ran.path() / "installed") + "\n";
    const auto run_line = [&] {
        // The folder with the test's sudo comes first in PATH, and CURL_CA_BUNDLE makes curl
        // accept the feed's certificate. The install line goes through shell_word as a single
        // argument of sh -c, so it must hold no single quote.
        std::string command = "cd " + shell_word(ran.path()) + " && PATH=" + shell_word(bin.path()) +
                              ":$PATH CURL_CA_BUNDLE=" + shell_word(feed->pki.ca_certificate()) + " sh -c " +
                              shell_word(linux_line) + " >" + shell_word(ran.path() / "output") + " 2>&1";
        return std::system(command.c_str());
    };

    // The added line makes the script differ from its listed hash. The line has to fail, and the
    // missing marker file shows that no part of the script ran.
    feed->publish("install-collector.sh", script + "echo altered\n", sha256_hex(script));
    EXPECT_NE(run_line(), 0);
    EXPECT_FALSE(fs::exists(ran.path() / "installed"));

    // Needed because publish adds to the checksum list: both rounds list the same hash, and the
    // name should appear only once.
    feed->clear();
    feed->publish("install-collector.sh", script, sha256_hex(script));
    EXPECT_EQ(run_line(), 0) << read_file(ran.path() / "output");
    EXPECT_TRUE(fs::exists(ran.path() / "installed"));

    // With no release link there is no address to build the lines from, so the answer is null
    // instead of an object.
    auto without = back_end(false);
    EXPECT_EQ(without->ok("collector_installers"), Json());
}

}  // namespace
}  // namespace av::test
