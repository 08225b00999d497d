// KVM machines and LVM volumes over SSH against the loopback sshd with fake virsh and LVM tools:
// the commands' texts and parsers, then each sequence end to end, read back with qemu-img.
#include "backup/sources/images/server_images.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <random>
#include <system_error>

#include "base/error.hpp"
#include "base/sha256.hpp"
#include "eventually.hpp"
#include "shell_run.hpp"
#include "ssh_images_peer.hpp"
#include "temp_dir.hpp"

namespace av::sources {
namespace {

using namespace std::chrono_literals;
using test::SshImagesPeer;
namespace fs = std::filesystem;

// Checks the text helpers on fixed input, then runs whole backups of machines and volumes over a
// real SSH session to a shared peer. Files in the peer's state folder script its fake tools: vms
// lists the machines, disks-<name> a machine's disks, lvm/<group> the volumes, and flag files such
// as commit-fail make a tool fail. The tests then look at the images, the notes for the user, the
// log of tool calls and what is left on the server. The server is this computer, so a path in a
// test names the same file on both sides, except that /dev may differ.
template <typename T>
T run(rt::awaitable<T> task) {
    return rt::block_on(std::move(task));
}

// Fills the first third with random bytes, the second with a repeated 15-byte text and leaves the
// last as zeros, so an image of it has plain, compressed and empty parts. For 1 MiB the borders
// are at 349525 and 699050. The seed is fixed, so two disks of one size hold the same bytes.
void write_disk(const fs::path& path, std::uint64_t size) {
    std::mt19937_64 gen(7);
    std::string data(size, '\0');
    for (std::size_t k = 0; k < size / 3; ++k) data[k] = static_cast<char>(gen());
    for (std::size_t k = size / 3; k < 2 * size / 3; ++k) data[k] = "text of a disk "[k % 15];
    std::ofstream(path, std::ios::binary) << data;
}

// A file that does not exist reads as an empty string, so a log that no tool has written to yet
// simply contains nothing.
std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ServerImageTextTest, CommandPiecesAndParsers) {
    // Commas separate the fields of a diskspec, so one inside a path is written twice. Each spec
    // is quoted as one shell word.
    EXPECT_EQ(build_diskspec_args({{"vda", "/img/a,b.ambrel-x"}, {"sdb", "/o/sdb.overlay.qcow2"}}),
              " --diskspec 'vda,snapshot=external,file=/img/a,,b.ambrel-x'"
              " --diskspec 'sdb,snapshot=external,file=/o/sdb.overlay.qcow2'");
    EXPECT_EQ(build_diskspec_args({}), "");
    // Blanks around the folder and its trailing slashes go. The run's id loses its punctuation and
    // is cut to 12 characters, here 20240501T102.
    EXPECT_EQ(server_run_folder("  /var/tmp// ", "2024-05-01T10:20:30Z-abcdef"), "/var/tmp/ambrel-data-20240501T102");

    // Of the four rows two are kept: the CD-ROM is no disk, and a source of "-" means that nothing
    // is attached. The path with a space shows that the source runs to the end of the line.
    std::string blk =
        " Type   Device   Target   Source\n---------------\n file   disk   vda   /var/lib/a b.qcow2\n"
        " file   cdrom  sda   /iso/x.iso\n block  disk   vdb   -\n network disk vdc pool/img\n";
    EXPECT_EQ(parse_domblklist_rows(blk),
              (std::vector<DiskRow>{{"file", "vda", "/var/lib/a b.qcow2"}, {"network", "vdc", "pool/img"}}));
    // Rows count only after the dashed line; without it the text is not taken for a listing.
    EXPECT_TRUE(parse_domblklist_rows("file disk vda /x\n").empty());

    EXPECT_EQ(parse_qemu_img_progress("    (12.00/100%)\r    (45.67/100%)\r"), 45.67);
    EXPECT_EQ(parse_qemu_img_progress("nothing here"), std::nullopt);
    EXPECT_EQ(parse_qemu_img_progress("(x/100%)"), std::nullopt);

    // The state is the rest of the line after the name, which keeps "shut off" whole. The row with
    // a single word is dropped.
    EXPECT_EQ(parse_vm_list_rows(" Id Name State\n----\n 1 web running\n - db shut off\n x\n"),
              (std::vector<VmRow>{{"web", "running"}, {"db", "shut off"}}));
    EXPECT_TRUE(parse_vm_list_rows(" 1 web running\n").empty());
    // Only the first row is a volume to offer. Attributes that begin with s or S mark snapshots,
    // and the last row lacks its attributes. Blanks before the group are dropped, while the one
    // after the name stays part of it.
    EXPECT_EQ(parse_lvs_rows("  vg0|root |20.00g|-wi-ao----\n vg0|snap|1g|swi-a-s---\n vg0|bad|1g|Swi-I-s---\n"
                             "vg1|x|1g\n"),
              (std::vector<VolumeRow>{{"vg0/root ", "20.00g"}}));
}

TEST(ServerImageTextTest, ChecksumListReadsBackWithSha256sum) {
    test::TempDir dir;
    std::ofstream(dir / "b.qcow2") << "second";
    std::ofstream(dir / "a.qcow2") << "first";
    // An earlier list in the folder has to be replaced and must not be hashed into the new one.
    std::ofstream(dir / "SHA256SUMS") << "old";
    sha256_files(dir.path());
    std::string list = read_text(dir / "SHA256SUMS");
    // A line starts with 64 hex digits and two separating characters, so position 66 is the first
    // line's name. a.qcow2 stands there although it was written second.
    EXPECT_EQ(list.find("a.qcow2"), 66u) << list;
    EXPECT_EQ(list.find("SHA256SUMS"), std::string::npos);
    auto [status, out] = test_shell::run_shell("cd '" + dir.path().string() + "' && sha256sum -c SHA256SUMS");
    EXPECT_EQ(status, 0) << out;
}

class ServerImagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The peer is shared by the tests of this process, so what an earlier one left in its log
        // and flags has to go. qemu-img goes too: a server without it is the default, and a test
        // that wants it there calls with_qemu_img.
        fs::remove(peer.state() / "calls.log");
        for (const char* flag : {"no-agent", "commit-fail", "lvremove-fail"}) fs::remove(peer.state() / flag);
        fs::remove(peer.bin() / "qemu-img");
        fs::create_directories(disks.path());
        session.emplace(
            run(ssh::open({peer.host(), peer.port(), peer.user(), peer.key_file().string(), peer.known_hosts()},
                          std::nullopt, false)));
    }
    void TearDown() override {
        // A session that could not be opened leaves nothing to remove on the server. This has to
        // run before the members are destroyed, as it needs both the session and the folder's
        // name.
        if (session) run(remove_server_run_folder(*session, run_folder));
        fs::remove_all("/dev/" + group);
    }
    std::string calls() { return read_text(peer.state() / "calls.log"); }
    // Creating the link fails if it is already there, so this is called once for each time it was
    // removed.
    void with_qemu_img() { fs::create_symlink("/usr/bin/qemu-img", peer.bin() / "qemu-img"); }

    // The backups add to the fixture's own notes, so a second context in the same test goes on
    // with the first one's; tests that check a later run alone clear them first. The first eight
    // characters of the id, 20261218, come back in the names of the snapshots.
    ImageRunContext context() { return {*session, run_folder, "20261218T101500Z", cancel, progress, notes, "1G", {}}; }

    SshImagesPeer& peer = SshImagesPeer::shared();
    // Must stay above run_folder: members are initialized in the order of their declaration, and
    // that one takes its path from here. The folder also serves as the server's temporary folder,
    // where the work folders of runs are made.
    test::TempDir disks;
    std::optional<ssh::SshSession> session;
    std::string run_folder = server_run_folder(disks.path().string(), "20261218T101500Z");
    // The process id keeps test processes that run at the same time from using the same names
    // under /dev.
    std::string group = "avt" + std::to_string(::getpid());
    std::vector<std::string> notes;
    std::vector<std::string> labels;
    ssh::CancelCheck cancel;
    // Keeps a label once for each stretch of calls that carry it, so the list shows the order of
    // the steps and not the number of progress reports.
    ImageProgress progress = [this](const std::string& label, std::uint64_t, std::uint64_t) {
        if (labels.empty() || labels.back() != label) labels.push_back(label);
    };
};

