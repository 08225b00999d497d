// The qcow2 writer on 1 GiB of mixed data (runs of 64 clusters: random, text, zeros in turn) with 1 and
// 8 compression threads, against "qemu-img convert -c -O qcow2" of the same raw file; and the
// writer's peak memory for a sparse 1 TiB disk with one data cluster in every L2 table.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "backup/sources/images/qcow2_writer.hpp"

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

fs::path work_dir() {
    static fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("av-bench-qcow2-" + std::to_string(::getpid()));
        fs::create_directories(d);
        std::ofstream raw(d / "disk.raw", std::ios::binary);
        for (std::uint64_t c = 0; c < kDisk / kCluster; ++c) raw << mixed_cluster(c);
        std::atexit([] { fs::remove_all(dir); });
        return d;
    }();
    return dir;
}

void WriterMixed(benchmark::State& state) {
    const fs::path dir = work_dir();
    // The same bytes as disk.raw.
    std::vector<std::string> random;
    for (std::uint64_t c = 0; c < 256; ++c) random.push_back(random_cluster(c));
    const std::string text = mixed_cluster(64), zeros = mixed_cluster(128);
    std::uint64_t size = 0;
    for (auto _ : state) {
        Qcow2Writer writer = Qcow2Writer::create(dir / "writer.qcow2", kDisk);
        writer.set_threads(static_cast<unsigned>(state.range(0)));
        for (std::uint64_t c = 0; c < kDisk / kCluster; ++c)
            writer.write(kind_of(c) == 0 ? random[c % 256] : kind_of(c) == 1 ? text : zeros);
        size = std::move(writer).finish();
    }
    state.counters["output_MiB"] = static_cast<double>(size) / (1 << 20);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDisk));
}
BENCHMARK(WriterMixed)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void QemuImgConvert(benchmark::State& state) {
    const fs::path dir = work_dir();
    const std::string command = "qemu-img convert -c -O qcow2 -f raw '" + (dir / "disk.raw").string() + "' '" +
                                (dir / "qemu.qcow2").string() + "'";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) state.SkipWithError("qemu-img convert failed");
    state.counters["output_MiB"] = static_cast<double>(fs::file_size(dir / "qemu.qcow2")) / (1 << 20);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDisk));
}
BENCHMARK(QemuImgConvert)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

long peak_rss_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The peak of the whole process is what it can measure: run it alone
// (--benchmark_filter=WriterSparseTerabyte) for the writer's own figure.
void WriterSparseTerabyte(benchmark::State& state) {
    const fs::path dir = work_dir();
    const std::uint64_t size = 1ull << 40, tables = size / kCluster / 8192;
    std::string text = mixed_cluster(64);
    long before = peak_rss_kib();
    for (auto _ : state) {
        Qcow2Writer writer = Qcow2Writer::create(dir / "sparse.qcow2", size);
        for (std::uint64_t t = 0; t < tables; ++t) {
            writer.write(text);
            writer.write_zeros(8191 * kCluster);
        }
        std::move(writer).finish();
    }
    state.counters["allocated_clusters"] = static_cast<double>(tables);
    state.counters["peak_rss_growth_MiB"] = static_cast<double>(peak_rss_kib() - before) / 1024;
    state.counters["peak_rss_MiB"] = static_cast<double>(peak_rss_kib()) / 1024;
}
BENCHMARK(WriterSparseTerabyte)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
