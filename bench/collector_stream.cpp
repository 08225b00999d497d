// A 1 GiB disk streamed from the test collector into the qcow2 writer (1 MiB chunks: random, text
// and zero runs in turn, the zero runs sent as counts), with zstd replies and without, against
// the writer alone fed the same chunks from the raw file. Counters: bytes the collector put on
// the wire for the disk, and the writer's output.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "agent/disk_stream.hpp"
#include "backup/sources/images/collector_image.hpp"
#include "backup/sources/images/qcow2_writer.hpp"
#include "collector_peer.hpp"
#include "platform/runtime/runtime.hpp"

namespace {

namespace fs = std::filesystem;
using av::sources::Qcow2Writer;

// The disk must stay a whole multiple of the chunk, here 1,024 of them, because the raw file is
// written and read back in full chunks. A chunk must also stay a multiple of 8 bytes, since the
// random filler copies 8 at a time.
constexpr std::uint64_t kChunk = 1 << 20;
constexpr std::uint64_t kDisk = 1ull << 30;

// The content depends on the index alone, so each run streams the same disk. Seeds repeat after 64
// values: chunks 0 and 192 are both random and both use seed 0, so they hold the same bytes.
std::string chunk_of(std::uint64_t index) {
    std::string data(kChunk, '\0');
    switch (index % 3) {
    case 0: {
        std::mt19937_64 gen(index % 64);
        for (std::size_t k = 0; k < kChunk; k += 8) {
            std::uint64_t v = gen();
            std::memcpy(data.data() + k, &v, 8);
        }
        break;
    }
    case 1:
        // The phrase has 38 characters, so `k % 38` stops short of its terminating null and a text
        // chunk holds no zero byte.
        for (std::size_t k = 0; k < kChunk; ++k) data[k] = "Lorem ipsum dolor sit amet, disk text "[k % 38];
        break;
    default: break;
    }
    return data;
}

struct Setup {
    av::test::CollectorPeer peer;
    av::agent::ClientIdentity identity = av::agent::self_signed_identity("Ambervault");
    av::plans::CollectorLink link;
    fs::path work = fs::temp_directory_path() / ("av-bench-collector-" + std::to_string(::getpid()));

    Setup() {
        fs::create_directories(peer.folder() / "disks");
        std::ofstream raw(peer.folder() / "disks" / "vda.raw", std::ios::binary);
        for (std::uint64_t c = 0; c < kDisk / kChunk; ++c) raw << chunk_of(c);
        // Closing flushes what the stream still buffers, so the whole raw file is there before a
        // benchmark reads it.
        raw.close();
        fs::create_directories(work);
        link = peer.pair(identity);
    }
    ~Setup() { fs::remove_all(work); }
};

// Built on the first call and shared by the benchmarks. They call it ahead of their loops, which
// keeps writing the 1 GiB file out of the measured time.
Setup& setup() {
    static Setup s;
    return s;
}

void WriterAlone(benchmark::State& state) {
    auto& s = setup();
    std::uint64_t size = 0;
    std::string chunk(kChunk, '\0');
    for (auto _ : state) {
        std::ifstream raw(s.peer.folder() / "disks" / "vda.raw", std::ios::binary);
        Qcow2Writer writer = Qcow2Writer::create(s.work / "alone.qcow2", kDisk);
        // A short read ends the loop, so only full chunks reach the writer.
        while (raw.read(chunk.data(), kChunk)) {
            // The scan stops at the first byte that isn't zero, so it costs a full pass only on
            // the zero chunks. Its time counts towards the writer's.
            if (std::all_of(chunk.begin(), chunk.end(), [](char c) { return c == 0; }))
                writer.write_zeros(kChunk);
            else
                writer.write(chunk);
        }
        size = std::move(writer).finish();
    }
    state.counters["output_MiB"] = static_cast<double>(size) / (1 << 20);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDisk));
}
BENCHMARK(WriterAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// range(0): 1 with zstd replies, 0 plain.
void ThroughCollector(benchmark::State& state) {
    auto& s = setup();
    const bool zstd = state.range(0) != 0;
    s.peer.set_knobs({{"reply_plain", !zstd}, {"count_bytes", true}});
    std::uint64_t size = 0;
    for (auto _ : state) {
        // Connecting and starting the image job stay outside the clock, which covers the streaming
        // into the qcow2 file.
        state.PauseTiming();
        auto client = av::rt::block_on(av::agent::connect_to_link(s.link, s.identity));
        av::agent::ImageRequest request;
        request.disks = {"vda"};
        auto job = av::rt::block_on(av::agent::start_image(client->channel(), request));
        av::backup::CancelSource cancel;
        state.ResumeTiming();
        av::sources::DiskStreamContext context{client->channel(), job.id, cancel.signal(), nullptr};
        size = av::rt::block_on(av::sources::stream_disk_image(context, job.disks.at(0), s.work / "streamed.qcow2"));
    }
    std::uint64_t wire = 0;
    // This assigns rather than adds: when several finished ReadDisk records match, the last one
    // gives the figure, and with none it stays 0.
    for (const auto& r : s.peer.requests())
        if (r.contains("finished") && r.value("method", "") == "ReadDisk") wire = r["sent"].get<std::uint64_t>();
    state.counters["wire_MiB"] = static_cast<double>(wire) / (1 << 20);
    state.counters["output_MiB"] = static_cast<double>(size) / (1 << 20);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDisk));
}
BENCHMARK(ThroughCollector)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
