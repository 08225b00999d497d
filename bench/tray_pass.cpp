// One pass of the tray's progress task (every second while the program runs): the transfer
// manager's snapshot and the tooltip computed from it, with 10,000 queued transfers and with an
// empty queue; and the tooltip alone over a snapshot taken once.
//
//   build/bench/bench_tray_pass
#include "base/ids.hpp"
#include "desktop/tray/tray_progress.hpp"
#include "platform/runtime/runtime.hpp"
#include "transfer/manager.hpp"

#include <benchmark/benchmark.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

// A manager holding `count` queued uploads whose runner never starts, so they stay queued.
struct Queue {
    fs::path dir = fs::temp_directory_path() / ("av-tray-bench-" + av::new_uuid_v4());
    std::shared_ptr<av::TransferManager> manager;

    explicit Queue(int count) {
        fs::create_directories(dir);
        std::vector<av::TransferJob> jobs;
        for (int i = 0; i < count; ++i)
            jobs.push_back(av::new_transfer_job(av::TransferType::Upload, "profile", "bucket", "eu-west-1",
                                                "photos/" + std::to_string(i) + ".jpg",
                                                "/home/user/Pictures/" + std::to_string(i) + ".jpg", 4 << 20));
        manager = std::make_shared<av::TransferManager>([](auto, auto, auto) -> av::rt::awaitable<void> { co_return; });
        av::rt::block_on(manager->restore_transfer_journal(dir / "transfers.json"));
        av::rt::block_on(manager->enqueue_transfers(std::move(jobs)));
    }
    ~Queue() { fs::remove_all(dir); }
};

void TrayPass(benchmark::State& state) {
    Queue queue(int(state.range(0)));
    av::tray::TrayProgress progress;
    for (auto _ : state) {
        auto pass = progress.pass(queue.manager->snapshot_transfers());
        benchmark::DoNotOptimize(pass);
    }
    state.counters["transfers"] = double(state.range(0));
}
BENCHMARK(TrayPass)->Arg(0)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The tooltip alone, over a snapshot taken once: what the pass costs beyond copying the queue.
void TooltipOnly(benchmark::State& state) {
    Queue queue(int(state.range(0)));
    const auto snapshot = queue.manager->snapshot_transfers();
    av::tray::TrayProgress progress;
    for (auto _ : state) {
        auto pass = progress.pass(snapshot);
        benchmark::DoNotOptimize(pass);
    }
}
BENCHMARK(TooltipOnly)->Arg(0)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
