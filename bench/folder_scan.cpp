// The folder-sync scan reads each file once for both of its digests. Measured against sha256sum and
// md5sum over the same files: one pass should cost about the slower of the two, not their sum.
//
// The files are made once under AV_BENCH_DIR (default /var/tmp/av-bench-folder-scan) and reused:
// 10,000 files of 4 KiB, and one file of AV_BENCH_BIG_MIB MiB (default 2048).
#include "sync/folder_scan.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {
namespace fs = std::filesystem;

fs::path bench_dir() {
    const char* dir = std::getenv("AV_BENCH_DIR");
    return dir && *dir ? fs::path(dir) : fs::path("/var/tmp/av-bench-folder-scan");
}

std::uint64_t big_bytes() {
    const char* mib = std::getenv("AV_BENCH_BIG_MIB");
    return (mib && *mib ? std::stoull(mib) : 2048) << 20;
}

void write_random(const fs::path& path, std::uint64_t size, std::mt19937_64& random) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<std::uint64_t> block(1 << 17);
    for (std::uint64_t left = size; left > 0;) {
        for (auto& word : block) word = random();
        auto n = std::min<std::uint64_t>(left, block.size() * sizeof(std::uint64_t));
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        left -= n;
    }
    if (!out) throw std::runtime_error("could not write " + path.string());
}

// The two folders, made when missing or incomplete.
const fs::path& small_folder() {
    static const fs::path folder = [] {
        auto dir = bench_dir() / "small";
        const auto done = bench_dir() / "small.done";
        if (!fs::exists(done)) {
            fs::remove_all(dir);
            std::mt19937_64 random(1);
            for (int i = 0; i < 10000; ++i) {
                auto sub = dir / ("d" + std::to_string(i / 500));
                fs::create_directories(sub);
                write_random(sub / ("f" + std::to_string(i)), 4096, random);
            }
            std::ofstream(done) << "ok";
        }
        return dir;
    }();
    return folder;
}

const fs::path& big_folder() {
    static const fs::path folder = [] {
        auto dir = bench_dir() / "big";
        auto file = dir / "big.bin";
        std::error_code ec;
        if (fs::file_size(file, ec) != big_bytes()) {
            fs::create_directories(dir);
            std::mt19937_64 random(2);
            write_random(file, big_bytes(), random);
        }
        return dir;
    }();
    return folder;
}

const fs::path& folder_of(std::int64_t which) { return which == 0 ? small_folder() : big_folder(); }

void label(benchmark::State& state) {
    state.SetLabel(state.range(0) == 0 ? "10,000 files of 4 KiB" : std::to_string(big_bytes() >> 20) + " MiB file");
}

void ScanAndHash(benchmark::State& state) {
    const auto& folder = folder_of(state.range(0));
    for (auto _ : state) {
        auto entries = av::scan_sync_folder(folder.string(), "p/");
        benchmark::DoNotOptimize(entries);
    }
    label(state);
}

// One external tool over every file of the folder.
void run_tool(benchmark::State& state, const char* tool) {
    const auto& folder = folder_of(state.range(0));
    const std::string command = "find '" + folder.string() + "' -type f -print0 | xargs -0 " + tool + " > /dev/null";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) state.SkipWithError((std::string(tool) + " failed").c_str());
    label(state);
}

void Sha256sum(benchmark::State& state) { run_tool(state, "sha256sum"); }
void Md5sum(benchmark::State& state) { run_tool(state, "md5sum"); }

BENCHMARK(ScanAndHash)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(Sha256sum)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(Md5sum)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
