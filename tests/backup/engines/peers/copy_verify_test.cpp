// The 10,000-file tree copied to each real peer with the engines' copy, then checked with
// verify_copy: clean, after one destination file changed, and after one went missing.
#include "backup/engines/markers.hpp"
#include "peers_fixture.hpp"

#include <chrono>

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
                                               if (line.object && line.msg.starts_with("Copied")) copied.push_back(*line.object);
                                           }));
    EXPECT_TRUE(out.success) << describe_engine_failure(out, "Copying");
    return copied;
}

TEST_P(PeerCopy, TenThousandFilesCopyAndVerify) {
    const auto kind = GetParam();
    const auto& tree = test::big_tree();
    auto place = test::peer_place(kind, engine_, "big", work_.path());
    auto ctx = context();
    ctx.remote = std::move(place.remote);

    auto t0 = std::chrono::steady_clock::now();
    auto copied = copy_to(ctx, tree, place.path);
    auto t1 = std::chrono::steady_clock::now();
    ASSERT_EQ(copied.size(), static_cast<std::size_t>(test::kBigTreeFiles));
    EXPECT_EQ(rt::block_on(verify_copy(ctx, tree.string(), place.path, copied, VerifyMode::Full)), 0u);
    auto t2 = std::chrono::steady_clock::now();
    std::cout << "[ peer     ] " << test::peer_name(kind) << ": started in " << test::peer_start_seconds(kind) << " s, copy "
              << std::chrono::duration<double>(t1 - t0).count() << " s, verify "
              << std::chrono::duration<double>(t2 - t1).count() << " s\n";

    // One file changed at the destination (other size: no peer can miss it), one sent again as it was.
    auto changed = work_ / "changed";
    test::write_text(changed / "d3/f13.txt", "changed at the destination\n");
    auto out = rt::block_on(run_rclone_for(ctx, {"copyto", (changed / "d3/f13.txt").string(), place.path + "/d3/f13.txt"},
                                           std::chrono::seconds(120)));
    ASSERT_TRUE(out.success) << describe_engine_failure(out, "Changing a file");
    EXPECT_EQ(rt::block_on(verify_copy(ctx, tree.string(), place.path, copied, VerifyMode::Full)), 1u);
    EXPECT_EQ(rt::block_on(verify_copy(ctx, tree.string(), place.path, copied, VerifyMode::SizeOnly)), 1u);
    EXPECT_EQ(rt::block_on(verify_copy(ctx, tree.string(), place.path, {"d4/f14.txt"}, VerifyMode::Full)), 0u);

    out = rt::block_on(run_rclone_for(ctx, {"deletefile", place.path + "/d4/f14.txt"}, std::chrono::seconds(120)));
    ASSERT_TRUE(out.success) << describe_engine_failure(out, "Deleting a file");
    EXPECT_EQ(rt::block_on(verify_copy(ctx, tree.string(), place.path, copied, VerifyMode::Full)), 2u);
    EXPECT_TRUE(fs::is_empty(storage_ / "sync-run")) << "every private file of the runs is gone";
}

INSTANTIATE_TEST_SUITE_P(Peers, PeerCopy,
                         ::testing::Values(PeerKind::Local, PeerKind::Sftp, PeerKind::Smb, PeerKind::Ftps,
                                           PeerKind::Webdav, PeerKind::Moto),
                         [](const auto& info) { return std::string(test::peer_name(info.param)); });

}  // namespace
}  // namespace av::backup
