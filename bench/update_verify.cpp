// Checking an update package's signature: a 150 MiB package, signed with the minisign tool, verified
// by the updater's own check (the package already in memory, as after its download; and read from
// the file first) and by `minisign -Vm` on the same file (a process per check, reading the file).
//
//   build/bench/bench_update_verify
#include "update/minisign.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

namespace {

namespace fs = std::filesystem;
constexpr std::size_t kPackageBytes = std::size_t(150) << 20;

std::string read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string data(fs::file_size(path), '\0');
    in.read(data.data(), std::streamsize(data.size()));
    return data;
}

void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// A key pair without a password and a package signed with it, made once.
struct Signed {
    fs::path dir = fs::temp_directory_path() / ("av-verify-bench-" + std::to_string(std::random_device{}()));
    fs::path package = dir / "Ambervault.AppImage";
    std::string signature;
    av::update::MinisignKey key;

    Signed() {
        fs::create_directories(dir);
        {
            std::mt19937_64 random(42);
            std::string block(1 << 20, '\0');
            std::ofstream out(package, std::ios::binary);
            for (std::size_t done = 0; done < kPackageBytes; done += block.size()) {
                for (std::size_t i = 0; i < block.size(); i += 8) {
                    auto word = random();
                    std::memcpy(block.data() + i, &word, 8);
                }
                out.write(block.data(), std::streamsize(block.size()));
            }
        }
        const std::string d = dir.string();
        run("minisign -G -W -f -p '" + d + "/key.pub' -s '" + d + "/key.sec' >/dev/null");
        run("minisign -S -s '" + d + "/key.sec' -m '" + package.string() +
            "' -t 'file:Ambervault.AppImage' >/dev/null");
        // The updater's settings hold both files as base64 text.
        run("base64 -w0 '" + package.string() + ".minisig' > '" + d + "/sig.b64'");
        run("base64 -w0 '" + d + "/key.pub' > '" + d + "/key.b64'");
        signature = read_whole(dir / "sig.b64");
        key = av::update::parse_minisign_public_key(read_whole(dir / "key.b64"));
    }
    ~Signed() { fs::remove_all(dir); }
};

Signed& fixture() {
    static Signed made;
    return made;
}

void InMemory(benchmark::State& state) {
    auto& f = fixture();
    const std::string data = read_whole(f.package);
    for (auto _ : state) av::update::verify_minisign(data, f.signature, f.key);
    state.SetBytesProcessed(std::int64_t(state.iterations() * kPackageBytes));
}
BENCHMARK(InMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

void ReadThenVerify(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) av::update::verify_minisign(read_whole(f.package), f.signature, f.key);
    state.SetBytesProcessed(std::int64_t(state.iterations() * kPackageBytes));
}
BENCHMARK(ReadThenVerify)->Unit(benchmark::kMillisecond)->UseRealTime();

void MinisignTool(benchmark::State& state) {
    auto& f = fixture();
    const std::string command =
        "minisign -V -q -p '" + (f.dir / "key.pub").string() + "' -m '" + f.package.string() + "'";
    for (auto _ : state) run(command);
    state.SetBytesProcessed(std::int64_t(state.iterations() * kPackageBytes));
}
BENCHMARK(MinisignTool)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
