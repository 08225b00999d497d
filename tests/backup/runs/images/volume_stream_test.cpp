// A volume streamed through dd over the session into this computer's qcow2 writer, as the image
// step does without qemu-img on the server: what the writer leaves is private, and a 1 GiB volume
// reads back equal with the process's memory bounded.
#include "backup/sources/images/server_images.hpp"
#include "backup/sources/images/shell_run.hpp"
#include "ssh_images_peer.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>

namespace av::sources {
namespace {

namespace fs = std::filesystem;
using test::SshImagesPeer;
using test_shell::run_shell;

class VolumeStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::remove(peer.bin() / "qemu-img");
        fs::remove(peer.state() / "lvremove-fail");
        session.emplace(rt::block_on(
            ssh::open({peer.host(), peer.port(), peer.user(), peer.key_file().string(), peer.known_hosts()},
                      std::nullopt, false)));
    }
    void TearDown() override {
        fs::remove_all("/dev/" + group);
        fs::remove_all(peer.state() / "lvm" / group);
    }
    ImageRunContext context() { return {*session, run_folder, "20261218T101500Z", {}, {}, notes, "1G", {}}; }
    template <typename T>
    T run(rt::awaitable<T> task) {
        return rt::block_on(std::move(task));
    }

    SshImagesPeer& peer = SshImagesPeer::shared();
    test::TempDir disks;
    std::optional<ssh::SshSession> session;
    std::string run_folder = server_run_folder(disks.path().string(), "20261218T101500Z");
    std::string group = "avv" + std::to_string(::getpid());
    std::vector<std::string> notes;
};

TEST_F(VolumeStreamTest, LocalImageAndItsChecksumsArePrivate) {
    fs::create_directories(peer.state() / "lvm" / group);
    std::ofstream(peer.state() / "lvm" / group / "small", std::ios::binary) << std::string(1 << 20, 'v');
    fs::create_directories(disks / "local");
    ImageRunContext ctx = context();
    EXPECT_FALSE(run(back_up_lvm_volume(ctx, group + "/small", group + "-small", disks / "local")).has_value());
    for (const fs::path& file : {disks / "local" / (group + "-small.qcow2"), disks / "local" / "SHA256SUMS"})
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
            << file;
}

// Kibibytes of a "/proc/self/status" field (VmRSS, VmHWM).
std::uint64_t status_kib(const std::string& field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1));
    return 0;
}

// A 1 GiB volume streamed through dd over the session into this computer's writer: the image reads
// back equal, and the process's peak memory grows by a small part of the volume only.
TEST_F(VolumeStreamTest, GibibyteVolumeStreamsWithBoundedMemory) {
    fs::create_directories(peer.state() / "lvm" / group);
    const fs::path disk = peer.state() / "lvm" / group / "big";
    {
        std::ofstream out(disk, std::ios::binary);
        std::mt19937_64 gen(5);
        std::string block(1 << 20, '\0');
        for (int k = 0; k < 1024; ++k) {
            for (std::size_t i = 0; i < block.size(); i += 8) {
                std::uint64_t word = k % 4 == 0 ? gen() : k % 4 == 1 ? 0x2073696874206b73ull : 0;
                std::memcpy(block.data() + i, &word, 8);
            }
            if (k % 4 == 3) block[static_cast<std::size_t>(k) * 977 % block.size()] = 'x';
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    fs::create_directories(disks / "local");
    ImageRunContext ctx = context();

    // Writing 5 resets the peak to the current resident size.
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::uint64_t before = status_kib("VmRSS");
    auto local = run(back_up_lvm_volume(ctx, group + "/big", group + "-big", disks / "local"));
    const std::uint64_t grown = status_kib("VmHWM") - before;
    EXPECT_FALSE(local.has_value());
    EXPECT_LT(grown, 160u * 1024) << grown << " KiB";

    fs::path image = disks / "local" / (group + "-big.qcow2");
    auto [same, out] = run_shell("qemu-img compare -f raw '" + disk.string() + "' '" + image.string() + "'");
    EXPECT_EQ(same, 0) << out;
    fs::remove_all(peer.state() / "lvm" / group);
}

}  // namespace
}  // namespace av::sources
