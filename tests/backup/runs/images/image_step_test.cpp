// The image step end to end: machines and volumes of the loopback sshd with fake virsh and LVM
// tools, packed there or here, copied with the real rclone to a local folder, an SFTP server and a
// moto_server bucket, then read back with rclone, sha256sum and qemu-img.
#include "backup/runs/steps/image_step.hpp"

#include "avcall_runner.hpp"
#include "backup/engines/engine_process.hpp"
#include "backup/engines/markers.hpp"
#include "backup/plans/operations.hpp"
#include "backup/plans/service.hpp"
#include "backup/runs/engine/run_state.hpp"
#include "backup/runs/runs_fixture.hpp"
#include "backup/runs/steps/place_remote.hpp"
#include "backup/sources/images/server_images.hpp"
#include "backup/sources/images/shell_run.hpp"
#include "base/sha256.hpp"
#include "eventually.hpp"
#include "moto_profiles_fixture.hpp"
#include "sftp_peer.hpp"
#include "ssh_images_peer.hpp"
#include "temp_dir.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

namespace av::runs {
namespace {

namespace fs = std::filesystem;
using plans::RunStatus;
using sources::test_shell::run_shell;
using test::SshImagesPeer;

constexpr std::int64_t kStart = 1'797'086'400;  // 2026-12-12T14:40:00Z

enum class Peer { Local, Sftp, Moto };

// A process's command line, empty once it has ended (it can end between the open and the read).
std::string command_line_of(const fs::path& process) {
    try {
        std::ifstream in(process / "cmdline");
        return std::string(std::istreambuf_iterator<char>(in), {});
    } catch (const std::ios_base::failure&) {
        return {};
    }
}

std::string peer_name(const ::testing::TestParamInfo<Peer>& info) {
    switch (info.param) {
    case Peer::Local: return "local";
    case Peer::Sftp: return "sftp";
    case Peer::Moto: return "moto";
    }
    return "other";
}

void write_disk(const fs::path& path, std::uint64_t size) {
    fs::create_directories(path.parent_path());
    std::mt19937_64 gen(11);
    std::string data(size, '\0');
    for (std::size_t k = 0; k < size / 3; ++k) data[k] = static_cast<char>(gen());
    for (std::size_t k = size / 3; k < 2 * size / 3; ++k) data[k] = "a disk of the server "[k % 21];
    std::ofstream(path, std::ios::binary) << data;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// A whole image set of an earlier run: an image and the checksum list that names it.
void write_set(const fs::path& folder) {
    write_disk(folder / "vda.qcow2", 10);
    auto [status, out] = run_shell("cd " + quoted(folder) + " && sha256sum -- vda.qcow2 > SHA256SUMS");
    ASSERT_EQ(status, 0) << out;
}

// The history of plan `plan`'s destination "main" holds the runs that made the sets `stamps`, as an
// earlier version left them (its state notes no kept runs).
void record_earlier_runs(plans::SyncService& service, const std::string& plan, std::vector<std::string> stamps) {
    service.with_store([&](plans::SyncStore& store) {
        for (const auto& stamp : stamps) {
            auto record = plans::new_run_record("run-" + stamp, plan, "Servers", plans::RunTrigger::Schedule,
                                                *backup::run_stamp_time(stamp), RunStatus::Completed, "");
            record.target_id = "main";
            plans::store_put_run_record(store, std::move(record));
        }
    });
}

class ImageStepTest : public test::MotoProfilesTest {
protected:
    ImageStepTest() {
        ::setenv("AMBREL_RCLONE", (test::binary_dir() / "ambrel-rclone").c_str(), 1);
        add_profile("moto");
    }

    void SetUp() override {
        fs::remove(peer.state() / "calls.log");
        for (const char* flag : {"no-agent", "commit-fail", "lvremove-fail", "release"})
            fs::remove(peer.state() / flag);
        fs::remove(peer.bin() / "qemu-img");
        fs::create_directories(disks.path());
        plans::Connection server{
            "images", "Image server",
            plans::SftpKind{peer.host(), peer.port(), peer.user(), peer.key_file().string(), peer.known_hosts()}, 0, 0};
        save_connection(server);
        source.platform = plans::ImagePlatform::Kvm;
        source.connection_id = "images";
        source.machines = {"web"};
        source.temp_dir = disks.path().string() + "/";
        source.snapshot_size = " 1G ";
    }
    void TearDown() override {
        std::ofstream(peer.state() / "release");
        fs::remove_all("/dev/" + group);
        fs::remove_all(peer.state() / "lvm" / group);
    }

    void save_connection(const plans::Connection& connection) {
        service->with_store([&](plans::SyncStore& s) { plans::store_save_connection(s, connection); });
    }
    void with_qemu_img() { fs::create_symlink("/usr/bin/qemu-img", peer.bin() / "qemu-img"); }
    std::string calls() { return read_text(peer.state() / "calls.log"); }
    // The machine "web" with one file disk, running.
    fs::path web_machine() {
        auto disk = disks / "web.raw";
        write_disk(disk, 3 << 20);
        std::ofstream(peer.state() / "vms") << "web running\n";
        std::ofstream(peer.state() / "disks-web") << " file disk vda " << disk.string() << "\n";
        return disk;
    }
    fs::path volume() {
        auto disk = peer.state() / "lvm" / group / "root";
        write_disk(disk, 2 << 20);
        return disk;
    }

    plans::Place place(Peer kind, const std::string& name) {
        switch (kind) {
        case Peer::Local: return plans::LocalFolder{(work / name).string()};
        case Peer::Moto: make_bucket("images"); return plans::AmbrelPlace{"moto", "images", name};
        case Peer::Sftp: break;
        }
        auto connection = test::SftpPeer::shared().connection();
        connection.id = "sftp-1";
        save_connection(connection);
        return plans::ConnectionFolder{"sftp-1", (test::SftpPeer::shared().root() / name).string()};
    }

    RunContext run_context(const plans::Place& destination, std::uint32_t keep, std::int64_t started_at = kStart) {
        RunContext ctx;
        ctx.app = &app;
        ctx.runs = runs;
        plans::Target target;
        target.id = "main";
        target.destination = destination;
        target.keep = keep;
        plans::JobSpec spec;
        spec.name = "Servers";
        spec.source = source;
        spec.targets = {target};
        // The plan as the store keeps it, with the state of its destination.
        ctx.plan = test::store_plan_as(*service, "plan-1", std::move(spec));
        ctx.destination = target;
        ctx.run_id = "3f2a9c1e-7b4d-4e2a-9c1b-" + std::to_string(++run_count);
        ctx.cancel = std::make_shared<backup::CancelSource>();
        ctx.started_at = started_at;
        return ctx;
    }
    plans::RunRecord run(const RunContext& ctx) { return rt::block_on(run_image_step(ctx, source)); }

    // The destination's folder `below` brought here, to be read with the independent tools.
    fs::path fetch(const plans::Place& destination, const std::string& below) {
        auto engine = backup::locate_rclone(dir.path());
        auto remote = rt::block_on(place_remote("dst", app, *service, engine, destination, false));
        auto local = work / ("fetched-" + std::to_string(++fetch_count));
        std::vector<std::string> args{"copy", "--", backup::format_location_message(remote.path, below),
                                      local.string()};
        auto context = rclone_context_for(*service, engine, std::move(remote), std::nullopt);
        auto out = rt::block_on(backup::run_rclone_for(context, std::move(args), std::chrono::seconds(120)));
        EXPECT_TRUE(out.success) << backup::describe_engine_failure(out, "Fetching");
        return local;
    }
    // Every file below the destination, as "folder/…/name".
    std::vector<std::string> destination_files(const plans::Place& destination) {
        auto engine = backup::locate_rclone(dir.path());
        auto remote = rt::block_on(place_remote("dst", app, *service, engine, destination, false));
        std::string path = remote.path;
        auto context = rclone_context_for(*service, engine, std::move(remote), std::nullopt);
        std::vector<std::string> args{"lsf", "-R", "--files-only", "--", path};
        auto out = rt::block_on(backup::run_rclone_for(context, std::move(args), std::chrono::seconds(120)));
        std::vector<std::string> files;
        std::string_view rest = out.stdout_bytes;
        while (!rest.empty()) {
            auto nl = rest.find('\n');
            if (nl > 0) files.emplace_back(rest.substr(0, nl));
            rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        }
        std::sort(files.begin(), files.end());
        return files;
    }
    std::vector<std::string> phases() {
        std::vector<std::string> out;
        for (const auto& [event, payload] : shell->snapshot())
            if (event == "sync-progress" && (out.empty() || out.back() != payload["phase"].get<std::string>()))
                out.push_back(payload["phase"].get<std::string>());
        return out;
    }
    std::string work_folder() const { return disks.path().string() + "/ambrel-data-3f2a9c1e7b4d"; }

    SshImagesPeer& peer = SshImagesPeer::shared();
    test::TempDir disks;
    test::TempDir work;
    std::shared_ptr<plans::SyncService> service = std::make_shared<plans::SyncService>(dir.path(), std::nullopt, true);
    std::shared_ptr<BackupRuns> runs = std::make_shared<BackupRuns>(service);
    plans::ImageSource source;
    std::string group = "avs" + std::to_string(::getpid());
    int run_count = 0;
    int fetch_count = 0;
};

class ImageStepPeersTest : public ImageStepTest, public ::testing::WithParamInterface<Peer> {};

// A running machine without a guest agent: "<vm>/<stamp>/{vda.qcow2, domain.xml, SHA256SUMS}" at
// each kind of destination, checked there, with the note that file systems were not frozen.
TEST_P(ImageStepPeersTest, MachineImageSetReachesTheDestinationVerified) {
    auto disk = web_machine();
    std::ofstream(peer.state() / "no-agent");
    with_qemu_img();
    auto destination = place(GetParam(), "set-" + std::to_string(::getpid()));

    auto record = run(run_context(destination, 3));
    ASSERT_EQ(record.status, RunStatus::Completed) << record.message;
    EXPECT_TRUE(record.message.starts_with("Packed and copied 1 image set(s) (")) << record.message;
    EXPECT_NE(
        record.message.find(
            "). Verified. web: file systems were not frozen (no qemu-guest-agent); the image is crash-consistent."),
        std::string::npos)
        << record.message;
    EXPECT_EQ(record.copied_files, 3u);
    EXPECT_GT(record.copied_bytes, 0u);

    const std::string stamp = "web/2026-12-12T144000Z/";
    EXPECT_EQ(destination_files(destination),
              (std::vector<std::string>{stamp + "SHA256SUMS", stamp + "domain.xml", stamp + "vda.qcow2"}));
    auto copy = fetch(destination, stamp);
    auto [checked, list] = run_shell("cd " + quoted(copy) + " && sha256sum -c SHA256SUMS");
    EXPECT_EQ(checked, 0) << list;
    auto [same, out] = run_shell("qemu-img compare -f raw " + quoted(disk) + " " + quoted(copy / "vda.qcow2"));
    EXPECT_EQ(same, 0) << out;

    EXPECT_FALSE(fs::exists(work_folder()));
    EXPECT_FALSE(fs::exists(dir / "staging" / "plan-1" / "main"));
    auto seen = phases();
    for (const char* phase : {"Connecting", "Snapshot of web", "Packing web vda", "Merging the snapshot of web",
                              "Copying web", "Verifying"})
        EXPECT_NE(std::find(seen.begin(), seen.end(), phase), seen.end()) << phase;
}

INSTANTIATE_TEST_SUITE_P(Destinations, ImageStepPeersTest, ::testing::Values(Peer::Local, Peer::Sftp, Peer::Moto),
                         peer_name);

TEST(ImageRunsBeyondKeepTest, OnlyRunStampsCountOldestGoFirst) {
    const std::string listing =
        "2025-03-02T021500Z/\nmanual/\n2025-03-01T021500/\n2025-03-01T021500Z/\n2025-13-01T021500Z/\n"
        "2025-03-03T021500Z\r\n";
    EXPECT_EQ(image_runs_beyond_keep(listing, 1),
              (std::vector<std::string>{"2025-03-01T021500Z", "2025-03-02T021500Z"}));
    EXPECT_TRUE(image_runs_beyond_keep(listing, 3).empty());
    EXPECT_TRUE(image_runs_beyond_keep("", 1).empty());
}

// Older verified sets beyond `keep` go once this run's set is checked; a run that fails, in the
// image or in the copy, removes nothing and leaves no unverified set behind.
TEST_F(ImageStepTest, PruningFollowsOnlyAVerifiedCopy) {
    web_machine();
    with_qemu_img();
    auto destination = place(Peer::Local, "keep");
    auto machine = work / "keep" / "web";
    for (const char* name : {"2026-12-01T000000Z", "2026-12-02T000000Z", "manual", "2026-12-03T000000"})
        write_set(machine / name);
    record_earlier_runs(*service, "plan-1", {"2026-12-01T000000Z", "2026-12-02T000000Z"});

    // The image fails: nothing goes.
    std::ofstream(peer.state() / "commit-fail");
    auto failed = run(run_context(destination, 1));
    EXPECT_EQ(failed.status, RunStatus::Failed);
    EXPECT_TRUE(
        failed.message.starts_with("web: IMPORTANT: virtual machine web still writes to its snapshot files: vda ("))
        << failed.message;
    EXPECT_NE(failed.message.find("Merge them on the host with virsh blockcommit web <disk> --active --pivot."),
              std::string::npos);
    fs::remove(peer.state() / "commit-fail");

    // The copy fails (the folder it copies into is taken by a file): nothing goes.
    write_disk(machine / "2026-12-12T144000Z.unfinished", 10);
    failed = run(run_context(destination, 1));
    EXPECT_EQ(failed.status, RunStatus::Failed);
    EXPECT_TRUE(failed.message.starts_with("web: Copying failed")) << failed.message;
    EXPECT_TRUE(fs::exists(machine / "2026-12-01T000000Z"));
    fs::remove(machine / "2026-12-12T144000Z.unfinished");

    auto record = run(run_context(destination, 2));
    ASSERT_EQ(record.status, RunStatus::Completed) << record.message;
    EXPECT_NE(record.message.find(" Removed 1 older run(s), keeping the newest 2 of each machine."), std::string::npos)
        << record.message;
    EXPECT_EQ(record.deleted_files, 1u);
    EXPECT_FALSE(fs::exists(machine / "2026-12-01T000000Z"));
    for (const char* kept : {"2026-12-02T000000Z", "manual", "2026-12-03T000000", "2026-12-12T144000Z"})
        EXPECT_TRUE(fs::exists(machine / kept)) << kept;
}

// A cancel while a disk is packed: the merge still runs, the server's work folder goes, and the
// run ends cancelled with nothing of this run at the destination.
TEST_F(ImageStepTest, CancelDuringPackingStillMergesAndCleansUp) {
    web_machine();
    std::ofstream(peer.bin() / "qemu-img")
        << "#!/bin/sh\necho \"qemu-img $*\" >> '" << (peer.state() / "calls.log").string() << "'\n"
        << "n=0; while [ ! -f '" << (peer.state() / "release").string()
        << "' ] && [ $n -lt 1200 ]; do sleep 0.05; n=$((n+1)); done\nexit 1\n";
    fs::permissions(peer.bin() / "qemu-img", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    auto destination = place(Peer::Local, "cancel");
    auto ctx = run_context(destination, 3);

    std::optional<plans::RunRecord> record;
    std::thread runner([&] { record = run(ctx); });
    EXPECT_TRUE(test::eventually([&] {
        auto seen = phases();
        return std::find(seen.begin(), seen.end(), "Packing web vda") != seen.end() &&
               calls().find("qemu-img convert") != std::string::npos;
    }));
    ctx.cancel->set(true);
    runner.join();

    ASSERT_TRUE(record);
    EXPECT_EQ(record->status, RunStatus::Cancelled);
    EXPECT_EQ(record->message, "Cancelled. Images already copied are kept.");
    std::string log = calls();
    EXPECT_NE(log.find("blockcommit web vda --active --pivot --wait", log.find("qemu-img convert")), std::string::npos)
        << log;
    EXPECT_FALSE(fs::exists(work_folder()));
    EXPECT_FALSE(fs::exists(work / "cancel" / "web"));
}

// Volumes: packed on the server with its qemu-img, else streamed through dd into this computer's
// writer (and said so); a snapshot that cannot be removed is named with the command that removes it.
TEST_F(ImageStepTest, VolumesPackedThereOrHere) {
    auto disk = volume();
    source.platform = plans::ImagePlatform::Lvm;
    source.machines = {group + "/root"};
    auto destination = place(Peer::Local, "volumes");
    const std::string safe = group + "-root";

    with_qemu_img();
    auto record = run(run_context(destination, 5, kStart));
    ASSERT_EQ(record.status, RunStatus::Completed) << record.message;
    EXPECT_EQ(record.message.find("packed on this computer"), std::string::npos) << record.message;
    EXPECT_NE(calls().find("lvcreate --snapshot --size 1G --name root-ambrel3f2a9c1e " + group + "/root"),
              std::string::npos)
        << calls();
    auto set = work / "volumes" / safe / "2026-12-12T144000Z";
    auto [same, out] = run_shell("qemu-img compare -f raw " + quoted(disk) + " " + quoted(set / (safe + ".qcow2")));
    EXPECT_EQ(same, 0) << out;

    fs::remove(peer.bin() / "qemu-img");
    record = run(run_context(destination, 5, kStart + 60));
    ASSERT_EQ(record.status, RunStatus::Completed) << record.message;
    EXPECT_NE(record.message.find(group + "/root was packed on this computer (no qemu-img on the server)."),
              std::string::npos)
        << record.message;
    set = work / "volumes" / safe / "2026-12-12T144100Z";
    std::tie(same, out) = run_shell("qemu-img compare -f raw " + quoted(disk) + " " + quoted(set / (safe + ".qcow2")));
    EXPECT_EQ(same, 0) << out;
    std::tie(same, out) = run_shell("cd " + quoted(set) + " && sha256sum -c SHA256SUMS");
    EXPECT_EQ(same, 0) << out;
    EXPECT_FALSE(fs::exists(dir / "staging" / "plan-1" / "main"));
    EXPECT_FALSE(fs::exists("/dev/" + group + "/root-ambrel3f2a9c1e"));

    // The work folder cannot be made (its parent is a file) and the snapshot stays: both are said.
    std::ofstream(disks / "not-a-folder") << "x";
    source.temp_dir = (disks / "not-a-folder").string();
    with_qemu_img();
    std::ofstream(peer.state() / "lvremove-fail");
    record = run(run_context(destination, 5, kStart + 120));
    EXPECT_EQ(record.status, RunStatus::Failed);
    const std::string snapshot = group + "/root-ambrel3f2a9c1e";
    EXPECT_TRUE(record.message.starts_with(group + "/root: Creating " + (disks / "not-a-folder").string() +
                                           "/ambrel-data-3f2a9c1e7b4d/" + safe + " failed: "))
        << record.message;
    EXPECT_NE(record.message.find(" Choose a temporary folder the SSH user can write to. Also: Removing the snapshot "
                                  "of " +
                                  group + "/root failed: Logical volume " + snapshot +
                                  " is used by another device. Remove " + snapshot + " on the server with lvremove."),
              std::string::npos)
        << record.message;
}

// Connecting fails as a whole run: an unknown connection, an OpenStack plan without its secret.
TEST_F(ImageStepTest, ConnectionFailuresEndTheRun) {
    auto destination = place(Peer::Local, "nothing");
    source.connection_id = "gone";
    auto record = run(run_context(destination, 1));
    EXPECT_EQ(record.status, RunStatus::Failed);
    EXPECT_EQ(record.message, "Connection not found. It may have been deleted.");
    source.platform = plans::ImagePlatform::Openstack;
    record = run(run_context(destination, 1));
    EXPECT_EQ(record.message, "The application credential secret is missing. Edit the plan and enter it.");
    EXPECT_EQ(phases(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(dir / "staging" / "plan-1" / "main"));
}

// Two machines whose names give the same folder ("web 1" and "web_1") keep sets of their own at
// the destination, each with its own checksums; when one's copy fails, its clean-up leaves the
// other's verified set alone.
TEST_F(ImageStepTest, MachinesWhoseNamesMeetKeepSetsOfTheirOwn) {
    const fs::path first = disks / "first.raw", second = disks / "second.raw";
    write_disk(first, 1 << 20);
    write_disk(second, 2 << 20);
    std::ofstream(peer.state() / "vms") << "web_1 running\nweb 1 shut off\n";
    std::ofstream(peer.state() / "disks-web_1") << " file disk vda " << first.string() << "\n";
    std::ofstream(peer.state() / "disks-web 1") << " file disk vda " << second.string() << "\n";
    with_qemu_img();
    source.machines = {"web_1", "web 1", "web_1"};
    auto destination = place(Peer::Local, "meet");
    const std::string other = "web_1-" + sha256_hex("web 1").substr(0, 8);

    auto record = run(run_context(destination, 3));
    ASSERT_EQ(record.status, RunStatus::Completed) << record.message;
    EXPECT_TRUE(record.message.starts_with("Packed and copied 2 image set(s)")) << record.message;
    for (const auto& [folder, disk] : {std::pair{std::string("web_1"), first}, std::pair{other, second}}) {
        auto set = work / "meet" / folder / "2026-12-12T144000Z";
        auto [same, out] = run_shell("qemu-img compare -f raw " + quoted(disk) + " " + quoted(set / "vda.qcow2"));
        EXPECT_EQ(same, 0) << folder << out;
        EXPECT_EQ(read_text(set / "SHA256SUMS").find("SHA256SUMS"), std::string::npos) << folder;
        std::tie(same, out) = run_shell("cd " + quoted(set) + " && sha256sum -c SHA256SUMS");
        EXPECT_EQ(same, 0) << folder << out;
    }

    // The second machine's copy cannot be made: the first one's new set stays.
    write_disk(work / "meet" / other / "2026-12-12T144100Z.unfinished", 10);
    record = run(run_context(destination, 3, kStart + 60));
    EXPECT_EQ(record.status, RunStatus::Warning) << record.message;
    EXPECT_NE(record.message.find("Not backed up: web 1: Copying failed"), std::string::npos) << record.message;
    EXPECT_TRUE(fs::exists(work / "meet" / "web_1" / "2026-12-12T144100Z" / "vda.qcow2"));
}

// Machines whose names look alike each keep a folder of their own, also when one of them is
// added later: its look-alike keeps its folder and its sets, and nothing of one is pruned by the other.
TEST_F(ImageStepTest, AMachinesFolderNeverMovesNorMeetsAnother) {
    const fs::path spaced = disks / "spaced.raw", under = disks / "under.raw", suffixed = disks / "suffixed.raw";
    write_disk(spaced, 1 << 20);
    write_disk(under, 2 << 20);
    write_disk(suffixed, 3 << 20);
    std::ofstream(peer.state() / "vms") << "web 1 shut off\nweb_1 shut off\nweb_1-5bcf3c83 shut off\n";
    std::ofstream(peer.state() / "disks-web 1") << " file disk vda " << spaced.string() << "\n";
    std::ofstream(peer.state() / "disks-web_1") << " file disk vda " << under.string() << "\n";
    std::ofstream(peer.state() / "disks-web_1-5bcf3c83") << " file disk vda " << suffixed.string() << "\n";
    with_qemu_img();
    auto destination = place(Peer::Local, "alike");
    auto same_disk = [&](const fs::path& disk, const std::string& set) {
        auto [same, out] =
            run_shell("qemu-img compare -f raw " + quoted(disk) + " " + quoted(work / "alike" / set / "vda.qcow2"));
        EXPECT_EQ(same, 0) << set << out;
    };

    source.machines = {"web 1"};
    for (auto at : {kStart, kStart + 60}) {
        auto record = run(run_context(destination, 2, at));
        ASSERT_EQ(record.status, RunStatus::Completed) << record.message;
    }
    source.machines = {"web_1", "web 1", "web_1-5bcf3c83"};
    auto record = run(run_context(destination, 2, kStart + 120));
    ASSERT_EQ(record.status, RunStatus::Completed) << record.message;
    EXPECT_TRUE(record.message.starts_with("Packed and copied 3 image set(s)")) << record.message;
    EXPECT_NE(record.message.find("Removed 1 older run(s)"), std::string::npos) << record.message;
    std::vector<std::string> folders;
    for (const auto& entry : fs::directory_iterator(work / "alike")) folders.push_back(entry.path().filename());
    std::sort(folders.begin(), folders.end());
    EXPECT_EQ(folders, (std::vector<std::string>{"web_1", "web_1-5bcf3c83", "web_1-c703c3ba"}));
    same_disk(spaced, "web_1/2026-12-12T144100Z");
    same_disk(spaced, "web_1/2026-12-12T144200Z");
    same_disk(under, "web_1-c703c3ba/2026-12-12T144200Z");
    same_disk(suffixed, "web_1-5bcf3c83/2026-12-12T144200Z");
    EXPECT_FALSE(fs::exists(work / "alike" / "web_1" / "2026-12-12T144000Z"));
}

// The program ended while a verified set moved out of its copy folder in object storage (a move
// there is a copy and a delete per file): the set is finished from its copy folder and counts. A
// set that is not whole (a copy folder removed before its move ended) never counts and goes.
TEST_F(ImageStepTest, AHalfMovedSetIsFinishedAndOnlyWholeSetsCount) {
    web_machine();
    with_qemu_img();
    auto destination = place(Peer::Moto, "moved-" + std::to_string(::getpid()));
    const fs::path seeds = work / "seeds" / "web";
    for (const char* good : {"2026-12-01T000000Z", "2026-12-02T000000Z", "2026-12-03T000000Z"}) write_set(seeds / good);
    fs::create_directories(seeds / "2026-12-03T000000Z.unfinished");
    fs::rename(seeds / "2026-12-03T000000Z" / "vda.qcow2", seeds / "2026-12-03T000000Z.unfinished" / "vda.qcow2");
    fs::create_directories(seeds / "2026-12-04T000000Z");
    fs::copy_file(seeds / "2026-12-03T000000Z" / "SHA256SUMS", seeds / "2026-12-04T000000Z" / "SHA256SUMS");
    record_earlier_runs(*service, "plan-1",
                        {"2026-12-01T000000Z", "2026-12-02T000000Z", "2026-12-03T000000Z", "2026-12-04T000000Z"});
    {
        auto engine = backup::locate_rclone(dir.path());
        auto remote = rt::block_on(place_remote("dst", app, *service, engine, destination, true));
        std::vector<std::string> args{"copy", "--", (work / "seeds").string(), remote.path};
        auto context = rclone_context_for(*service, engine, std::move(remote), std::nullopt);
        auto out = rt::block_on(backup::run_rclone_for(context, std::move(args), std::chrono::seconds(120)));
        ASSERT_TRUE(out.success) << backup::describe_engine_failure(out, "Seeding");
    }

    auto record = run(run_context(destination, 2));
    ASSERT_EQ(record.status, RunStatus::Completed) << record.message;
    EXPECT_NE(record.message.find(" Removed 1 unfinished image set(s) that ended runs left. Removed 2 older run(s), "
                                  "keeping the newest 2 of each machine."),
              std::string::npos)
        << record.message;
    EXPECT_EQ(destination_files(destination),
              (std::vector<std::string>{"web/2026-12-03T000000Z/SHA256SUMS", "web/2026-12-03T000000Z/vda.qcow2",
                                        "web/2026-12-12T144000Z/SHA256SUMS", "web/2026-12-12T144000Z/domain.xml",
                                        "web/2026-12-12T144000Z/vda.qcow2"}));
    auto finished = fetch(destination, "web/2026-12-03T000000Z");
    auto [checked, list] = run_shell("cd " + quoted(finished) + " && sha256sum -c SHA256SUMS");
    EXPECT_EQ(checked, 0) << list;
}

// Another plan's sets reach the machine folder by a way no check sees (a link on the server, a
// second connection): the run counts and removes only sets of its destination's own runs, here
// those of an older version's state found in the history, and leaves another run's copy folder.
TEST_F(ImageStepTest, SetsOfOtherRunsInTheFolderAreNeitherCountedNorRemoved) {
    web_machine();
    with_qemu_img();
    auto destination = place(Peer::Local, "shared");
    const auto machine = work / "shared" / "web";
    const std::vector<std::string> own = {"2026-12-01T000000Z", "2026-12-02T000000Z", "2026-12-03T000000Z"};
    for (const auto& stamp : own) write_set(machine / stamp);
    for (const char* stamp : {"2026-12-02T120000Z", "2026-12-20T000000Z"}) write_set(machine / stamp);
    write_disk(machine / "2026-12-11T000000Z.unfinished" / "vda.qcow2", 10);
    record_earlier_runs(*service, "plan-1", own);
    record_earlier_runs(*service, "plan-2", {"2026-12-02T120000Z"});

    auto record = run(run_context(destination, 2));
    ASSERT_EQ(record.status, RunStatus::Completed) << record.message;
    EXPECT_NE(record.message.find(" Removed 2 older run(s), keeping the newest 2 of each machine."), std::string::npos)
        << record.message;
    EXPECT_EQ(record.message.find("unfinished"), std::string::npos) << record.message;
    std::vector<std::string> sets;
    for (const auto& entry : fs::directory_iterator(machine)) sets.push_back(entry.path().filename());
    std::sort(sets.begin(), sets.end());
    EXPECT_EQ(sets,
              (std::vector<std::string>{"2026-12-02T120000Z", "2026-12-03T000000Z", "2026-12-11T000000Z.unfinished",
                                        "2026-12-12T144000Z", "2026-12-20T000000Z"}));
    const auto data = test::stored_data(*service);
    const auto* state = plans::find_target_state(data, "plan-1", "main");
    ASSERT_TRUE(state && state->kept_runs);
    EXPECT_EQ(*state->kept_runs, (std::vector<std::int64_t>{*backup::run_stamp_time("2026-12-03T000000Z"), kStart}));
}

// The program ended (killed) while a set was copied: what it left is no set. The next verified
// run removes it, and only verified sets count toward `keep`, so no good set is lost to it.
TEST_F(ImageStepTest, ASetLeftByAnEndedRunNeverPrunesAGoodOne) {
    write_disk(disks / "web.raw", 384 << 10);
    std::ofstream(peer.state() / "vms") << "web running\n";
    std::ofstream(peer.state() / "disks-web") << " file disk vda " << (disks / "web.raw").string() << "\n";
    with_qemu_img();
    const fs::path machine = work / "ended" / "web";
    for (const char* good : {"2020-01-01T000000Z", "2020-01-02T000000Z"}) write_set(machine / good);

    test::TempDir storage;
    auto save_plan = [&](std::uint32_t bandwidth_kib, const std::optional<std::string>& id) {
        plans::SyncService owner(storage.path(), std::nullopt, true);
        return owner.with_store([&](plans::SyncStore& store) {
            plans::store_save_connection(
                store, plans::Connection{"images", "Image server",
                                         plans::SftpKind{peer.host(), peer.port(), peer.user(),
                                                         peer.key_file().string(), peer.known_hosts()},
                                         0, 0});
            plans::JobSpec spec;
            spec.name = "Servers";
            spec.source = source;
            plans::Target target;
            target.id = "main";
            target.destination = plans::LocalFolder{(work / "ended").string()};
            target.keep = 2;
            target.bandwidth_kib = bandwidth_kib;
            spec.targets = {target};
            return plans::store_save_job(store, id, spec, 1000).id;
        });
    };
    const std::string plan = save_plan(16, std::nullopt);
    {
        plans::SyncService owner(storage.path(), std::nullopt, true);
        record_earlier_runs(owner, plan, {"2020-01-01T000000Z", "2020-01-02T000000Z"});
    }

    // Killed once the copy has begun to arrive; its engine process goes with it.
    backup::CancelSource kill;
    std::jthread killer([&] {
        test::eventually([&] {
            std::error_code ec;
            for (fs::recursive_directory_iterator it(machine, ec), end; !ec && it != end; it.increment(ec))
                if (it->is_regular_file() && it->path().string().find("2020-01-0") == std::string::npos) return true;
            return false;
        });
        kill.set(true);
    });
    auto command = test::avcall_command(storage.path(), {"--wait-idle"}, {{"sync_run_job", Json{{"id", plan}}}});
    EXPECT_FALSE(rt::block_on(backup::run_engine_child(std::move(command), kill.signal(), "avcall")));
    killer.join();
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string cmdline = command_line_of(entry.path());
        int pid = std::atoi(entry.path().filename().c_str());
        if (pid > 0 && cmdline.find("ambrel-rclone") != std::string::npos &&
            cmdline.find((work / "ended").string()) != std::string::npos)
            ::kill(pid, SIGKILL);
    }

    save_plan(0, plan);
    auto ended = test::run_avcall(storage.path(), {{"sync_run_job", Json{{"id", plan}}}}, {}, {"--wait-idle"});
    ASSERT_TRUE(ended.answers.size() == 1 && ended.answers[0].contains("ok")) << ended.log;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(machine)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
    EXPECT_EQ(names[0], "2020-01-02T000000Z");
    EXPECT_TRUE(backup::run_stamp_time(names[1]).has_value()) << names[1];
    auto [checked, list] = run_shell("cd " + quoted(machine / names[1]) + " && sha256sum -c SHA256SUMS");
    EXPECT_EQ(checked, 0) << list;
    // The killed run's record says what it may have left on the server: the snapshot was merged
    // before the copy began, so only its work folder.
    auto stored = json::parse_strict(read_text(storage / "sync.json"));
    std::string ended_message;
    std::string tag;
    for (const auto& r : stored["history"])
        if (r["status"] == "failed") {
            ended_message = r["message"];
            for (char c : r["id"].get<std::string>())
                if (std::isalnum(static_cast<unsigned char>(c))) tag += c;
        }
    ASSERT_GE(tag.size(), 12u) << stored.dump();
    EXPECT_EQ(ended_message, "Ambervault ended during this run. Its work folder " + disks.path().string() +
                                 "/ambrel-data-" + tag.substr(0, 12) +
                                 " may be left on the server; the next backup removes it.");
    // The killed run's work folder on the server went with the next run.
    for (const auto& entry : fs::directory_iterator(disks.path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with("ambrel-data-")) << entry.path();
}

}  // namespace
}  // namespace av::runs
