// The qcow2 writer on 1 GiB of mixed data (runs of 64 clusters: random, text, zeros in turn) with 1 and
// 8 compression threads, in turns with "qemu-img convert -c -O qcow2" of the same raw file; and the
// writer's peak memory for a sparse 1 TiB disk with data clusters in every L2 table.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "backup/sources/images/qcow2_writer.hpp"
#include "bench_util.hpp"

namespace {

namespace fs = std::filesystem;
using av::sources::Qcow2Writer;

constexpr std::uint64_t kCluster = 65536;
constexpr std::uint64_t kDisk = 1ull << 30;

// Cluster `index` of the mixed disk; random clusters repeat every 256 of them.
std::uint64_t kind_of(std::uint64_t index) { return index / 64 % 3; }

std::string random_cluster(std::uint64_t seed) {
    std::string data(kCluster, '\0');
    std::mt19937_64 gen(seed);
    for (std::size_t k = 0; k < kCluster; k += 8) {
        std::uint64_t v = gen();
        std::memcpy(data.data() + k, &v, 8);
    }
    return data;
}

std::string mixed_cluster(std::uint64_t index) {
    std::string data(kCluster, '\0');
    switch (kind_of(index)) {
    case 0: return random_cluster(index % 256);
    case 1:
        for (std::size_t k = 0; k < kCluster; ++k) data[k] = "Lorem ipsum dolor sit amet, disk text "[k % 38];
        break;
    default: break;
    }
    return data;
}

// The raw disk and the images, in a folder removed when the process ends.
struct WorkDir {
    fs::path path = fs::temp_directory_path() / ("av-bench-qcow2-" + std::to_string(::getpid()));
    WorkDir() {
        fs::create_directories(path);
        std::ofstream raw(path / "disk.raw", std::ios::binary);
        for (std::uint64_t c = 0; c < kDisk / kCluster; ++c) raw << mixed_cluster(c);
    }
    ~WorkDir() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

fs::path work_dir() {
    static const WorkDir dir;
    return dir.path;
}

// One round writes the mixed disk three ways, in an order that turns each round: the writer with 1
// thread, with 8 threads, and qemu-img from the raw file. Dirty pages of the case before are flushed
// first, outside the timing, so no case pays for another's writes. Counters per round: wall and CPU
// seconds (the writer's own process, qemu-img as a waited child), output MiB, and qemu-img's wall
// time over the 8-thread writer's.
void MixedAgainstQemuImg(benchmark::State& state) {
    const fs::path dir = work_dir();
    // The same bytes as disk.raw.
    std::vector<std::string> random;
    for (std::uint64_t c = 0; c < 256; ++c) random.push_back(random_cluster(c));
    const std::string text = mixed_cluster(64), zeros = mixed_cluster(128);
    const std::string command = "qemu-img convert -c -O qcow2 -f raw '" + (dir / "disk.raw").string() + "' '" +
                                (dir / "qemu.qcow2").string() + "'";
    auto writer_case = [&](unsigned threads) {
        Qcow2Writer writer = Qcow2Writer::create(dir / "writer.qcow2", kDisk);
        writer.set_threads(threads);
        for (std::uint64_t c = 0; c < kDisk / kCluster; ++c)
            writer.write(kind_of(c) == 0 ? random[c % 256] : kind_of(c) == 1 ? text : zeros);
        return std::move(writer).finish();
    };
    av::bench::Usage usage[3];
    std::uint64_t sizes[3] = {};
    int round = 0;
    for (auto _ : state) {
        for (int turn = 0; turn < 3; ++turn) {
            const int which = (turn + round) % 3;
            ::sync();
            usage[which] += av::bench::measure([&] {
                if (which == 2) {
                    if (std::system(command.c_str()) != 0) state.SkipWithError("qemu-img convert failed");
                } else {
                    sizes[which] = writer_case(which == 0 ? 1 : 8);
                }
            });
        }
        sizes[2] = fs::file_size(dir / "qemu.qcow2");
        ++round;
    }
    const char* names[3] = {"writer1", "writer8", "qemu_img"};
    for (int k = 0; k < 3; ++k) {
        state.counters[std::string(names[k]) + "_s"] = usage[k].wall / round;
        state.counters[std::string(names[k]) + "_cpu_s"] = usage[k].cpu() / round;
        state.counters[std::string(names[k]) + "_MiB"] = static_cast<double>(sizes[k]) / (1 << 20);
    }
    state.counters["qemu_over_writer8"] = usage[2].wall / usage[1].wall;
    state.counters["size_pct"] =
        100.0 * (static_cast<double>(sizes[1]) - static_cast<double>(sizes[2])) / static_cast<double>(sizes[2]);
}
BENCHMARK(MixedAgainstQemuImg)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);

// A sparse 1 TiB disk with data in every one of its 2,048 L2 tables: a run of `range(0)` text
// clusters at the start of each. The counter is the growth of the process's peak resident memory
// while the image is written (the peak is reset first, so the cases before do not count).
void WriterSparseTerabyte(benchmark::State& state) {
    const fs::path dir = work_dir();
    const std::uint64_t size = 1ull << 40, tables = size / kCluster / 8192;
    const auto per_table = static_cast<std::uint64_t>(state.range(0));
    std::string text = mixed_cluster(64);
    double growth = 0;
    for (auto _ : state) {
        av::bench::reset_peak();
        const double before = av::bench::status_mib("VmRSS");
        Qcow2Writer writer = Qcow2Writer::create(dir / "sparse.qcow2", size);
        for (std::uint64_t t = 0; t < tables; ++t) {
            for (std::uint64_t c = 0; c < per_table; ++c) writer.write(text);
            writer.write_zeros((8192 - per_table) * kCluster);
        }
        std::move(writer).finish();
        growth = av::bench::status_mib("VmHWM") - before;
    }
    state.counters["allocated_clusters"] = static_cast<double>(tables * per_table);
    state.counters["peak_rss_growth_MiB"] = growth;
}
BENCHMARK(WriterSparseTerabyte)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
