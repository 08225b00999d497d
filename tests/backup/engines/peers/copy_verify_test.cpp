// The shared tree copied to each real peer with the engines' copy, listed back, then checked with
// verify_copy: clean, after destination files changed (in size, and for peers with hashes in
// content only), and after one went missing.
#include "backup/engines/markers.hpp"
#include "peers_fixture.hpp"

#include <chrono>
#include <set>

namespace av::backup {
namespace {
namespace fs = std::filesystem;
using test::PeerKind;

class PeerCopy : public test::EngineTest, public ::testing::WithParamInterface<PeerKind> {};

// Copies `source` to the place and answers the paths rclone reported as copied.
std::vector<std::string> copy_to(RcloneContext& ctx, const fs::path& source, const std::string& destination) {
    std::vector<std::string> copied;
    auto out = rt::block_on(run_rclone_for(ctx, rclone_transfer_args(source.string(), destination, 0), std::nullopt,
                                           [&](const LogLine& line) {
                                               if (line.object && line.msg.starts_with("Copied"))
                                                   copied.push_back(*line.object);
                                           }));
    EXPECT_TRUE(out.success) << describe_engine_failure(out, "Copying");
    return copied;
}

TEST_P(PeerCopy, CopyListAndVerify) {
    const auto kind = GetParam();
    const auto& tree = test::peer_tree();
    auto place = test::peer_place(kind, engine_, "copy", work_.path());
    auto ctx = context();
    ctx.remote = std::move(place.remote);
    auto verify = [&](const std::vector<std::string>& paths, VerifyMode mode) {
        return rt::block_on(verify_copy(ctx, tree.root.string(), place.path, paths, mode));
    };
    // Replaces a destination file whatever its size and time.
    auto replace = [&](const std::string& path, const std::string& text) {
        auto file = work_ / "replacement";
        test::write_text(file, text);
        auto out = rt::block_on(run_rclone_for(
            ctx, {"copyto", file.string(), place.path + "/" + path, "--ignore-times"}, std::chrono::seconds(120)));
        ASSERT_TRUE(out.success) << describe_engine_failure(out, "Replacing " + path);
    };

    auto t0 = std::chrono::steady_clock::now();
    auto copied = copy_to(ctx, tree.root, place.path);
    std::set<std::string> expected;
    for (const auto& [path, size] : tree.files) expected.insert(path);
    ASSERT_EQ(std::set<std::string>(copied.begin(), copied.end()), expected);
    EXPECT_EQ(copied.size(), expected.size()) << "each file reported once";
    EXPECT_EQ(*rt::block_on(rclone_list_files(ctx, place.path, {}, false)), tree.files)
        << "every file listed with its size";
    EXPECT_EQ(verify(copied, VerifyMode::Full), 0u);
    EXPECT_EQ(verify(copied, VerifyMode::SizeOnly), 0u);
    std::cout << "[ peer     ] " << test::peer_name(kind) << ": started in " << test::peer_start_seconds(kind)
              << " s, copied, listed and checked in "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() << " s\n";

    // One file changed in size: no peer can miss it.
    replace("d3/f13.txt", "changed at the destination\n");
    EXPECT_EQ(verify(copied, VerifyMode::Full), 1u);
    EXPECT_EQ(verify(copied, VerifyMode::SizeOnly), 1u);
    EXPECT_EQ(verify({"d4/f14.txt"}, VerifyMode::Full), 0u) << "only the listed files are checked";

    // One changed in content only: the full check finds it where the peer has hashes.
    replace("d5/f15.txt", "FILE 15\n");
    EXPECT_EQ(verify(copied, VerifyMode::Full), test::peer_has_hashes(kind) ? 2u : 1u);
    EXPECT_EQ(verify(copied, VerifyMode::SizeOnly), 1u);

    // One gone, whose name a list read as comments would skip.
    auto out = rt::block_on(run_rclone_for(ctx, {"deletefile", place.path + "/#notes.txt"}, std::chrono::seconds(120)));
    ASSERT_TRUE(out.success) << describe_engine_failure(out, "Deleting a file");
    EXPECT_EQ(verify(copied, VerifyMode::SizeOnly), 2u);
    EXPECT_EQ(verify(copied, VerifyMode::Full), test::peer_has_hashes(kind) ? 3u : 2u);
    ctx.remote = {};  // the SFTP remote's known-hosts file lives as long as the remote
    EXPECT_TRUE(fs::is_empty(storage_ / "sync-run")) << "every private file of the runs is gone";
}

INSTANTIATE_TEST_SUITE_P(Peers, PeerCopy,
                         ::testing::Values(PeerKind::Local, PeerKind::Sftp, PeerKind::Smb, PeerKind::Ftps,
                                           PeerKind::Webdav, PeerKind::Moto),
                         [](const auto& info) { return std::string(test::peer_name(info.param)); });

}  // namespace
}  // namespace av::backup
