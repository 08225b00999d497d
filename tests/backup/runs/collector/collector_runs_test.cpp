// A plan whose source is a paired collector's server, run end to end: the test collector streams
// its disk, the image set is copied with the real rclone to a local folder and a moto_server
// bucket, checked there, read back with sha256sum and qemu-img, and the history shows the set.
#include "agent/identity.hpp"
#include "backup/plans/operations.hpp"
#include "backup/plans/service.hpp"
#include "backup/runs/run_start.hpp"
#include "backup/runs/run_state.hpp"
#include "backup/runs/runs_fixture.hpp"
#include "backup/sources/images/shell_run.hpp"
#include "collector_peer.hpp"
#include "eventually.hpp"
#include "moto_profiles_fixture.hpp"
#include "temp_dir.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>

namespace av::runs {
namespace {
namespace fs = std::filesystem;
using plans::RunStatus;
using sources::test_shell::run_shell;

constexpr std::uint64_t kMiB = 1 << 20;

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

class CollectorRunsTest : public test::MotoProfilesTest {
protected:
    CollectorRunsTest() {
        ::setenv("AMBREL_RCLONE", (test::binary_dir() / "ambrel-rclone").c_str(), 1);
        add_profile("moto");
        app.manage(service);
        app.manage(runs);
    }
    ~CollectorRunsTest() override { runs->wait_idle(); }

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

    // A plan imaging the collector `collector_id`, to local folders below the work folder.
    plans::SyncJob save_plan(const std::string& collector_id, std::vector<plans::Target> targets) {
        plans::ImageSource source;
        source.platform = plans::ImagePlatform::Collector;
        source.collector_id = collector_id;
        source.machines = {"vda"};
        plans::JobSpec spec;
        spec.name = "Database server";
        spec.source = source;
        spec.targets = std::move(targets);
        return service->with_store(
            [&](plans::SyncStore& store) { return plans::store_save_job(store, std::nullopt, spec, 1000); });
    }
    plans::Target local_target(const std::string& name) {
        fs::create_directories(work / name);
        plans::Target target;
        target.id = name;
        target.destination = plans::LocalFolder{(work / name).string()};
        return target;
    }
    // The plan's runs, each waited for to its end.
    std::vector<plans::RunRecord> run_plan(const std::string& plan_id) {
        auto ids = rt::block_on(start_plan_run(app, plan_id, std::nullopt, plans::RunTrigger::Manual));
        std::vector<plans::RunRecord> records;
        for (const auto& id : ids) {
            EXPECT_TRUE(test::eventually([&] { return test::run_finished(*service, *runs, id); })) << id;
            if (auto r = test::stored_record(*service, id)) records.push_back(*r);
        }
        return records;
    }

    static test::CollectorPeer* peer;
    test::TempDir work;
    std::shared_ptr<plans::SyncService> service = std::make_shared<plans::SyncService>(dir.path(), std::nullopt, true);
    std::shared_ptr<BackupRuns> runs = std::make_shared<BackupRuns>(service);
};
test::CollectorPeer* CollectorRunsTest::peer = nullptr;

TEST_F(CollectorRunsTest, ACollectorPlanRunsToALocalFolderAndABucket) {
    auto disk = write_disk();
    auto link = pair();
    make_bucket("images");

    plans::Target bucket;
    bucket.id = "bucket";
    bucket.destination = plans::AmbrelPlace{"moto", "images", "servers"};
    auto plan = save_plan(link.id, {local_target("images"), bucket});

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
    std::vector<fs::path> sets;
    for (const auto& stamp : fs::directory_iterator(work / "images" / "db1.example")) sets.push_back(stamp.path());
    ASSERT_EQ(sets.size(), 1u);
    const std::string stamp = sets[0].filename().string();
    auto listing = boto("list_objects_v2", {{"Bucket", "images"}});
    std::vector<std::string> keys;
    for (const auto& object : listing.value("Contents", Json::array())) keys.push_back(object["Key"]);
    std::sort(keys.begin(), keys.end());
    const std::string prefix = "servers/db1.example/" + stamp + "/";
    EXPECT_EQ(keys, (std::vector<std::string>{prefix + "SHA256SUMS", prefix + "machine.json", prefix + "vda.qcow2"}));
    auto fetched = work / "fetched";
    fs::create_directories(fetched);
    for (const char* name : {"SHA256SUMS", "machine.json", "vda.qcow2"})
        boto("download_file", {{"Bucket", "images"}, {"Key", prefix + name}, {"Filename", (fetched / name).string()}});

    for (const auto& copy : {sets[0], fetched}) {
        auto [checked, list] = run_shell("cd " + quoted(copy) + " && sha256sum -c SHA256SUMS");
        EXPECT_EQ(checked, 0) << list;
        auto [same, out] =
            run_shell("qemu-img compare -f raw -F qcow2 " + quoted(disk) + " " + quoted(copy / "vda.qcow2"));
        EXPECT_EQ(same, 0) << out;
    }
    for (const char* target : {"images", "bucket"}) EXPECT_FALSE(fs::exists(dir / "staging" / plan.id / target));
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
