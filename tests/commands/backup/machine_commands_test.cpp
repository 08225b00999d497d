// The plan editor's machine list for servers reached over SSH: the loopback sshd of the image tests
// with its fake virsh and LVM tools, through the command driver, with the connection saved (and its
// password kept in the keyring) by the connection command.
#include "backup_fixture.hpp"
#include "ssh_images_peer.hpp"

#include "backup/plans/records.hpp"

#include <unistd.h>

#include <filesystem>

namespace av::test {
namespace {

namespace fs = std::filesystem;

class MachineCommandsTest : public BackupCommandsTest {
protected:
    void SetUp() override {
        BackupCommandsTest::SetUp();
        std::ofstream(peer.state() / "vms") << "web running\nold shut off\n";
        fs::create_directories(peer.state() / "lvm" / group);
        std::ofstream(peer.state() / "lvm" / group / "root").close();
        fs::resize_file(peer.state() / "lvm" / group / "root", 3ull << 30);  // sparse
        // A snapshot and an invalid snapshot: never offered as volumes.
        std::ofstream(peer.state() / "snapshots")
            << "  " << group << "|snap|1.00g|swi-a-s---\n  " << group << "|old|1.00g|Swi-I-s---\n";
        fs::remove(peer.state() / "calls.log");
    }
    void TearDown() override {
        fs::remove_all(peer.state() / "lvm" / group);
        fs::remove(peer.state() / "snapshots");
    }

    // A saved SFTP connection to the peer (host keys pinned by the save); its id.
    std::string save_connection(const std::string& user, const std::optional<std::string>& key_file,
                                const std::string& password) {
        Json kind =
            plans::to_json(plans::ConnectionKind{plans::SftpKind{peer.host(), peer.port(), user, key_file, {}}});
        Json input = {{"name", "Server " + user}, {"kind", kind}};
        if (!password.empty()) input["secret"] = password;
        return ok("sync_save_connection", {{"input", input}})["id"].get<std::string>();
    }
    static Json source(const std::string& platform, const std::string& connection_id, bool sudo = false) {
        return {{"platform", platform}, {"connection_id", connection_id}, {"machines", Json::array()}, {"sudo", sudo}};
    }
    std::string calls_log() { return read_file(peer.state() / "calls.log"); }

    SshImagesPeer& peer = SshImagesPeer::shared();
    std::string group = "avm" + std::to_string(::getpid());
};

TEST_F(MachineCommandsTest, ServerMachinesAndVolumesAreListed) {
    const auto by_key = save_connection(peer.user(), peer.key_file().string(), "");
    // Signed in with the password kept in the keyring, which sudo is given too.
    const auto by_password = save_connection(peer.password_user(), std::nullopt, peer.password());
    const Json machines = {{{"name", "web"}, {"detail", "running"}}, {{"name", "old"}, {"detail", "shut off"}}};

    auto run = calls({{"sync_list_machines", {{"source", source("kvm", by_key)}}},
                      {"sync_list_machines", {{"source", source("kvm", by_password, true)}, {"jobId", nullptr}}},
                      {"sync_list_machines", {{"source", source("lvm", by_key)}}},
                      {"sync_list_machines", {{"source", source("lvm", by_password, true)}}}});
    ASSERT_EQ(run.answers.size(), 4u);
    EXPECT_EQ(ok_of(run.answers[0]), machines);
    EXPECT_EQ(ok_of(run.answers[1]), machines);
    for (const auto& answer : {run.answers[2], run.answers[3]}) {
        Json ours = Json::array();
        for (const auto& volume : ok_of(answer))
            if (volume["name"].get<std::string>().starts_with(group + "/")) ours.push_back(volume);
        EXPECT_EQ(ours, (Json{{{"name", group + "/root"}, {"detail", "3.00g"}}})) << answer;
    }
    const auto log = calls_log();
    EXPECT_NE(log.find("virsh -c qemu:///system list --all\n"), std::string::npos) << log;
    EXPECT_NE(log.find("lvs --noheadings --separator | --units g -o vg_name,lv_name,lv_size,lv_attr\n"),
              std::string::npos)
        << log;
}

TEST_F(MachineCommandsTest, FailuresAreAnsweredWithTheStep) {
    const auto by_key = save_connection(peer.user(), peer.key_file().string(), "");
    fs::remove(peer.state() / "vms");  // the fake virsh then fails its listing

    auto run = calls({{"sync_list_machines", {{"source", source("kvm", by_key)}}},
                      {"sync_list_machines", {{"source", source("lvm", "gone")}}},
                      {"sync_list_machines", {{"source", {{"platform", "kvm"}}}}},
                      {"sync_list_machines", Json::object()}});
    ASSERT_EQ(run.answers.size(), 4u);
    const auto failed = err_of(run.answers[0]);
    EXPECT_EQ(failed.rfind("Listing the virtual machines failed: ", 0), 0u) << failed;
    EXPECT_NE(failed.find("vms"), std::string::npos) << failed;
    EXPECT_EQ(err_of(run.answers[1]), "Connection not found. It may have been deleted.");
    EXPECT_EQ(err_of(run.answers[2]), "Connection not found. It may have been deleted.");
    EXPECT_NE(err_of(run.answers[3]).find("source"), std::string::npos) << run.answers[3];
}

}  // namespace
}  // namespace av::test
