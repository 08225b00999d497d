// Journal cost with 10,000 queued jobs: what one status change costs its caller, how many bytes
// reach the disk per change once saves are gathered, and what one whole save costs (the price of
// every change if each rewrote the file).
//
//   build/bench/bench_transfer_journal [--benchmark_min_time=2]
#include "base/ids.hpp"
#include "platform/runtime/runtime.hpp"
#include "transfer/manager.hpp"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
constexpr int kJobs = 10000;

// Bytes this process has handed to write() so far.
double written_bytes() {
    std::ifstream io("/proc/self/io");
    std::string name;
    double value = 0;
    while (io >> name >> value)
        if (name == "wchar:") return value;
    return 0;
}

struct Journal {
    fs::path dir;
    std::shared_ptr<av::TransferManager> manager;
    std::vector<std::string> ids;

    Journal() {
        dir = fs::temp_directory_path() / ("av-journal-bench-" + av::new_uuid_v4());
        fs::create_directories(dir);
        std::vector<av::TransferJob> jobs;
        for (int i = 0; i < kJobs; ++i) {
            auto job = av::new_transfer_job(av::TransferType::Upload, "profile-" + std::to_string(i % 3), "bucket",
                                            "eu-west-1", "photos/2024/" + std::to_string(i) + ".jpg",
                                            "/home/user/Pictures/2024/" + std::to_string(i) + ".jpg", 4 << 20);
            job.parent_group_id = "group";
            job.group_name = "s3://bucket/photos/";
            ids.push_back(job.id);
            jobs.push_back(std::move(job));
        }
        // No runner is ever started: the jobs stay queued and only change status. (Read back from
        // a journal they would count as interrupted and finished, and only 1,000 would be kept.)
        manager = std::make_shared<av::TransferManager>([](auto, auto, auto) -> av::rt::awaitable<void> { co_return; });
        av::rt::block_on(manager->restore_transfer_journal(dir / "transfers.json"));
        av::rt::block_on(manager->enqueue_transfers(std::move(jobs)));
    }
    ~Journal() { fs::remove_all(dir); }
};

void StatusChange(benchmark::State& state) {
    Journal journal;
    std::uint64_t changes = 0;
    for (auto _ : state) {
        const auto& id = journal.ids[changes % kJobs];
        journal.manager->set_transfer_status(
            id, changes / kJobs % 2 ? av::TransferStatus::pending() : av::TransferStatus::in_progress());
        ++changes;
    }
    // After the timed loop: the writes the changes asked for.
    av::rt::block_on(journal.manager->flush_transfer_journal());
    auto size = fs::file_size(journal.dir / "transfers.json");
    state.counters["journal_MiB"] = static_cast<double>(size) / (1 << 20);
    state.counters["changes"] = static_cast<double>(changes);
}
BENCHMARK(StatusChange)->Unit(benchmark::kMicrosecond)->Iterations(20000);

// The same changes, then the disk traffic they caused.
void BytesPerChange(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        Journal journal;
        state.ResumeTiming();
        auto started = std::chrono::steady_clock::now();
        double before = written_bytes();
        for (int i = 0; i < 20000; ++i)
            journal.manager->set_transfer_status(journal.ids[i % kJobs], i / kJobs % 2
                                                                             ? av::TransferStatus::pending()
                                                                             : av::TransferStatus::in_progress());
        av::rt::block_on(journal.manager->flush_transfer_journal());
        auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        double bytes = written_bytes() - before;
        state.PauseTiming();
        state.counters["bytes_per_change"] = bytes / 20000;
        auto size = fs::file_size(journal.dir / "transfers.json");
        state.counters["seconds_for_20000_changes"] = seconds;
        state.counters["journal_MiB"] = static_cast<double>(size) / (1 << 20);
        state.ResumeTiming();
    }
}
BENCHMARK(BytesPerChange)->Unit(benchmark::kMillisecond)->Iterations(1);

// One awaited save of the whole list: serialisation and the flushed write of about 5 MiB.
void WholeSave(benchmark::State& state) {
    Journal journal;
    for (auto _ : state) av::rt::block_on(journal.manager->save_transfer_journal());
}
BENCHMARK(WholeSave)->Unit(benchmark::kMillisecond);

// Copying the list under the job lock, which a write does once for all the changes it carries.
void CopyUnderLock(benchmark::State& state) {
    Journal journal;
    for (auto _ : state) benchmark::DoNotOptimize(journal.manager->snapshot_transfers());
}
BENCHMARK(CopyUnderLock)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
