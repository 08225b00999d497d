// A plan whose source is a paired collector's server, run end to end: the test collector streams
// its disk, the image set is copied with the real rclone to a local folder and a moto_server
// bucket, checked there, read back with sha256sum and qemu-img, and the history shows the set.
#include "agent/identity.hpp"
#include "backup/runs/image_runs_fixture.hpp"
#include "backup/sources/images/shell_run.hpp"
#include "collector_peer.hpp"
#include "eventually.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

namespace av::runs {
namespace {
namespace fs = std::filesystem;
using plans::RunStatus;
using sources::test_shell::run_shell;

constexpr std::uint64_t kMiB = 1 << 20;

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

class CollectorRunsTest : public test::ImageRunsTest {
protected:
    static void SetUpTestSuite() { peer = new test::CollectorPeer(); }
    static void TearDownTestSuite() { delete peer; }

    // The fixture disk: random bytes, zeros, a text and zeros again.
    fs::path write_disk() {
        std::string data(4 * kMiB, '\0');
        std::mt19937_64 gen(3);
        for (std::uint64_t k = 0; k < kMiB; ++k) data[k] = static_cast<char>(gen());
        for (std::uint64_t k = 2 * kMiB; k < 3 * kMiB; ++k) data[k] = "one server's disk "[k % 18];
        fs::create_directories(peer->folder() / "disks");
        auto path = peer->folder() / "disks" / "vda.raw";
        std::ofstream(path, std::ios::binary) << data;
        return path;
    }

    // This computer's identity (made in its keyring), paired with the collector and stored.
    plans::CollectorLink pair() {
        auto identity = agent::load_client_identity(service->secrets());
        auto link = peer->pair(identity);
        service->with_store([&](plans::SyncStore& s) { plans::store_pair_collector(s, link); });
        return link;
    }

    // A plan imaging the collector `collector_id`.
    plans::SyncJob save_plan(const std::string& collector_id, std::vector<plans::Target> targets) {
        plans::ImageSource source;
        source.platform = plans::ImagePlatform::Collector;
        source.collector_id = collector_id;
        source.machines = {"vda"};
        return ImageRunsTest::save_plan(source, std::move(targets));
    }

    static test::CollectorPeer* peer;
};
test::CollectorPeer* CollectorRunsTest::peer = nullptr;

TEST_F(CollectorRunsTest, ACollectorPlanRunsToALocalFolderAndABucket) {
    auto disk = write_disk();
    auto link = pair();
    make_bucket("images");

    auto plan = save_plan(link.id, {local_target("images"), bucket_target("images", "servers")});

    auto records = run_plan(plan.id);
    ASSERT_EQ(records.size(), 2u);
    for (const auto& r : records) {
        SCOPED_TRACE(r.target_id.value_or(""));
        EXPECT_EQ(r.status, RunStatus::Completed) << r.message;
        EXPECT_TRUE(r.message.starts_with("Packed and copied 1 image set(s) (")) << r.message;
        EXPECT_EQ(r.copied_files, 3u);
        EXPECT_GT(r.copied_bytes, 0u);
    }

    // "<server>/<stamp>/" with the image, its description and checksums, at both places.
    const fs::path set = only_folder(work / "images" / "db1.example");
    const std::string prefix = only_bucket_folder("images", "servers/db1.example/");
    EXPECT_EQ(keys("images", ""),
              (std::vector<std::string>{prefix + "SHA256SUMS", prefix + "machine.json", prefix + "vda.qcow2"}));
    auto fetched = work / "fetched";
    fs::create_directories(fetched);
    for (const char* name : {"SHA256SUMS", "machine.json", "vda.qcow2"})
        boto("download_file", {{"Bucket", "images"}, {"Key", prefix + name}, {"Filename", (fetched / name).string()}});

    for (const auto& copy : {set, fetched}) {
        auto [checked, list] = run_shell("cd " + quoted(copy) + " && sha256sum -c SHA256SUMS");
        EXPECT_EQ(checked, 0) << list;
        auto [same, out] =
            run_shell("qemu-img compare -f raw -F qcow2 " + quoted(disk) + " " + quoted(copy / "vda.qcow2"));
        EXPECT_EQ(same, 0) << out;
    }
    for (const char* target : {"images", "bucket"}) EXPECT_FALSE(fs::exists(dir / "staging" / plan.id / target));
}

// Quitting while a disk streams ends the run as a cancel does: the job is cancelled on the
// collector and no part of the image stays in the staging folder. The quit ends a process of its own.
TEST_F(CollectorRunsTest, QuittingMidStreamCancelsTheJobAndLeavesNoPartialImage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto quit_mid_stream = [this] {
        write_disk();
        auto plan = save_plan(pair().id, {local_target("images")});
        peer->set_knobs({{"stall_after", 1}});
        rt::block_on(runs::start_plan_run(app, plan.id, std::nullopt, plans::RunTrigger::Manual));
        const auto logged = [&](const char* key, const char* value) {
            for (const auto& r : peer->requests())
                if (r.contains(key) && (!value || r[key] == value)) return true;
            return false;
        };
        if (!test::eventually([&] { return logged("stalled", nullptr); })) std::exit(2);
        rt::shutdown();
        bool partial = false;
        for (const auto& entry : fs::recursive_directory_iterator(dir / "staging"))
            partial = partial || entry.path().extension() == ".qcow2";
        const bool cancelled = logged("method", "Cancel");
        delete peer;  // the process ends here, without the suite's tear-down
        std::exit(cancelled && !partial ? 0 : 1);
    };
    EXPECT_EXIT(quit_mid_stream(), testing::ExitedWithCode(0), "");
}

// A plan whose collector was forgotten fails with the pairing text before anything is asked.
TEST_F(CollectorRunsTest, AForgottenCollectorFailsTheRun) {
    auto plan = save_plan("c-forgotten", {local_target("gone")});
    auto records = run_plan(plan.id);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].status, RunStatus::Failed);
    EXPECT_EQ(records[0].message, "This server (Ambervault Collector) is no longer paired. Pair it again.");
}

}  // namespace
}  // namespace av::runs
