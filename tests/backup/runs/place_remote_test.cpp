// Engine paths and display texts of places.
#include "error_text.hpp"
#include "runs_fixture.hpp"

#include "backup/plans/validation.hpp"
#include "backup/runs/steps/place_remote.hpp"

#include <fstream>

namespace av::test {
namespace {

using namespace plans;

// Each row gives one typed path and the two forms derived from it: the engine path, which
// remote_path_spec puts after "dst:", and the text shown to the user.
TEST(PlacePaths, EnginePathsAndDisplayTexts) {
    struct Case {
        ConnectionKind kind;
        std::string path;
        std::string engine;
        std::string display;
    };
    // For SFTP a path under "~" becomes relative, so "  ~/backups/ " is trimmed to "backups" and a
    // bare "~" becomes the empty path, while a leading slash stays because it means the server's
    // root. "/" must survive the removal of trailing slashes. SMB drops the leading slash, as the
    // share name comes first, and the display text puts it back.
    std::vector<Case> cases = {
        {SftpKind{}, "  ~/backups/ ", "backups", "~/backups"},
        {SftpKind{}, "/srv/data/", "/srv/data", "/srv/data"},
        {SftpKind{}, "/", "/", "/"},
        {SftpKind{}, "~", "", "~"},
        {SftpKind{}, "relative/x/", "relative/x", "~/relative/x"},
        {SmbKind{}, "/share/x/", "share/x", "/share/x"},
        {WebdavKind{}, "docs", "docs", "/docs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(runs::connection_engine_path(c.kind, c.path), c.engine);
        EXPECT_EQ(connection_display_path(c.kind, c.path), c.display);
        EXPECT_EQ(runs::remote_path_spec("dst", c.kind, c.path), "dst:" + c.engine);
    }
    // A prefix of "/" or "" means the whole bucket, so no slash may follow the bucket name;
    // "/a/b/" loses its outer slashes before it is joined.
    EXPECT_EQ(runs::place_engine_path("dst", AmbrelPlace{"p", "bucket", "/"}), "dst:bucket");
    EXPECT_EQ(runs::place_engine_path("dst", AmbrelPlace{"p", "bucket", ""}), "dst:bucket");
    EXPECT_EQ(runs::place_engine_path("dst", AmbrelPlace{"p", "bucket", "/a/b/"}), "dst:bucket/a/b");
    EXPECT_EQ(runs::place_engine_path("dst", LocalFolder{"/home/me/x"}), "/home/me/x");

    SyncData data;
    data.connections.push_back({"c1", "NAS", SftpKind{}, 0, 0});
    EXPECT_EQ(runs::place_display_text(&data, ConnectionFolder{"c1", "~/b"}), "NAS: ~/b");
    // An id without a matching connection falls back to the word "connection", and the doubled
    // leading slash is reduced to one.
    EXPECT_EQ(runs::place_display_text(&data, ConnectionFolder{"gone", "//x/y"}), "connection: /x/y");
    // The bucket text needs no connection name, so it also works with null data.
    EXPECT_EQ(runs::place_display_text(nullptr, AmbrelPlace{"p", "bucket", ""}), "bucket/");
}

TEST_F(RunsTest, LocalDestinationEmptiness) {
    TempDir folder;
    // A folder that does not exist yet counts as empty, just like an existing one without entries.
    EXPECT_TRUE(rt::block_on(runs::destination_is_empty(app, *service, LocalFolder{(folder.path() / "new").string()})));
    EXPECT_TRUE(rt::block_on(runs::destination_is_empty(app, *service, LocalFolder{folder.path().string()})));
    // A hidden file is enough to make the folder count as occupied.
    std::ofstream(folder.path() / ".hidden") << "x";
    EXPECT_FALSE(rt::block_on(runs::destination_is_empty(app, *service, LocalFolder{folder.path().string()})));
}

// The same repository at /backups/vault is checked against one target whose engine, folder and
// mode change step by step. Settings carry over between the checks, so their order matters.
TEST(RepositoryClash, KindsAndPlaces) {
    SyncData data;
    Repository snapshots;
    snapshots.name = "Vault";
    snapshots.place = LocalFolder{"/backups/vault"};
    snapshots.format = RepositoryFormat::Snapshots;
    data.repositories.push_back(snapshots);
    Target t;
    t.destination = LocalFolder{"/backups/vault"};
    t.engine = Engine::Encrypted;
    // The encrypted engine may point at the snapshots' own folder; only the plain files engine is
    // refused there.
    EXPECT_FALSE(runs::repository_clash_text(data, t, false));
    t.engine = Engine::Files;
    EXPECT_EQ(runs::repository_clash_text(data, t, false),
              "The destination is the folder of the encrypted snapshots \"Vault\". Choose another folder.");
    // /backups is the parent of the repository's folder, so the clash is now one of containing it,
    // with its own wording.
    t.destination = LocalFolder{"/backups"};
    t.mode = TargetMode::Mirror;
    EXPECT_EQ(runs::repository_clash_text(data, t, false),
              "The destination holds the folder of the encrypted snapshots \"Vault\". Choose another folder.");
    // The same parent folder is accepted for a copy, so the mode alone decides this case.
    t.mode = TargetMode::Copy;
    EXPECT_FALSE(runs::repository_clash_text(data, t, false));
}

// Two independent checks run on every connection kind: whether it can be written to, and whether
// it can hold encrypted backups. An empty expected text means that the check raises no error.
TEST(ConnectionUses, CloudDrivesRefuseWritesSignedInReadOnlyAndEncryptedBackups) {
    const std::string read_only =
        "This connection was signed in with read-only access, so it can only be a source. Sign in again with write "
        "access to copy into it.";
    const std::string no_encrypted =
        "Encrypted backups go to a server (SFTP, SMB, WebDAV, FTPS), a folder or object storage, not to OneDrive or "
        "Google Drive.";
    OnedriveKind onedrive_read_only;
    onedrive_read_only.read_only = true;
    GoogleDriveKind google_read_only;
    google_read_only.read_only = true;
    struct Case {
        ConnectionKind kind;
        std::string write_refusal;
        std::string encrypted_refusal;
    };
    // The read-only drives are refused by both checks, each with its own text, while a writable
    // drive still fails the encrypted one.
    const std::vector<Case> cases = {
        {SftpKind{}, "", ""},
        {SmbKind{}, "", ""},
        {WebdavKind{}, "", ""},
        {FtpsKind{}, "", ""},
        {OnedriveKind{}, "", no_encrypted},
        {GoogleDriveKind{}, "", no_encrypted},
        {onedrive_read_only, read_only, no_encrypted},
        {google_read_only, read_only, no_encrypted},
    };
    for (std::size_t k = 0; k < cases.size(); ++k) {
        // The row index identifies a failing case, since several rows expect the same texts.
        SCOPED_TRACE(k);
        EXPECT_EQ(error_of([&] { runs::check_connection_writable(cases[k].kind); }), cases[k].write_refusal);
        EXPECT_EQ(error_of([&] { runs::check_connection_takes_encrypted(cases[k].kind); }), cases[k].encrypted_refusal);
    }
}

}  // namespace
}  // namespace av::test
