// Connection remotes reaching the real peers: secrets stay off command lines and out of logs,
// the per-run configuration is private and removed, wrong secrets and changed host keys fail.
#include "backup/engines/markers.hpp"
#include "base/error.hpp"
#include "log_capture.hpp"
#include "peers_fixture.hpp"

#include <sstream>

namespace av::backup {
namespace {
namespace fs = std::filesystem;
using test::PeerKind;

// EngineTest derives from the plain ::testing::Test, so the parameter comes in through
// WithParamInterface.
class PeerRemote : public test::EngineTest, public ::testing::WithParamInterface<PeerKind> {};

// Answers the failure text of `step`, or "(done)".
template <typename Step>
std::string failure_text(Step step) {
    // Only AppError is turned into text; any other exception escapes and fails the test.
    try {
        step();
    } catch (const AppError& err) {
        return err.text();
    }
    return "(done)";
}

// A listing that works gives "(done)", which fails the callers' check for a text starting with
// "Listing ".
std::string listing_error(RcloneContext& ctx, const std::string& path) {
    return failure_text([&] { rt::block_on(rclone_list_files(ctx, path, {}, false)); });
}

// rclone behind a small script that notes every argument and the mode of the configuration file.
fs::path spying_rclone(const fs::path& dir) {
    auto spy = dir / "spy-rclone";
    // Each argument is appended to `args` on its own line. The loop remembers the previous word,
    // so the one after --config is recognised as the configuration file and its mode and path go
    // to `configs` while the file still exists. The final exec replaces the shell, so exit status
    // and signals are those of rclone itself.
    test::write_text(spy, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + (dir / "args").string() +
                              "'\nprev=\nfor a in \"$@\"; do\n"
                              "  [ \"$prev\" = --config ] && stat -c '%a %n' \"$a\" >> '" +
                              (dir / "configs").string() + "'\n  prev=$a\ndone\nexec '" +
                              test::built_rclone().string() + "' \"$@\"\n");
    fs::permissions(spy, fs::perms::owner_all);
    return spy;
}

TEST_P(PeerRemote, SecretsStayOffCommandLinesAndOutOfLogs) {
    const auto kind = GetParam();
    // Has to come before context(), which hands engine_ on to the runs.
    engine_.program = spying_rclone(work_.path());
    test::LogCapture log;
    const std::string folder = std::string("small-") + test::peer_name(kind);  // FTPS serves both kinds from one root
    auto place = test::peer_place(kind, engine_, folder, work_.path());
    ASSERT_TRUE(place.secret && !place.secret->empty());
    std::vector<std::string> obscured;
    // The values are copied, so they stay usable after the remote is moved into the context below.
    for (const auto& [name, value] : place.remote.env)
        if (name.ends_with("_PASS")) obscured.push_back(value);
    ASSERT_EQ(obscured.size(), 1u) << "the password travels obscured in the environment";
    // rclone's obscuring can be reversed by anyone, so the obscured form is searched for below
    // just like the password itself.
    EXPECT_NE(obscured[0], *place.secret);

    auto ctx = context();
    ctx.remote = std::move(place.remote);
    test::make_tree(work_ / "src", 30);
    std::vector<std::string> copied;
    auto out = rt::block_on(run_rclone_for(ctx, rclone_transfer_args((work_ / "src").string(), place.path, 0),
                                           std::nullopt, [&](const LogLine& line) {
                                               // Collects the paths that the log reports as copied,
                                               // for example "d3/f13.txt"; verify_copy then checks
                                               // exactly these.
                                               if (line.object && line.msg.starts_with("Copied"))
                                                   copied.push_back(*line.object);
                                           }));
    ASSERT_TRUE(out.success) << describe_engine_failure(out, "Copying");
    EXPECT_EQ(copied.size(), 30u);
    EXPECT_EQ(rt::block_on(verify_copy(ctx, (work_ / "src").string(), place.path, copied, VerifyMode::SizeOnly)), 0u);
    EXPECT_EQ(rt::block_on(rclone_list_files(ctx, place.path, {}, false))->size(), 30u);

    auto args = test::read_file(work_ / "args");
    // Without this, an `args` file that had stayed empty would pass the two searches below.
    EXPECT_NE(args.find("check"), std::string::npos) << "the spy saw the runs";
    EXPECT_EQ(args.find(*place.secret), std::string::npos);
    EXPECT_EQ(args.find(obscured[0]), std::string::npos);
    std::istringstream configs(test::read_file(work_ / "configs"));
    int runs = 0;
    // Each line reads like "600 /path/to/file". Reading by words relies on paths without spaces.
    for (std::string mode, file; configs >> mode >> file; ++runs) {
        EXPECT_EQ(mode, "600");
        EXPECT_EQ(fs::path(file).parent_path(), storage_ / "sync-run");
        EXPECT_FALSE(fs::exists(file)) << "removed after its run";
    }
    // The transfer, the check and the listing each start rclone with a configuration file.
    EXPECT_GE(runs, 3);
    EXPECT_TRUE(fs::is_empty(storage_ / "sync-run"));
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.find(*place.secret), std::string::npos) << line;
        EXPECT_EQ(line.find(obscured[0]), std::string::npos) << line;
    }

