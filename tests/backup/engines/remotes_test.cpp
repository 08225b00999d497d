// Connection remotes: the pairs and sections each kind gives, in order, with passwords obscured by
// the real rclone, and the refusals of missing secrets.
#include "backup/engines/remotes.hpp"
#include "base/error.hpp"
#include "engines_fixture.hpp"

#include <algorithm>

namespace av::backup {
using namespace plans;
namespace {
namespace fs = std::filesystem;
using test::EngineTest;

// Builds connection and storage remotes and compares what comes out with literal expectations,
// either environment pairs or rclone config text. rclone_remote_for_connection is a coroutine, so
// the tests run it through block_on, while s3_remote_for_profile is called directly. This helper
// reduces a remote to its variable names, so one comparison covers both presence and order, and
// build_error turns a refusal into text. Many checks index env by position, so a pair added in the
// middle shifts the ones after it.
std::vector<std::string> names(const EngineRemote& remote) {
    std::vector<std::string> out;
    for (const auto& [name, value] : remote.env) out.push_back(name);
    return out;
}

// Returns the text of the AppError a refused build throws, or "(built)" when nothing is thrown, so
// a build that wrongly succeeds shows up as a readable mismatch. Other exception types are not
// caught and fail the test themselves.
std::string build_error(const RcloneEngine& engine, const ConnectionKind& kind, std::optional<std::string> secret) {
    try {
        rt::block_on(rclone_remote_for_connection("dst", engine, kind, std::move(secret)));
    } catch (const AppError& err) {
        return err.text();
    }
    return "(built)";
}

TEST_F(EngineTest, SftpRemotesCarryObscuredSecretsAndPinnedHostKeys) {
    // The blanks around host and user must be gone in the pairs checked below, while the host
    // keys, with their leading and trailing empty lines, must reach the file unchanged.
    SftpKind sftp{" host.example ", 2222, " ann ", std::nullopt, std::string("\nhost.example ssh-ed25519 AAAA\n\n")};
    auto remote = rt::block_on(rclone_remote_for_connection("dst", engine_, sftp, std::string("pw")));
    EXPECT_EQ(names(remote), (std::vector<std::string>{"RCLONE_CONFIG_DST_TYPE", "RCLONE_CONFIG_DST_HOST",
                                                       "RCLONE_CONFIG_DST_PORT", "RCLONE_CONFIG_DST_USER",
                                                       "RCLONE_CONFIG_DST_PASS", "RCLONE_CONFIG_DST_KNOWN_HOSTS_FILE",
                                                       "RCLONE_CONFIG_DST_HOST_KEY_ALGORITHMS"}));
    EXPECT_EQ(remote.env[1].second, "host.example");
    EXPECT_EQ(remote.env[2].second, "2222");
    EXPECT_EQ(remote.env[3].second, "ann");
    // rclone obscures with a random start value, so the result differs on each run and can only be
    // checked for not being the plain password.
    EXPECT_NE(remote.env[4].second, "pw");
    fs::path known(remote.env[5].second);
    EXPECT_EQ(test::read_file(known), "\nhost.example ssh-ed25519 AAAA\n\n");
    // The mask drops bits outside the permission set; what is left must be exactly read and write
    // for the owner.
    EXPECT_EQ(fs::status(known).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // Only the pinned types are asked for: a server's host certificate cannot be checked against them.
    EXPECT_EQ(remote.env[6].second, "ssh-ed25519");
    // Assigning an empty remote drops the handle that keeps the known hosts file alive. The path
    // was copied into known first, so it can still be looked up afterwards.
    remote = {};
    EXPECT_FALSE(fs::exists(known)) << "removed with the last handle";

    // Of these lines only the plain ssh-rsa and ecdsa ones count. The comment, the @cert-authority
    // line and the certificate type are skipped, so ssh-ed25519 does not appear. ssh-rsa widens to
    // its two SHA-2 signature forms plus itself, and the second ssh-rsa line adds nothing.
    sftp.host_keys =
        "# scanned\n[h]:22 ssh-rsa AAAA\n@cert-authority * ssh-ed25519 AAAA\n[h]:22 ecdsa-sha2-nistp256 AAAA\n"
        "[h]:22 ssh-ed25519-cert-v01@openssh.com AAAA\n[h]:22 ssh-rsa BBBB\n";
    EXPECT_EQ(rt::block_on(rclone_remote_for_connection("dst", engine_, sftp, std::string("pw"))).env[6].second,
              "rsa-sha2-512 rsa-sha2-256 ssh-rsa ecdsa-sha2-nistp256");
    sftp.key_file = "/keys/id ed";
    // With a key file and no secret the build succeeds, and the key file takes position 4, where
    // the password stood before. The blank in the path is kept without quoting.
    auto keyed = rt::block_on(rclone_remote_for_connection("dst", engine_, sftp, std::nullopt));
    EXPECT_EQ(names(keyed)[4], "RCLONE_CONFIG_DST_KEY_FILE");
    EXPECT_EQ(keyed.env[4].second, "/keys/id ed");
    // Once a key file is set, the same secret argument becomes the passphrase of the key, directly
    // after the key file.
    EXPECT_EQ(names(rt::block_on(rclone_remote_for_connection("dst", engine_, sftp, std::string("phrase"))))[5],
              "RCLONE_CONFIG_DST_KEY_FILE_PASS");
    sftp.key_file.reset();
    // Without a key file the password is required, and a present but empty string counts as
    // missing.
    EXPECT_EQ(build_error(engine_, sftp, std::string()),
              "The connection's password is missing. Edit the connection and enter it.");

    // Without pinned keys the server is not known: no remote, with a key or a password.
    for (std::optional<std::string> keys : {std::optional<std::string>(), std::optional<std::string>(" \n ")}) {
        // A value of blanks and line breaks must count as no keys, just like an absent one. A
        // password is passed so that the refusal can only come from the keys.
        sftp.host_keys = keys;
        EXPECT_EQ(build_error(engine_, sftp, std::string("pw")),
                  "The server's host key of this connection is not known. Test the connection and save it again.");
    }
}

TEST_F(EngineTest, OtherConnectionKinds) {
    // A blank user and an empty last field yield no pairs at all, and unlike SFTP a missing secret
    // is accepted here.
    auto smb = rt::block_on(rclone_remote_for_connection("src", engine_, SmbKind{"h", 445, " ", ""}, std::nullopt));
    EXPECT_EQ(names(smb),
              (std::vector<std::string>{"RCLONE_CONFIG_SRC_TYPE", "RCLONE_CONFIG_SRC_HOST", "RCLONE_CONFIG_SRC_PORT"}));
    auto webdav = rt::block_on(rclone_remote_for_connection(
        "dst", engine_, WebdavKind{" https://dav.example/ ", " other", "u"}, std::nullopt));
    // The address is trimmed, but the second field keeps its leading blank.
    EXPECT_EQ(webdav.env[1].second, "https://dav.example/");
    EXPECT_EQ(webdav.env[2].second, " other");
    for (bool implicit : {true, false}) {
        auto ftp = rt::block_on(
            rclone_remote_for_connection("dst", engine_, FtpsKind{"h", 21, "u", implicit}, std::string("pw")));
        auto n = names(ftp);
        // Exactly one of the two TLS variables may be present in either mode, so both are counted
        // in each round.
        EXPECT_EQ(std::count(n.begin(), n.end(), "RCLONE_CONFIG_DST_TLS"), implicit ? 1 : 0);
        EXPECT_EQ(std::count(n.begin(), n.end(), "RCLONE_CONFIG_DST_EXPLICIT_TLS"), implicit ? 0 : 1);
        EXPECT_EQ(n.back(), "RCLONE_CONFIG_DST_PASS");
    }

    // This kind is delivered as config text and leaves env empty. The line break inside the token
    // becomes a blank, because a config value has to stay on one line. The empty drive_id line is
    // still written.
    auto onedrive = rt::block_on(rclone_remote_for_connection(
        "dst", engine_, OnedriveKind{"a", "", "personal", "", true}, std::string("{\"access_token\":\"t\"\n}")));
    EXPECT_TRUE(onedrive.env.empty());
    EXPECT_EQ(onedrive.config,
              "[dst]\ntype = onedrive\ntoken = {\"access_token\":\"t\" }\ndrive_id = \n"
              "drive_type = personal\naccess_scopes = Files.Read Files.Read.All Sites.Read.All offline_access\n");
    // An empty shared drive id leaves out the team_drive line, and the last field switches the
    // scope between drive and drive.readonly.
    auto drive = rt::block_on(rclone_remote_for_connection(
        "dst", engine_, GoogleDriveKind{"a", std::string(""), {}, false}, std::string("{}")));
    EXPECT_EQ(drive.config, "[dst]\ntype = drive\nscope = drive\ntoken = {}\n");
    auto shared = rt::block_on(rclone_remote_for_connection(
        "dst", engine_, GoogleDriveKind{"a", std::string("0AB"), {}, true}, std::string("{}")));
    EXPECT_EQ(shared.config, "[dst]\ntype = drive\nscope = drive.readonly\ntoken = {}\nteam_drive = 0AB\n");

    // A missing sign-in is refused whether it is absent, as here, or empty, as in the next check.
    EXPECT_EQ(build_error(engine_, OnedriveKind{}, std::nullopt),
              "Sign in to OneDrive again: the saved sign-in is missing.");
    EXPECT_EQ(build_error(engine_, GoogleDriveKind{}, std::string()),
              "Sign in to Google Drive again: the saved sign-in is missing.");
}

TEST(StorageRemotes, OnlyTheMakersHttpsEndpointIsCeph) {
    struct Case {
        std::string endpoint;  // as the profile holds it
        const char* provider;
    };
    // A missing scheme counts as https, and letter case, trailing dots, a trailing slash and port
    // 443 make no difference. Plain http is "Other" even on port 443, and so are another port, a
    // subdomain and a longer host that merely starts with the name.
    const Case cases[] = {
        {"https://s3.ambrel.cloud", "Ceph"},
        {"s3.ambrel.cloud/", "Ceph"},
        {"https://S3.Ambrel.CLOUD.", "Ceph"},
        {"https://s3.ambrel.cloud..:443/", "Ceph"},
        {"http://s3.ambrel.cloud", "Other"},
        {"http://s3.ambrel.cloud:443", "Other"},
        {"https://s3.ambrel.cloud:8443", "Other"},
        {"https://eu.s3.ambrel.cloud", "Other"},
        {"https://s3.ambrel.cloud.example.com", "Other"},
    };
    for (const auto& c : cases) {
        Profile profile;
        profile.name = "Store";
        profile.credential_type = CustomEndpointCredentials{c.endpoint, "key-id", "secret"};
        auto remote = s3_remote_for_profile("dst", profile);
        auto provider = std::find_if(remote.env.begin(), remote.env.end(),
                                     [](const auto& pair) { return pair.first == "RCLONE_CONFIG_DST_PROVIDER"; });
        // Stops the test before the next line would dereference the end iterator.
        ASSERT_NE(provider, remote.env.end()) << c.endpoint;
        EXPECT_EQ(provider->second, c.provider) << c.endpoint;
    }
    // The bare host gives false here although the table above maps it to Ceph, so this function
    // does not fill in a missing scheme itself.
    for (const char* text : {"", "s3.ambrel.cloud", "ftp://s3.ambrel.cloud", "https://"})
        EXPECT_FALSE(is_default_storage_endpoint(text)) << text;
}

}  // namespace
}  // namespace av::backup