TEST_F(ServerImagesTest, LiveMachineIsSnapshottedPackedMergedAndChecksummed) {
    write_disk(disks / "web,1.raw", 3 << 20);
    write_disk(disks / "data.raw", 1 << 20);
    std::ofstream(peer.state() / "vms") << "web running\nold shut off\n";
    std::ofstream(peer.state() / ("disks-web")) << " file disk vda " << (disks / "web,1.raw").string() << "\n"
                                                << " file disk vdb " << (disks / "data.raw").string() << "\n";
    // Makes the fake virsh refuse to freeze the file systems. The backup then takes the snapshot
    // without it and says so in the note checked below.
    std::ofstream(peer.state() / "no-agent");
    with_qemu_img();

    ImageRunContext ctx = context();
    std::uint64_t total = run(back_up_kvm_machine(ctx, "web", "web"));
    fs::path folder = fs::path(run_folder) / "web";
    EXPECT_EQ(notes, std::vector<std::string>{
                         "web: file systems were not frozen (no qemu-guest-agent); the image is crash-consistent."});
    for (const char* name : {"vda.qcow2", "vdb.qcow2", "domain.xml", "SHA256SUMS"})
        EXPECT_TRUE(fs::exists(folder / name)) << name;
    // The total covers more than the first disk's image, so it must exceed that file's size.
    EXPECT_GT(total, fs::file_size(folder / "vda.qcow2"));
    // The comparison holds only because nothing wrote to the machine during the backup: the disk
    // is the same before the snapshot, in the image and after the merge.
    auto [same, out] = test_shell::run_shell("qemu-img compare -f raw '" + (disks / "web,1.raw").string() + "' '" +
                                             (folder / "vda.qcow2").string() + "'");
    EXPECT_EQ(same, 0) << out;
    auto [checked, list] = test_shell::run_shell("cd '" + folder.string() + "' && sha256sum -c SHA256SUMS");
    EXPECT_EQ(checked, 0) << list;

    std::string log = calls();
    // The comma of the overlay's path is doubled; the first try asks for frozen file systems.
    EXPECT_NE(log.find("--diskspec vda,snapshot=external,file=" + (disks / "web,,1.raw").string() +
                       ".ambrel-20261218 --diskspec vdb,snapshot=external,file=" + (disks / "data.raw").string() +
                       ".ambrel-20261218 --quiesce\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("blockcommit web vda --active --pivot --wait"), std::string::npos) << log;
    EXPECT_NE(log.find("blockcommit web vdb --active --pivot --wait"), std::string::npos) << log;
    // The merge has to end with the overlay gone, or the next backup would take it for a leftover.
    EXPECT_FALSE(fs::exists(disks / "web,1.raw.ambrel-20261218"));
    EXPECT_NE(std::find(labels.begin(), labels.end(), "Merging the snapshot of web"), labels.end());
}

TEST_F(ServerImagesTest, MachineFailuresSayWhatToDo) {
    write_disk(disks / "a.raw", 1 << 20);
    std::ofstream(peer.state() / "vms") << "web running\nceph running\nstopped shut off\n";
    std::ofstream(peer.state() / "disks-web") << " file disk vda " << (disks / "a.raw").string() << "\n";
    std::ofstream(peer.state() / "disks-ceph") << " network disk vda pool/image\n";
    std::ofstream(peer.state() / "disks-stopped") << " file disk sda " << (disks / "a.raw").string() << "\n";
    with_qemu_img();

    // Gives the text the user would see, or an empty string when the backup succeeds. Each call
    // has a new context but the same run folder.
    auto error_of = [&](const std::string& machine) {
        ImageRunContext ctx = context();
        try {
            run(back_up_kvm_machine(ctx, machine, machine_safe_name(machine)));
        } catch (const AppError& e) {
            return e.detail();
        }
        return std::string();
    };
    EXPECT_EQ(error_of("ceph"),
              "Disk vda of ceph is a network disk (Ceph or network storage); only file and block disks can be packed "
              "over SSH.");
    // The name is refused before it reaches virsh, which would read "-c" as one of its options.
    EXPECT_EQ(error_of("-c"), "Virtual machine -c cannot be backed up: its name begins with \"-\".");
    // A machine that is shut off does not change its disks, so it is packed directly. The log is
    // searched for both the quoted and the bare name, so that neither spelling of a snapshot
    // command can slip by.
    EXPECT_EQ(error_of("stopped"), "");
    EXPECT_EQ(calls().find("snapshot-create-as 'stopped'"), std::string::npos);
    EXPECT_EQ(calls().find("snapshot-create-as stopped"), std::string::npos);

    // Set only now, as the flag would also hold for the calls above.
    std::ofstream(peer.state() / "commit-fail");
    std::string error = error_of("web");
    // Searching backwards from position 0 finds the text only at the very start: the warning has
    // to come first, before the tool's own words.
    EXPECT_EQ(error.rfind("IMPORTANT: virtual machine web still writes to its snapshot files: vda (", 0), 0u) << error;
    EXPECT_NE(error.find("Merge them on the host with virsh blockcommit web <disk> --active --pivot."),
              std::string::npos);
}

TEST_F(ServerImagesTest, VolumePackedOnTheServerOrStreamedHere) {
    fs::create_directories(peer.state() / "lvm" / group);
    write_disk(peer.state() / "lvm" / group / "root", 4 << 20);
    const std::string volume = group + "/root";

    with_qemu_img();
    ImageRunContext ctx = context();
    // A returned total means that the server packed the image itself; the folder on this computer
    // is used only when it cannot.
    auto total = run(back_up_lvm_volume(ctx, volume, machine_safe_name(volume), disks / "local"));
    ASSERT_TRUE(total.has_value());
    fs::path packed = fs::path(run_folder) / (group + "-root") / (group + "-root.qcow2");
    auto [same, out] = test_shell::run_shell("qemu-img compare -f raw '" + (peer.state() / "lvm" / volume).string() +
                                             "' '" + packed.string() + "'");
    EXPECT_EQ(same, 0) << out;
    EXPECT_FALSE(fs::exists("/dev/" + group + "/root-ambrel20261218"));
    EXPECT_EQ(calls().find("-U"), std::string::npos);

    fs::remove(peer.bin() / "qemu-img");
    fs::create_directories(disks / "local");
    // The run's id is the same as before, and so is the snapshot's name, so this run also relies
    // on the first one having removed its snapshot. No total comes back, because the image is now
    // made here.
    auto local = run(back_up_lvm_volume(ctx, volume, machine_safe_name(volume), disks / "local"));
    EXPECT_FALSE(local.has_value());
    EXPECT_EQ(notes.back(), volume + " was packed on this computer (no qemu-img on the server).");
    fs::path image = disks / "local" / (group + "-root.qcow2");
    std::tie(same, out) = test_shell::run_shell("qemu-img compare -f raw '" + (peer.state() / "lvm" / volume).string() +
                                                "' '" + image.string() + "'");
    EXPECT_EQ(same, 0) << out;
    std::tie(same, out) = test_shell::run_shell("cd '" + (disks / "local").string() + "' && sha256sum -c SHA256SUMS");
    EXPECT_EQ(same, 0) << out;
    EXPECT_FALSE(fs::exists("/dev/" + group + "/root-ambrel20261218"));

    auto error_of = [&](const std::string& name) {
        try {
            run(back_up_lvm_volume(ctx, name, machine_safe_name(name), disks / "local"));
        } catch (const AppError& e) {
            return e.detail();
        }
        return std::string();
    };
    EXPECT_EQ(error_of("root"), "Enter each volume as group/volume, such as vg0/root.");
    EXPECT_EQ(error_of(group + "/missing"),
              "Reading volume " + group + "/missing failed: Failed to find logical volume \"" + group + "/missing\"");
    // The image itself can still be made, yet the run has to report an error: a snapshot that
    // stays fills up as the volume changes, and the user has to remove it by hand.
    std::ofstream(peer.state() / "lvremove-fail");
    EXPECT_EQ(error_of(volume), "Removing the snapshot of " + volume + " failed: Logical volume " + group +
                                    "/root-ambrel20261218 is used by another device. Remove " + group +
                                    "/root-ambrel20261218 on the server with lvremove before it fills up.");
}

TEST_F(ServerImagesTest, ListingsOfTheHost) {
    std::ofstream(peer.state() / "vms") << "web running\nold shut off\n";
    EXPECT_EQ(run(list_kvm_machines(*session)), (std::vector<VmRow>{{"web", "running"}, {"old", "shut off"}}));
    fs::create_directories(peer.state() / "lvm" / group);
    write_disk(peer.state() / "lvm" / group / "home", 1 << 20);
    auto volumes = run(list_lvm_volumes(*session));
    // Searches the list instead of comparing all of it, since the shared peer may still hold
    // volumes of other tests. The size of 1 MiB rounds to 0.00 GiB.
    EXPECT_NE(std::find(volumes.begin(), volumes.end(), VolumeRow{group + "/home", "0.00g"}), volumes.end());
    fs::remove_all(peer.state() / "lvm" / group);
}

TEST(ServerImageTextTest, EachEntryGetsAFolderOfItsOwn) {
    struct Case {
        std::vector<std::string> entries;
        std::vector<std::string> folders;
    };
    // "web 1" turns into web_1, which is another entry's own name. The suffix is the start of the
    // hash of the entry's original name, so it does not change with the order of the list.
    const std::string web1 = "web_1-" + sha256_hex("web 1").substr(0, 8);
    // In the fourth case both names turn into vg-a_b and neither is written that way already, so
    // both get a suffix. In the last, the suffixed form is itself an entry, which moves "web 1" on
    // to the ending -2.
    const std::vector<Case> cases = {
        {{"web", "vg0/root"}, {"web", "vg0-root"}},
        // The entry whose name is already its folder keeps it, in either order.
        {{"web 1", "web_1"}, {web1, "web_1"}},
        {{"web_1", "web 1"}, {"web_1", web1}},
        {{"vg/a+b", "vg/a_b"},
         {"vg-a_b-" + sha256_hex("vg/a+b").substr(0, 8), "vg-a_b-" + sha256_hex("vg/a_b").substr(0, 8)}},
        // A name equal to another's suffixed form: that name keeps it, the other takes the next.
        {{"web 1", "web_1", web1}, {web1 + "-2", "web_1", web1}},
    };
    for (const Case& c : cases) EXPECT_EQ(distinct_machine_folders(c.entries), c.folders) << c.entries[0];
    // A look-alike added later never takes the folder an earlier run gave.
    EXPECT_EQ(distinct_machine_folders({"web_1", "web 1"}, {{"web 1", "web_1"}}),
              (std::vector<std::string>{"web_1-" + sha256_hex("web_1").substr(0, 8), "web_1"}));
    EXPECT_EQ(unique_entries({"web", "db", "web"}), (std::vector<std::string>{"web", "db"}));

    // A disk without a driver element counts as raw, and one without a device attribute as a disk;
    // the CD-ROM is left out.
    EXPECT_EQ(disk_formats("<domain><devices><disk type='file' device='disk'><driver name='qemu' type='qcow2'/>"
                           "<target dev='vda'/></disk><disk device='cdrom'><target dev='sda'/></disk>"
                           "<disk type='block'><target dev='vdb'/></disk></devices></domain>"),
              (std::vector<std::pair<std::string, std::string>>{{"vda", "qcow2"}, {"vdb", "raw"}}));
}

// A guest owns the bytes of its raw disk: a qcow2 header it writes there, naming a file of the
// host as its backing file, must not make qemu-img read that file into the backup.
TEST_F(ServerImagesTest, ImageHeadersAGuestWritesAreNotFollowed) {
    std::ofstream(disks / "host-secret", std::ios::binary) << std::string(1 << 16, 'S');
    // Makes a real qcow2 file whose backing file is the host's, at a path that the machine or
    // volume uses as its raw disk. Its parent folders are made as well, which for the volume
    // creates the group.
    auto forged = [&](const fs::path& disk) {
        fs::create_directories(disk.parent_path());
        auto [made, out] = test_shell::run_shell("qemu-img create -q -f qcow2 -b '" + (disks / "host-secret").string() +
                                                 "' -F raw '" + disk.string() + "' 1M");
        ASSERT_EQ(made, 0) << out;
    };
    // Reads the forged disk as raw, so its header counts as plain content. The image matches only
    // if it holds those very bytes; had qemu-img followed the header, it would hold the 64 KiB of
    // S instead.
    auto same_bytes = [](const fs::path& raw, const fs::path& image) {
        return test_shell::run_shell("qemu-img compare -f raw -F qcow2 '" + raw.string() + "' '" + image.string() +
                                     "'");
    };
    with_qemu_img();

    forged(disks / "guest.raw");
    std::ofstream(peer.state() / "vms") << "guest shut off\n";
    std::ofstream(peer.state() / "disks-guest") << " file disk vda " << (disks / "guest.raw").string() << "\n";
    ImageRunContext ctx = context();
    run(back_up_kvm_machine(ctx, "guest", "guest"));
    auto [same, out] = same_bytes(disks / "guest.raw", fs::path(run_folder) / "guest" / "vda.qcow2");
    EXPECT_EQ(same, 0) << out;

    const std::string volume = group + "/forged";
    forged(peer.state() / "lvm" / volume);
    run(back_up_lvm_volume(ctx, volume, group + "-forged", disks / "local"));
    std::tie(same, out) = same_bytes(peer.state() / "lvm" / volume,
                                     fs::path(run_folder) / (group + "-forged") / (group + "-forged.qcow2"));
    EXPECT_EQ(same, 0) << out;
    fs::remove_all(peer.state() / "lvm" / group);
}

// What a run that ended before its clean-up left for this machine: the machine on its snapshot
// files and the run's work folder on the server. The next run merges and removes them, says so,
// and packs the disk itself.
TEST_F(ServerImagesTest, SnapshotsAndFoldersOfAnEndedRunAreMergedAndRemoved) {
    const fs::path disk = disks / "web.raw";
    write_disk(disk, 1 << 20);
    std::ofstream(peer.state() / "vms") << "web running\n";
    std::ofstream(peer.state() / "disks-web") << " file disk vda " << disk.string() << "\n";
    with_qemu_img();
    // Snapshots carry the first 8 characters of a run's id and work folders the first 12, so
    // 0a1b2c3d and 0a1b2c3d4e5f belong to the same ended run.
    const std::string overlay = disk.string() + ".ambrel-0a1b2c3d";
    const fs::path ended = disks / "ambrel-data-0a1b2c3d4e5f" / "web";
    // Builds the leftovers with the fake virsh itself, so that its state names the overlay as the
    // machine's disk, as after a run that was cut off. No process holds a lock on the work folder,
    // which marks its run as ended.
    auto [left, out] = test_shell::run_shell(
        "mkdir -p '" + ended.string() + "' && : > '" + (ended / "vda.qcow2").string() + "' && '" +
        (peer.bin() / "virsh").string() + "' -c qemu:///system snapshot-create-as web ambrel-0a1b2c3d --disk-only " +
        "--diskspec 'vda,snapshot=external,file=" + overlay + "'");
    ASSERT_EQ(left, 0) << out;

    ImageRunContext ctx = context();
    run(back_up_kvm_machine(ctx, "web", "web"));
    // The whole list is compared, so the order counts too: the old work folder goes first, then
    // the snapshot files are merged.
    EXPECT_EQ(notes, (std::vector<std::string>{
                         "Removed " + ended.parent_path().string() + " on the server, left by an earlier run.",
                         "web: merged the snapshot files an earlier backup left: vda (" + overlay + ")."}));
    // The line break after the path matters: the overlay's name begins with the disk's, so without
    // it a machine still on its overlay would pass.
    EXPECT_NE(read_text(peer.state() / "disks-web").find(" vda " + disk.string() + "\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(overlay));
    EXPECT_FALSE(fs::exists(ended.parent_path()));
    auto [same, compared] = test_shell::run_shell("qemu-img compare -f raw '" + disk.string() + "' '" +
                                                  (fs::path(run_folder) / "web" / "vda.qcow2").string() + "'");
    EXPECT_EQ(same, 0) << compared;

    // A volume's snapshot an ended run left goes before the new one is taken. It is made on the
    // server, whose /dev is not this process's when the peer runs as a normal user.
    fs::create_directories(peer.state() / "lvm" / group);
    write_disk(peer.state() / "lvm" / group / "root", 1 << 20);
    const std::string leftover = "/dev/" + group + "/root-ambrel0a1b2c3d";
    // Asks through the session, as only the server's own view of /dev tells whether the snapshot
    // exists there.
    auto on_server = [&](const std::string& command) {
        return run(ssh::exec(*session, command, std::nullopt, std::chrono::seconds(30))).exit_status;
    };
    ASSERT_EQ(on_server("lvcreate --snapshot --size 1M --name root-ambrel0a1b2c3d " + group + "/root"), 0u);
    ASSERT_EQ(on_server("test -e " + leftover), 0u);
    // The machine's notes would otherwise stand first, and the check below looks at the front of
    // the list.
    notes.clear();
    run(back_up_lvm_volume(ctx, group + "/root", group + "-root", disks / "local"));
    EXPECT_EQ(notes.front(),
              group + "/root: removed the snapshot " + group + "/root-ambrel0a1b2c3d that an earlier backup left.");
    EXPECT_NE(on_server("test -e " + leftover), 0u);
    fs::remove_all(peer.state() / "lvm" / group);
}

// What a run has on its server is noted while it lasts: a machine's snapshot only while it is
// live and on it, the run's work folder from its start.
TEST_F(ServerImagesTest, WhatTheRunHasOnTheServerIsNotedWhileItLasts) {
    write_disk(disks / "a.raw", 1 << 16);
    std::ofstream(peer.state() / "vms") << "web running\ndb shut off\n";
    for (const char* machine : {"web", "db"})
        std::ofstream(peer.state() / ("disks-" + std::string(machine)))
            << " file disk vda " << (disks / "a.raw").string() << "\n";
    with_qemu_img();
    // Writes what the run has on the server to a file, which ended_run_leftovers turns into the
    // text for the user. Reading that file in the middle of a run shows what would be known if the
    // program ended there.
    ServerLeftovers leftovers(disks / "left");
    std::vector<std::string> while_packing;
    ImageRunContext ctx = context();
    ctx.leftovers = &leftovers;
    // Samples the file during packing, the time when a live machine is on its snapshot. The
    // sampling runs inside the backup's own progress call, so the file must be up to date by then.
    ctx.progress = [&](const std::string& label, std::uint64_t, std::uint64_t) {
        if (label.starts_with("Packing ")) while_packing.push_back(ended_run_leftovers(read_text(disks / "left")));
    };
    const std::string folder_text =
        "Its work folder " + run_folder + " may be left on the server; the next backup removes it.";
    run(back_up_kvm_machine(ctx, "db", "db"));
    // The calls to back() below need at least one sample; on an empty vector they would be
    // undefined.
    ASSERT_FALSE(while_packing.empty());
    EXPECT_EQ(while_packing.back(), folder_text);
    run(back_up_kvm_machine(ctx, "web", "web"));
    EXPECT_EQ(while_packing.back(), "Its snapshot ambrel-20261218 of web and its work folder " + run_folder +
                                        " may be left on the server; the next backup merges and removes them (by "
                                        "hand: virsh blockcommit <machine> <disk> --active --pivot).");
    // Once the machine is merged its snapshot leaves the file again, while the work folder stays
    // noted, as it is still on the server.
    EXPECT_EQ(ended_run_leftovers(read_text(disks / "left")), folder_text);
}

// Only snapshots of the volume itself go: a volume that merely bears the name of one, or a
// snapshot of another volume, stays and is named.
TEST_F(ServerImagesTest, OnlySnapshotsOfTheVolumeAreTakenForLeftovers) {
    fs::create_directories(peer.state() / "lvm" / group);
    // The third is an ordinary volume whose name merely begins like that of a snapshot of root.
    for (const char* volume : {"root", "other", "root-ambrelarchive1"})
        write_disk(peer.state() / "lvm" / group / volume, 1 << 16);
    auto on_server = [&](const std::string& command) {
        return run(ssh::exec(*session, command, std::nullopt, std::chrono::seconds(30))).exit_status;
    };
    ASSERT_EQ(on_server("lvcreate --snapshot --size 1M --name root-ambrel0a1b2c3d " + group + "/root"), 0u);
    // A snapshot of other under a name that fits root: the name alone would pass, so the backup
    // has to look at which volume a snapshot belongs to.
    ASSERT_EQ(on_server("lvcreate --snapshot --size 1M --name root-ambrel5e6f7a8b " + group + "/other"), 0u);
    with_qemu_img();

    ImageRunContext ctx = context();
    run(back_up_lvm_volume(ctx, group + "/root", group + "-root", disks / "local"));
    const std::string log = calls();
    // The line break ends the name in the log, so a longer name with the same beginning does not
    // count.
    EXPECT_NE(log.find("lvremove -f " + group + "/root-ambrel0a1b2c3d\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("lvremove -f " + group + "/root-ambrelarchive1"), std::string::npos) << log;
    EXPECT_EQ(log.find("lvremove -f " + group + "/root-ambrel5e6f7a8b"), std::string::npos) << log;
    EXPECT_EQ(on_server("test -e /dev/" + group + "/root-ambrel5e6f7a8b"), 0u);
    for (const char* kept : {"root-ambrelarchive1", "root-ambrel5e6f7a8b"}) {
        const std::string note = group + "/root: " + group + "/" + kept +
                                 " has the name of a snapshot this program makes but is no snapshot of " + group +
                                 "/root; it was left as it is.";
        EXPECT_NE(std::find(notes.begin(), notes.end(), note), notes.end()) << kept;
    }
    fs::remove_all(peer.state() / "lvm" / group);
}

// The clean-up of earlier work folders never follows a link another user of the server put in the
// temporary folder, and leaves the folder of a run that still runs (its lock held), of this plan
// or another whose machine has the same folder name; once that run has ended, its folder goes.
TEST_F(ServerImagesTest, EarlierWorkFoldersGoOnlyWhenTheirRunHasEnded) {
    const fs::path disk = disks / "a.raw";
    write_disk(disk, 1 << 16);
    // Gives the machine the folder name that the volume <group>/data gets, since a slash becomes
    // "-". The two runs below then meet in a folder of one name.
    const std::string machine = group + "-data";
    std::ofstream(peer.state() / "vms") << "www shut off\n" << machine << " shut off\n";
    std::ofstream(peer.state() / "disks-www") << " file disk vda " << disk.string() << "\n";
    std::ofstream(peer.state() / ("disks-" + machine)) << " file disk vda " << disk.string() << "\n";
    with_qemu_img();

    fs::create_directories(disks / "elsewhere" / "www");
    std::ofstream(disks / "elsewhere" / "www" / "kept") << "not this program's";
    // The link is named like an earlier run's work folder and leads to a folder that has a www
    // inside, so following it would delete the file kept there.
    fs::create_directory_symlink(disks / "elsewhere", disks / "ambrel-data-0a1b2c3d4e5f");
    ImageRunContext ctx = context();
    run(back_up_kvm_machine(ctx, "www", "www"));
    EXPECT_TRUE(fs::exists(disks / "elsewhere" / "www" / "kept"));
    EXPECT_TRUE(fs::is_symlink(disks / "ambrel-data-0a1b2c3d4e5f"));

    // A run of the KVM machine "<group>-data" on another session, still running.
    ssh::SshSession other = run(ssh::open(
        {peer.host(), peer.port(), peer.user(), peer.key_file().string(), peer.known_hosts()}, std::nullopt, false));
    std::vector<std::string> other_notes;
    const std::string other_folder = server_run_folder(disks.path().string(), "5e6f7a8b9c0d1e2f");
    ImageRunContext running{other, other_folder, "5e6f7a8b9c0d1e2f", {}, {}, other_notes, "1G", {}};
    // The backup itself is complete after this call, but its session stays open and keeps the
    // lock, so its run still counts as running.
    run(back_up_kvm_machine(running, machine, machine));
    const fs::path live_image = fs::path(other_folder) / machine / "vda.qcow2";
    ASSERT_TRUE(fs::exists(live_image));

    // This run's LVM volume "<group>/data" has the same folder name.
    fs::create_directories(peer.state() / "lvm" / group);
    write_disk(peer.state() / "lvm" / group / "data", 1 << 16);
    notes.clear();
    run(back_up_lvm_volume(ctx, group + "/data", machine, disks / "local"));
    EXPECT_TRUE(fs::exists(live_image));
    // Checks the notes as well as the file: a folder that is left alone must not be reported as
    // removed.
    for (const auto& note : notes) EXPECT_EQ(note.find("Removed "), std::string::npos) << note;

    run(ssh::disconnect(std::move(other)));
    // The server lets go of the lock once it has seen the session end.
    ASSERT_TRUE(test::eventually(
        [&] { return test_shell::run_shell("flock -n '" + other_folder + "/.lock' true").first == 0; }));
    run(back_up_lvm_volume(ctx, group + "/data", machine, disks / "local"));
    EXPECT_FALSE(fs::exists(other_folder));
    EXPECT_NE(
        std::find(notes.begin(), notes.end(), "Removed " + other_folder + " on the server, left by an earlier run."),
        notes.end());
    // The clean-up spares the current run's own folder, although it matches the same name pattern.
    EXPECT_TRUE(fs::exists(fs::path(run_folder) / machine));
    fs::remove_all(peer.state() / "lvm" / group);
}

// A reader on the server that never sends a byte, while the server answers every keep-alive, ends
// the stream after the no-data limit, and the snapshot goes.
TEST_F(ServerImagesTest, AVolumeStreamThatBringsNoDataFailsAndItsSnapshotGoes) {
    fs::create_directories(peer.state() / "lvm" / group);
    write_disk(peer.state() / "lvm" / group / "root", 1 << 16);
    const fs::path dd = peer.bin() / "dd";
    // The target is remembered so that the link can be put back afterwards; the peer and its tools
    // go on to serve other tests.
    const fs::path real_dd = fs::read_symlink(dd);
    // The link has to go before the script is written: opening it for writing would follow it and
    // overwrite the system's dd.
    fs::remove(dd);
    std::ofstream(dd) << "#!/bin/sh\nexec sleep 30\n";
    fs::permissions(dd, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
    ssh::SshLimits limits;
    // About ten keep-alives are answered within the one second of allowed silence. They must not
    // count as data, or the stream would go on until the script's sleep ends.
    limits.keepalive = 100ms;
    limits.stream_silence = 1s;
    ssh::SshSession quiet =
        run(ssh::open({peer.host(), peer.port(), peer.user(), peer.key_file().string(), peer.known_hosts()},
                      std::nullopt, false, limits));
    // qemu-img is not linked in this test, so the volume is streamed to this computer, the path on
    // which the server runs dd.
    ImageRunContext ctx{quiet, run_folder, "20261218T101500Z", {}, {}, notes, "1G", {}};
    fs::create_directories(disks / "local");
    std::string error;
    try {
        run(back_up_lvm_volume(ctx, group + "/root", group + "-root", disks / "local"));
    } catch (const AppError& e) {
        error = e.detail();
    }
    // The script goes before the link is made again, as a link cannot be created over an existing
    // file.
    fs::remove(dd);
    fs::create_symlink(real_dd, dd);
    EXPECT_EQ(error, "The server sent no data of " + group + "/root for 1 second; the reading was stopped.");
    EXPECT_NE(calls().find("lvremove -f " + group + "/root-ambrel20261218"), std::string::npos) << calls();
    // Uses the session whose stream was just stopped, so this also shows that it still runs
    // commands after the limit has struck, which removing the snapshot depends on.
    EXPECT_NE(run(ssh::exec(quiet, "test -e /dev/" + group + "/root-ambrel20261218", std::nullopt, 30s)).exit_status,
              0u);
    fs::remove_all(peer.state() / "lvm" / group);
}

// Whatever stops this computer's writer, also errors that are not the program's own, the
// volume's snapshot is removed and the failure named.
TEST_F(ServerImagesTest, VolumeSnapshotGoesWhateverStopsTheWriter) {
    fs::create_directories(peer.state() / "lvm" / group);
    write_disk(peer.state() / "lvm" / group / "root", 1 << 20);
    const std::string volume = group + "/root";
    struct Case {
        std::function<void()> fault;
        std::string text;
    };
    // Both are errors of the standard library and not AppErrors. The first text is built from the
    // same exception, because the system's wording differs between platforms.
    const std::vector<Case> cases = {
        {[] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); },
         "Packing " + volume +
             " failed: " + std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)).what()},
        {[] { throw std::bad_alloc(); }, "Packing " + volume + " failed: std::bad_alloc"},
    };
    for (const Case& c : cases) {
        // Without a new log the lvremove of the first case would satisfy the check in the second.
        fs::remove(peer.state() / "calls.log");
        ImageRunContext ctx = context();
        // Stands in for the writer of the image. It takes one chunk first, so the reader on the
        // server is already running when the fault strikes and has to be stopped before the
        // snapshot can go.
        ctx.write_image = [&](const fs::path&, std::uint64_t, ChunkChannel& chunks) -> std::uint64_t {
            chunks.receive();
            c.fault();
            // Not reached, as both faults throw; it is there for the declared return type.
            return 0;
        };
        std::string error;
        try {
            run(back_up_lvm_volume(ctx, volume, group + "-root", disks / "local"));
        } catch (const AppError& e) {
            error = e.detail();
        }
        EXPECT_EQ(error, c.text);
        EXPECT_NE(calls().find("lvremove -f " + group + "/root-ambrel20261218"), std::string::npos) << calls();
        EXPECT_FALSE(fs::exists("/dev/" + group + "/root-ambrel20261218"));
    }
    fs::remove_all(peer.state() / "lvm" / group);
}

}  // namespace
}  // namespace av::sources
