// Saved connections against real servers on loopback (openssh-server with host keys read by
// ssh-keyscan; Samba, vsftpd with TLS and Apache WebDAV with their passwords), their folder listings
// through rclone, and their deletion.
#include "backup_fixture.hpp"
#include "ftps_peer.hpp"
#include "sftp_peer.hpp"
#include "smb_peer.hpp"
#include "temp_dir.hpp"
#include "webdav_peer.hpp"

#include "backup/plans/records.hpp"

#include <algorithm>
#include <filesystem>

namespace av::test {
namespace {

namespace fs = std::filesystem;

// Folder names as the page lists them: sorted by their lower-case form.
void expect_sorted_without_case(const Json& names) {
    // A fatal assertion leaves only this helper, so a caller goes on after a value that is not an
    // array; the test is marked as failed all the same.
    ASSERT_TRUE(names.is_array()) << names;
    // Starting at 1 compares each name with the one before it, and lets an empty list or a single
    // name pass without a comparison.
    for (std::size_t i = 1; i < names.size(); ++i) {
        auto a = names[i - 1].get<std::string>(), b = names[i].get<std::string>();
        std::transform(a.begin(), a.end(), a.begin(), ::tolower);
        std::transform(b.begin(), b.end(), b.begin(), ::tolower);
        // Equal is allowed because names that differ only in case, such as "Alpha" and "alpha",
        // become the same text here and may stand in either order.
        EXPECT_LE(a, b) << names;
    }
}

class ConnectionCommandsTest : public BackupCommandsTest {
protected:
    // The peer's own connection settings with the pinned keys taken out, so that keys in a saved
    // answer can only have come from the back end. Port 0 keeps the peer's port; another value
    // points the same settings elsewhere.
    Json sftp_kind(std::uint16_t port = 0) {
        auto& sftp = SftpPeer::shared();
        Json kind = plans::to_json(sftp.connection().kind);
        kind["host_keys"] = nullptr;
        if (port) kind["port"] = port;
        return kind;
    }
    // Carries neither an id nor a secret; tests that need one of them write the whole object out.
    Json input(const std::string& name, const Json& kind) { return {{"name", name}, {"kind", kind}}; }
};

TEST_F(ConnectionCommandsTest, SftpHostKeysArePinnedFromTheServer) {
    auto& sftp = SftpPeer::shared();
    // The blanks around the name are part of the test: "  Box  " has to come back as "Box".
    Json saved = ok("sync_save_connection", {{"input", input("  Box  ", sftp_kind())}});
    EXPECT_EQ(saved["name"], "Box");
    auto keys = saved["kind"]["host_keys"].get<std::string>();
    auto pinned = sftp.known_hosts();
    // A known_hosts line reads host, key type, key, so the text after the last space is the key
    // alone. The host part is left out of the comparison because it may be written differently in
    // the two places.
    auto blob = pinned.substr(pinned.rfind(' ') + 1);
    while (!blob.empty() && (blob.back() == '\n' || blob.back() == '\r')) blob.pop_back();
    EXPECT_NE(keys.find(blob), std::string::npos) << keys;
    EXPECT_TRUE(keys.ends_with("\n"));
    auto prints = saved["host_key_fingerprints"];
    // A server can show keys of several types, so one matching fingerprint is enough. Comparing
    // only the end leaves room for text in front of it.
    EXPECT_TRUE(std::any_of(prints.begin(), prints.end(),
                            [&](const Json& p) { return p.get<std::string>().ends_with(sftp.fingerprint()); }))
        << prints.dump() << " " << sftp.fingerprint();

    // This call runs in a driver process of its own, so the keys it returns were read back from
    // the storage folder and not from the memory of the process that saved them.
    auto listed = ok("sync_list_connections");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["has_secret"], false);
    EXPECT_EQ(listed[0]["kind"]["host_keys"], keys);
}

TEST_F(ConnectionCommandsTest, ServerWithoutHostKeyIsRefused) {
    // A port where nothing listens: ssh-keyscan finds no key.
    auto text = err("sync_save_connection", {{"input", input("Box", sftp_kind(9))}});
    EXPECT_NE(text.find("did not show its host key"), std::string::npos) << text;
    // The refused save must leave nothing behind, not even a connection without keys.
    EXPECT_EQ(ok("sync_list_connections"), Json::array());
}

TEST_F(ConnectionCommandsTest, NamesAreChecked) {
    std::string long_name;
    // The euro sign takes three bytes in UTF-8, so 41 of them are far below 120 characters but 3
    // above 120 bytes: the case fails only if the limit counts bytes.
    for (int i = 0; i < 41; ++i) long_name += "\xE2\x82\xAC";  // 123 bytes
    // One name is too long, one has nothing left after trimming, and one holds a control character
    // in the middle, where trimming cannot remove it.
    for (const auto& name : {long_name, std::string("   "), std::string("a\tb")})
        EXPECT_EQ(err("sync_save_connection", {{"input", input(name, sftp_kind())}}),
                  "Use a connection name of 1 to 120 characters.");
    // A name that is absent is reported as a missing field, before the rule on its length and
    // characters is applied.
    EXPECT_NE(err("sync_save_connection", {{"input", {{"kind", sftp_kind()}}}}).find("missing field `name`"),
              std::string::npos);
}

TEST_F(ConnectionCommandsTest, FoldersAreListedSortedWithoutTheArchive) {
    auto& sftp = SftpPeer::shared();
    // The SFTP peer is shared, so the folder takes the name of this test's own storage folder to
    // keep its entries apart from those of other tests.
    auto root = sftp.root() / ("browse-" + storage.path().filename().string());
    // "gamma/inner" creates two levels, of which only "gamma" may be listed; ".ambrel-archive"
    // must be hidden, and so must the plain file written next.
    for (const char* name : {"beta", "Alpha", "alpha", ".ambrel-archive", "gamma/inner", "Ärzte", "ändern", "Äpfel"})
        fs::create_directories(root / name);
    write_file(root / "file.txt", "x");
    Json saved = ok("sync_save_connection", {{"input", input("Box", sftp_kind())}});

    // The answers come back in the order of the calls and are checked by position. The first path
    // ends in a slash, which must not change the listing, and the third call tests the saved
    // connection by its id with no keys in its input.
    auto run =
        calls({{"sync_list_folders", {{"connectionId", saved["id"]}, {"path", root.string() + "/"}}},
               {"sync_list_folders", {{"connectionId", "gone"}, {"path", ""}}},
               {"sync_test_connection", {{"input", {{"id", saved["id"]}, {"name", "Box"}, {"kind", sftp_kind()}}}}},
               {"sync_list_folders", {{"connectionId", saved["id"]}, {"path", (root / "missing").string()}}}});
    ASSERT_EQ(run.answers.size(), 4u);
    // Accented capitals sort with their lower-case letter.
    EXPECT_EQ(ok_of(run.answers[0]), (Json{"Alpha", "alpha", "beta", "gamma", "ändern", "Äpfel", "Ärzte"}));
    EXPECT_EQ(err_of(run.answers[1]), "Connection not found. It may have been deleted.");
    // The test lists the home folder of the SSH user, sorted by lower-case names.
    expect_sorted_without_case(ok_of(run.answers[2]));
    // Searching backwards from position 0 matches only at the start, so this checks the beginning
    // of the message and leaves the reason after "failed" open.
    EXPECT_EQ(err_of(run.answers[3]).rfind("Opening " + (root / "missing").string() + " failed", 0), 0u)
        << run.answers[3];
    // The folder lies under the peer's root and not in one of the fixture's temporary folders, so
    // nothing else here removes it.
    fs::remove_all(root);
}

// The other server kinds: saved with their password, then tested with the saved password, each
// listing the folders at its root (the shares, for Samba). The TLS servers' own certificates are
// trusted the way a user's system would trust them.
TEST_F(ConnectionCommandsTest, ServersOfEveryKindAreTestedWithTheSavedPassword) {
    auto& smb = SmbPeer::shared();
    auto& ftps = FtpsPeer::shared();
    auto& dav = WebdavPeer::shared();
    TempDir certs;
    // Each certificate is named after the folder it came from, so two files with the same name
    // from different peers do not replace each other.
    for (const auto& cert : {ftps.ca_cert(), dav.ca_cert()})
        fs::copy_file(cert, certs.path() / (cert.parent_path().filename().string() + ".pem"),
                      fs::copy_options::overwrite_existing);
    // SSL_CERT_DIR replaces the default folders, so the system's own is added after the colon to
    // keep its certificates in use.
    const EnvPairs trusted = {{"SSL_CERT_DIR", certs.path().string() + ":/etc/ssl/certs"}};
    const std::string tag = storage.path().filename().string();
    // "zeta" is created before "Alpha", so a listing in order of creation would fail the
    // comparison below.
    for (const auto& root : {ftps.root(), dav.root()})
        for (const auto& name : {"zeta-" + tag, "Alpha-" + tag}) fs::create_directories(root / name);

    struct Case {
        std::string name;
        plans::Connection connection;
        std::string password;
        std::vector<std::string> listed;  // in this order among the root's folders
    };
    // The FTP peer appears twice, with and without implicit TLS, and must list the same folders
    // both ways.
    const std::vector<Case> cases = {
        {"Samba", smb.connection(), smb.password(), {smb.share()}},
        {"FTP", ftps.connection(false), ftps.password(), {"Alpha-" + tag, "zeta-" + tag}},
        {"FTP implicit TLS", ftps.connection(true), ftps.password(), {"Alpha-" + tag, "zeta-" + tag}},
        {"WebDAV", dav.connection(), dav.password(), {"Alpha-" + tag, "zeta-" + tag}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json kind = plans::to_json(c.connection.kind);
        // The certificate setting goes with both calls, because each starts a new process and
        // nothing carries the environment over.
        Json saved = ok("sync_save_connection", {{"input", {{"name", c.name}, {"kind", kind}, {"secret", c.password}}}},
                        trusted);
        // The input names the saved connection but holds no secret, so signing in works only if
        // the password is fetched from where the save put it.
        Json listed =
            ok("sync_test_connection", {{"input", {{"id", saved["id"]}, {"name", c.name}, {"kind", kind}}}}, trusted);
        expect_sorted_without_case(listed);
        // A shared root may hold folders of other tests. Picking out the expected names in the
        // order listed checks both their presence and their order without depending on the rest.
        std::vector<std::string> ours;
        for (const auto& name : listed)
            if (std::find(c.listed.begin(), c.listed.end(), name.get<std::string>()) != c.listed.end())
                ours.push_back(name.get<std::string>());
        EXPECT_EQ(ours, c.listed) << listed;
    }
    // Only the folders with this test's tag are removed; the shared roots stay for other tests.
    for (const auto& root : {ftps.root(), dav.root()})
        for (const auto& name : {"zeta-" + tag, "Alpha-" + tag}) fs::remove_all(root / name);
}

TEST_F(ConnectionCommandsTest, ConnectionsInUseStayAndDeletedOnesTakeTheirSecret) {
    Json webdav = {
        {"type", "webdav"}, {"url", "https://dav.example.com/remote.php"}, {"vendor", "nextcloud"}, {"user", "u"}};
    Json saved = ok("sync_save_connection", {{"input", {{"name", "Share"}, {"kind", webdav}, {"secret", "pw-1"}}}});
    auto id = saved["id"].get<std::string>();
    // The lookup helper puts "ambrel-data-" in front, so the keyring entry is named
    // "ambrel-data-sync-connection-" followed by the id.
    EXPECT_EQ(secret("sync-connection-" + id), "pw-1");
    // An empty password keeps the stored one.
    ok("sync_save_connection", {{"input", {{"id", id}, {"name", "Share"}, {"kind", webdav}, {"secret", ""}}}});
    EXPECT_EQ(secret("sync-connection-" + id), "pw-1");

    fs::create_directories(files / "src");
    Json plan = local_plan("Photos", files / "src", {files / "unused"});
    // The plan helper builds only local targets, so its destination is replaced here; the "unused"
    // folder is just a filler.
    plan["targets"][0]["destination"] = {{"kind", "connection"}, {"connection_id", id}, {"path", "backups"}};
    Json job = ok("sync_save_job", {{"spec", plan}});
    EXPECT_EQ(err("sync_delete_connection", {{"id", id}}), "Used by Photos. Delete or change those plans first.");
    // The plan has to go first: the same delete call that was refused above succeeds once no plan
    // refers to the connection.
    ok("sync_delete_job", {{"id", job["id"]}});
    EXPECT_EQ(ok("sync_delete_connection", {{"id", id}}), Json());
    EXPECT_EQ(secret("sync-connection-" + id), std::nullopt);
    EXPECT_EQ(ok("sync_list_connections"), Json::array());
}

TEST_F(ConnectionCommandsTest, SftpIsNeverReachedWithoutPinnedKeys) {
    auto& sftp = SftpPeer::shared();
    // A connection stored without keys (by an older version, or edited by hand) is not used.
    plans::SyncData data;
    // A copy of the working connection, with only its keys removed, so the refusal cannot come
    // from a wrong address or user.
    auto unpinned = sftp.connection();
    unpinned.id = "unpinned";
    std::get<plans::SftpKind>(unpinned.kind).host_keys = std::nullopt;
    data.connections.push_back(unpinned);
    // Written straight to the data file, since saving through the command would fetch and pin the
    // keys.
    write_file(storage / "sync.json", plans::serialize_sync_data(data));
    EXPECT_EQ(err("sync_list_folders", {{"connectionId", "unpinned"}, {"path", sftp.root().string()}}),
              "The server's host key of this connection is not known. Test the connection and save it again.");

    // Without ssh-keyscan the test cannot pin the server's keys: it does not sign in at all.
    fs::create_directories(files / "no-tools");
    // PATH names an empty folder, so the tool is not found although the server is up. The answer
    // is the same as for a port where nothing listens.
    auto text =
        err("sync_test_connection", {{"input", input("Box", sftp_kind())}}, {{"PATH", (files / "no-tools").string()}});
    EXPECT_NE(text.find("did not show its host key"), std::string::npos) << text;
}

TEST_F(ConnectionCommandsTest, PasswordOfAConnectionThatWasNotSavedIsNotKept) {
    plans::SyncData data;
    // Fills the list to its limit of 100, so the save below would be number 101.
    for (int i = 0; i < 100; ++i)
        data.connections.push_back({"c" + std::to_string(i), "C" + std::to_string(i),
                                    plans::WebdavKind{"https://dav.example.com", "other", ""}, 1, 1});
    write_file(storage / "sync.json", plans::serialize_sync_data(data));
    Json webdav = {{"type", "webdav"}, {"url", "https://dav.example.com/x"}, {"vendor", "other"}, {"user", "u"}};
    // Unique to this run, so a match in the keyring could only come from the save below.
    const std::string password = "unsaved-" + storage.path().filename().string();
    EXPECT_EQ(err("sync_save_connection", {{"input", {{"name", "Extra"}, {"kind", webdav}, {"secret", password}}}}),
              "At most 100 connections can be saved.");
    // A refused save returns no id, so there is no entry name to look up; the keyring is searched
    // for the password itself.
    EXPECT_FALSE(keyring->holds_secret(kKeyringService, password));
}

}  // namespace
}  // namespace av::test

