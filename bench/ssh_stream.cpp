// A disk read over SSH: `ssh::stream_stdout` takes 2 GiB of `dd` output from the tests' loopback sshd
// (scripts/peers/ssh-images.sh) into a consumer that drops each chunk, against OpenSSH's own client
// running the same command into /dev/null. Both sign in with the same key and pin the same host keys.
// AV_BENCH_STREAM_MIB changes the amount.
#include "bench_util.hpp"
#include "platform/ssh/ssh.hpp"
#include "ssh_images_peer.hpp"
#include "temp_dir.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

namespace {

using namespace av;

std::uint64_t stream_mib() {
    const char* n = std::getenv("AV_BENCH_STREAM_MIB");
    return n && *n ? std::stoull(n) : 2048;
}

std::string dd_command() { return "dd if=/dev/zero bs=4M count=" + std::to_string(stream_mib() / 4) + " status=none"; }

void SshStreamStdout(benchmark::State& state) {
    auto& peer = test::SshImagesPeer::shared();
    ssh::SshTarget target{peer.host(), peer.port(), peer.user(), peer.key_file().string(), peer.known_hosts()};
    auto session = rt::block_on(ssh::open(target, std::nullopt, false));
    std::uint64_t bytes = 0;
    bench::Usage usage;
    for (auto _ : state) {
        bytes = 0;
        ssh::ChunkSender drop = [](std::string& chunk, std::chrono::milliseconds) {
            chunk.clear();
            return ssh::SendResult::Sent;
        };
        ssh::StreamProgress count = [&bytes](std::uint64_t total) { bytes = total; };
        usage += bench::measure([&] {
            auto out =
                rt::block_on(ssh::stream_stdout(session, dd_command(), std::nullopt, {}, drop, count, "the disk"));
            if (out.exit_status != 0u) throw std::runtime_error("dd failed: " + out.stderr_text);
        });
    }
    rt::block_on(ssh::disconnect(std::move(session)));
    state.counters["MiB_per_s"] =
        static_cast<double>(stream_mib()) * static_cast<double>(state.iterations()) / usage.wall;
    state.counters["cpu_s"] = usage.cpu() / static_cast<double>(state.iterations());
}
BENCHMARK(SshStreamStdout)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);

void OpenSshClient(benchmark::State& state) {
    auto& peer = test::SshImagesPeer::shared();
    test::TempDir dir;
    std::ofstream(dir / "known_hosts") << peer.known_hosts();
    const std::string line =
        "ssh -q -T -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=yes -o UserKnownHostsFile=" +
        bench::shell_quote((dir / "known_hosts").string()) + " -i " + bench::shell_quote(peer.key_file().string()) +
        " -p " + std::to_string(peer.port()) + " -l " + bench::shell_quote(peer.user()) + " " + peer.host() + " " +
        bench::shell_quote(dd_command()) + " > /dev/null";
    bench::Usage usage;
    for (auto _ : state)
        usage += bench::measure([&] {
            if (std::system(line.c_str()) != 0) throw std::runtime_error("ssh failed: " + line);
        });
    state.counters["MiB_per_s"] =
        static_cast<double>(stream_mib()) * static_cast<double>(state.iterations()) / usage.wall;
    state.counters["cpu_s"] = usage.cpu() / static_cast<double>(state.iterations());
}
BENCHMARK(OpenSshClient)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