    // A wrong password is refused, and the refusal names neither password.
    auto wrong = context();
    // The last argument stands in for the peer's password, and bad.secret holds it for the
    // searches below.
    auto bad = test::peer_place(kind, engine_, folder, work_.path(), test::peer_secret());
    wrong.remote = std::move(bad.remote);
    // A check that cannot reach the files fails; it counts nothing.
    for (const auto& [text, step] : {std::pair{listing_error(wrong, bad.path), "Listing "},
                                     std::pair{failure_text([&] {
                                                   rt::block_on(verify_copy(wrong, (work_ / "src").string(), bad.path,
                                                                            copied, VerifyMode::SizeOnly));
                                               }),
                                               "Verification failed"}}) {
        // Both steps have already run while the list was built. A step that wrongly succeeded
        // gives "(done)" and fails here.
        EXPECT_TRUE(text.starts_with(step)) << text;
        EXPECT_EQ(text.find(*place.secret), std::string::npos);
        EXPECT_EQ(text.find(*bad.secret), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Peers, PeerRemote,
                         ::testing::Values(PeerKind::Smb, PeerKind::Ftps, PeerKind::FtpsImplicit, PeerKind::Webdav),
                         [](const auto& info) { return std::string(test::peer_name(info.param)); });

class SftpRemote : public test::EngineTest {};

TEST_F(SftpRemote, KeyWithPassPhraseReachesThePeer) {
    auto& sftp = test::SftpPeer::shared();
    auto key = work_ / "phrase_key";
    const std::string phrase = test::peer_secret();
    // The phrase sits between single quotes in a shell command, so it must not contain one itself.
    ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -C phrase -N '" + phrase + "' -f '" + key.string() + "'").c_str()),
              0);
    {
        // Appending keeps the keys that the shared peer already accepts. The block closes the
        // stream, so the new key is on disk before rclone connects.
        std::ofstream authorized(sftp.folder() / "authorized_keys", std::ios::app);
        authorized << test::read_file(key.string() + ".pub");
    }
    auto connection = sftp.connection();
    std::get<plans::SftpKind>(connection.kind).key_file = key.string();
    auto ctx = context();
    ctx.remote = rt::block_on(rclone_remote_for_connection("dst", engine_, connection.kind, phrase));
    // Relies on the order in which the remote's variables are built; checking the name first makes
    // a changed order show up here and not as a puzzling value below.
    ASSERT_EQ(ctx.remote.env[5].first, "RCLONE_CONFIG_DST_KEY_FILE_PASS");
    EXPECT_NE(ctx.remote.env[5].second, phrase);
    test::write_text(sftp.root() / "phrase/one.txt", "one\n");
    auto listing = rt::block_on(rclone_list_files(ctx, "dst:" + (sftp.root() / "phrase").string(), {}, false));
    EXPECT_EQ(listing->size(), 1u);

    auto wrong = context();
    // Same key file and same peer, so the pass phrase is the only thing that can make this listing
    // fail.
    wrong.remote = rt::block_on(rclone_remote_for_connection("dst", engine_, connection.kind, std::string("not it")));
    EXPECT_TRUE(listing_error(wrong, "dst:" + sftp.root().string()).starts_with("Listing "))
        << "a wrong pass phrase fails";
}

TEST_F(SftpRemote, AChangedHostKeyIsRefused) {
    auto& sftp = test::SftpPeer::shared();
    // Taken before the restart, this copy keeps the old host key for the stale attempt below.
    auto pinned = sftp.connection();
    test::write_text(sftp.root() / "pinned/one.txt", "one\n");
    const std::string path = "dst:" + (sftp.root() / "pinned").string();
    auto ctx = context();
    ctx.remote = rt::block_on(rclone_remote_for_connection("dst", engine_, pinned.kind, std::nullopt));
    // The old key works first, so the later refusal can only come from the restart.
    EXPECT_EQ(rt::block_on(rclone_list_files(ctx, path, {}, false))->size(), 1u);

    // The peer is shared between tests, so connection details taken earlier are out of date from
    // here on.
    sftp.restart_with_new_host_key();
    auto stale = context();
    stale.remote = rt::block_on(rclone_remote_for_connection("dst", engine_, pinned.kind, std::nullopt));
    auto text = listing_error(stale, path);
    EXPECT_TRUE(text.starts_with("Listing ")) << text;
    // The message has to mention the key; a peer that was merely down would fail the listing too.
    EXPECT_NE(text.find("key"), std::string::npos) << text;

    auto fresh = context();
    // Asks the peer for its connection again to get the new key. Success also shows that the
    // restarted peer still serves the file.
    fresh.remote = rt::block_on(rclone_remote_for_connection("dst", engine_, sftp.connection().kind, std::nullopt));
    EXPECT_EQ(rt::block_on(rclone_list_files(fresh, path, {}, false))->size(), 1u) << "the new pinned key is accepted";
}

}  // namespace
}  // namespace av::backup