namespace av::test {
namespace {

class RunFilesTest : public BackupCommandsTest {};

TEST_F(RunFilesTest, FilesLeftByACrashedRunAreRemovedWhenTheServiceStarts) {
    // A run's configuration holds passwords and sign-in tokens; after a crash nothing deletes it but this.
    const auto run_dir = storage / "sync-run";
    for (const char* name : {"run-Ab12Cd.conf", "known-hosts-x1y2z3", "restic-rclone-q1w2e3.conf", "verify-a1b2c3",
                             "encrypted-marker-z9y8x7"})
        write_file(run_dir / name, "[dst]\ntoken = {\"access_token\":\"secret\"}\n");
    // A name that fits none of the run files shows that the clean-up goes by name and does not
    // empty the folder.
    write_file(run_dir / "notes.txt", "not ours");
    {
        // The files must exist before this line, because building the back end starts the
        // services. The inner block then ends it, waiting for runs to finish, before the folder is
        // read.
        InProcessBackEnd back(storage.path());
        back.ok("sync_list_connections");
    }
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(run_dir)) left.push_back(entry.path().filename().string());
    // Comparing the whole list also fails if the start leaves a new file behind.
    EXPECT_EQ(left, std::vector<std::string>{"notes.txt"});
}

}  // namespace
}  // namespace av::test
