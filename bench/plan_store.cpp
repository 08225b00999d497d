// What one change of the plan store costs (copy of the document, serialisation, write + fsync +
// rename) at a realistic size and near the 32 MiB limit, with the peak memory of the changes; and
// the change guard over two listings of 1,000,000 files each.
//
//   build/bench/bench_plan_store [--benchmark_filter=Change]
//   AV_BENCH_DIR (default /var/tmp) holds the store files while a case runs.
#include "backup/plans/change_guard.hpp"
#include "backup/plans/operations.hpp"
#include "backup/plans/store.hpp"
#include "base/temp_file.hpp"
#include "bench_util.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace av::plans;

// The plan and destination counts also drive the index arithmetic below: p * kDestinations + d
// numbers the destinations 0 to 999 without repeats, and Change uses both to pick a target.
constexpr int kPlans = 100;
constexpr int kDestinations = 10;
constexpr double kMiB = 1 << 20;

// The process id keeps two runs started at the same time apart. Cases within one process get the
// same folder again, one after the other.
fs::path bench_dir() { return av::bench::data_dir("") / ("av-plan-store-bench-" + std::to_string(::getpid())); }

// A file path below a source folder, padded with folder names to about `length` characters.
std::string file_path(int n, std::size_t length) {
    // The 24 leaves room for the file name. For n = 0 and length 70 the prefix has 23 characters;
    // two 17-character folders bring it to 57, where 57 + 24 ends the loop, and "report-0.docx"
    // makes it 70. The length therefore moves in steps of 17 and is only approximate. The full n
    // in the file name keeps paths distinct.
    std::string path = "Projects/Client " + std::to_string(n % 97) + "/2024/";
    while (path.size() + 24 < length) path += "Quarter " + std::to_string(path.size() % 4 + 1) + " drafts/";
    return path + "report-" + std::to_string(n) + ".docx";
}

// The samples are the only part that grows with path_length, so document_for can steer the
// document size through them. Everything else is the same in each report.
GuardReport full_report(int n, std::size_t path_length) {
    GuardReport report;
    report.blocked = true;
    // The text agrees with the counts below: 412 updated and 200 deleted make 612 of 2400, which
    // is 25.5%.
    report.reasons = {"612 of 2400 files (25%) would be replaced or deleted in one run; the limit is 20%.",
                      "38 files end in .locked, an extension used by ransomware."};
    report.source_files = 2400;
    report.source_bytes = 9876543210;
    report.destination_files = 2400;
    report.new_files = 38;
    report.updated_files = 412;
    report.deleted_files = 200;
    for (int i = 0; i < static_cast<int>(kMaxGuardSamples); ++i)
        report.samples.push_back((i % 2 ? "replace " : "delete ") + file_path(n * 31 + i, path_length));
    return report;
}

// The number n goes into both the run id and the time, so callers use separate ranges: from 0 for
// last runs, from 100000 for history, from 200000 for runs recorded by Change.
RunRecord run_record(int n, const SyncJob& job, const Target& target, std::size_t path_length) {
    auto record = new_run_record("run-" + std::to_string(n), job.id, job.spec.name, RunTrigger::Schedule,
                                 1765000000 + n, RunStatus::Completed, "Copied 412 files (3.2 GB).");
    record.target_id = target.id;
    record.copied_files = 412;
    record.copied_bytes = 3435973836;
    record.deleted_files = 200;
    record.guard = full_report(n, path_length);
    return record;
}

// 100 plans of 10 destinations, every destination with a last run and every history record with a
// full guard report; `blocked` adds a held run with its report to every destination.
SyncData make_document(std::size_t path_length, bool blocked) {
    SyncData data;
    // A plan's spec.targets and its target states are filled in step, one state per destination,
    // tied by target_id. The plan is moved into the document only once both are complete.
    for (int p = 0; p < kPlans; ++p) {
        SyncJob job;
        job.id = "plan-" + std::to_string(p);
        job.spec.name = "Office files " + std::to_string(p);
        job.spec.source = LocalFolder{"/home/user/Documents/Office " + std::to_string(p)};
        job.spec.exclude = {"*.tmp", "~$*", "Thumbs.db"};
        job.enabled = true;
        job.created_at = job.updated_at = 1760000000;
        for (int d = 0; d < kDestinations; ++d) {
            Target target;
            // Ids continue across plans, so destination 4 of plan 3 is "t34" and no two plans
            // share one.
            target.id = "t" + std::to_string(p * kDestinations + d);
            if (d % 2)
                target.destination = AmbrelPlace{"profile-1", "backups", "office/" + std::to_string(p) + "/"};
            else
                target.destination = LocalFolder{"/media/backup/office-" + std::to_string(p * kDestinations + d)};
            target.schedule = Schedule::daily(static_cast<std::uint8_t>(d), 30);
            target.mode = d % 3 ? TargetMode::Mirror : TargetMode::Copy;
            // Copied, not moved, because the state and its run record below still read the target.
            job.spec.targets.push_back(target);
            TargetState state;
            state.target_id = target.id;
            state.next_run = 1766000000;
            state.last_run = run_record(p * kDestinations + d, job, target, path_length);
            state.last_success_at = 1765000000;
            state.last_source_bytes = 9876543210;
            // The report is numbered by plan, so the ten held runs of a plan carry the same
            // samples and differ in their ids.
            if (blocked) state.blocked = BlockedRun{"held-" + target.id, 1765000000, full_report(p, path_length)};
            job.targets.push_back(std::move(state));
        }
        data.jobs.push_back(std::move(job));
    }
    // History comes last because it reads the finished plans. As 10 divides 100, a plan gets the
    // same destination each time: h = 23 and h = 123 both give plan 23, destination 3.
    for (int h = 0; h < static_cast<int>(kMaxHistory); ++h) {
        const auto& job = data.jobs[h % kPlans];
        data.history.push_back(run_record(100000 + h, job, job.spec.targets[h % kDestinations], path_length));
    }
    return data;
}

// Realistic: paths of about 70 characters. Near the limit: every destination holds a blocked run
// and the paths are as long as it takes to fill 31.5 MiB.
SyncData document_for(int size_case) {
    if (size_case == 0) return make_document(70, false);
    // Measures a document with blocked runs at the starting length of 70, to learn how many bytes
    // are still to be filled. It must come out below the wanted size, since a negative difference
    // can't be cast to an unsigned length.
    const std::size_t base = serialize_sync_data(make_document(70, true)).size();
    // Counts the sample lines: two reports per destination (last run and held run) plus one per
    // history record, times the samples in each. One more character per path adds about one byte
    // per line, so 8,000,000 missing bytes over 100,000 lines would mean 80 more characters each.
    const double samples = (kPlans * kDestinations * 2 + kMaxHistory) * kMaxGuardSamples;
    const double wanted = 31.5 * kMiB;
    return make_document(70 + static_cast<std::size_t>((wanted - static_cast<double>(base)) / samples), true);
}

const char* size_label(int size_case) { return size_case == 0 ? "realistic" : "near 32 MiB"; }

// Owns the folder for the length of one case. Only one may be alive at a time, because all
// instances in a process use the same path and the first to go deletes it. Declare it before
// whatever works inside it, so that it is destroyed last.
struct StoreFolder {
    fs::path dir = bench_dir();
    StoreFolder() { fs::create_directories(dir); }
    ~StoreFolder() { fs::remove_all(dir); }
};

// One finished run recorded through the store, as the run engine does it: copy, change,
// serialise, write + fsync + rename.
void Change(benchmark::State& state) {
    const int size_case = static_cast<int>(state.range(0));
    StoreFolder folder;
    auto store = SyncStore::open(folder.dir / "sync.json");
    // Fills the store before the timed loop, so building the document isn't part of the result.
    store.update([&](SyncData& data) { data = document_for(size_case); });
    // Read once the document is in place; resetting the peak then drops what building it needed,
    // which would otherwise hide the peak of the changes.
    const double resident = av::bench::status_mib("VmRSS");
    av::bench::reset_peak();
    int n = 0;
    for (auto _ : state) {
        // Walks through the plans first and then the destinations: n = 123 would give plan 23,
        // destination 1. The 50 iterations registered below reach plans 0 to 49, each at
        // destination 0.
        const auto& job = store.data().jobs[n % kPlans];
        const auto& target = job.spec.targets[n / kPlans % kDestinations];
        auto record = run_record(200000 + n, job, target, 70);
        store_finish_run(store, job.id, target.id, std::move(record));
        ++n;
    }
    state.SetLabel(size_label(size_case));
    state.counters["file_MiB"] = static_cast<double>(fs::file_size(store.path())) / kMiB;
    state.counters["rss_MiB"] = resident;
    // The peak of the whole process, with the loaded store included; compare it with rss_MiB.
    // Serialise, Open and Guard report only the part above their starting point.
    state.counters["peak_MiB"] = av::bench::status_mib("VmHWM");
}
// The argument is the size case. A fixed iteration count also spares the trial runs the library
// would otherwise make to choose one, each of which would build the document again.
BENCHMARK(Change)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(50);

// The parts of one change on their own.
void CopyDocument(benchmark::State& state) {
    const auto data = document_for(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // The copy is destroyed at the end of each iteration, so the time covers freeing it too.
        SyncData copy = data;
        benchmark::DoNotOptimize(copy);
    }
    state.SetLabel(size_label(static_cast<int>(state.range(0))));
}
BENCHMARK(CopyDocument)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(50);

void Serialise(benchmark::State& state) {
    const auto data = document_for(static_cast<int>(state.range(0)));
    // The document is already resident here, so the extra peak is what serialising adds to it: the
    // text and any working memory.
    const double resident = av::bench::status_mib("VmRSS");
    av::bench::reset_peak();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto text = serialize_sync_data(data);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetLabel(size_label(static_cast<int>(state.range(0))));
    state.counters["file_MiB"] = static_cast<double>(bytes) / kMiB;
    state.counters["extra_peak_MiB"] = av::bench::status_mib("VmHWM") - resident;
}
BENCHMARK(Serialise)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(50);

void WriteFsyncRename(benchmark::State& state) {
    StoreFolder folder;
    // Serialised once up front, which leaves only the file work in the loop.
    const auto text = serialize_sync_data(document_for(static_cast<int>(state.range(0))));
    for (auto _ : state) av::create_temp_file_beside(folder.dir / "sync.json", text);
    state.SetLabel(size_label(static_cast<int>(state.range(0))));
}
BENCHMARK(WriteFsyncRename)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(50);

// Reading the store at start-up (strict parse and conversion into records).
void Open(benchmark::State& state) {
    StoreFolder folder;
    av::create_temp_file_beside(folder.dir / "sync.json",
                                serialize_sync_data(document_for(static_cast<int>(state.range(0)))));
    // The temporary document and its text are gone by now, so neither counts as live data in the
    // baseline.
    const double resident = av::bench::status_mib("VmRSS");
    av::bench::reset_peak();
    for (auto _ : state) {
        // The store goes out of scope in every iteration, so the time includes releasing it and
        // two loaded documents never overlap.
        auto store = SyncStore::open(folder.dir / "sync.json");
        benchmark::DoNotOptimize(store.data().jobs.size());
    }
    state.SetLabel(size_label(static_cast<int>(state.range(0))));
    state.counters["extra_peak_MiB"] = av::bench::status_mib("VmHWM") - resident;
}
BENCHMARK(Open)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(10);

// The change guard over 1,000,000 source and 1,000,000 destination files. Case 0: a day's work
// (1,000 files changed, 100 deleted). Case 1: every source file renamed to ".locked", so a mirror
// plans 1,000,000 new copies and 1,000,000 deletions.
void Guard(benchmark::State& state) {
    constexpr int kFiles = 1000000;
    const bool mass = state.range(0) == 1;
    const double before = av::bench::status_mib("VmRSS");
    FileSizes source, destination;
    std::vector<std::pair<std::string, std::int64_t>> copies;
    std::vector<std::string> deletions;
    for (int i = 0; i < kFiles; ++i) {
        auto path = file_path(i, 45);
        // The destination holds the original files in both cases; only the source side differs.
        destination.emplace(path, 4096 + i % 100000);
        if (mass) {
            // The renamed file is 16 bytes larger than its original: for i = 5, 4117 against 4101.
            // The path is moved only in the last use, since the earlier ones still need its text.
            source.emplace(path + ".locked", 4112 + i % 100000);
            copies.emplace_back(path + ".locked", 4112 + i % 100000);
            deletions.push_back(std::move(path));
        } else {
            // Every thousandth file is one byte larger than at the destination, which makes 1,000
            // changes: for i = 3000, 7097 against 7096, and the copy below carries the same 7097.
            // Remainder 1 of 10,000 picks the 100 deletions and never meets a changed file, so a
            // path is moved at most once.
            source.emplace(path, 4096 + i % 100000 + (i % 1000 == 0));
            if (i % 1000 == 0)
                copies.emplace_back(std::move(path), 4097 + i % 100000);
            else if (i % 10000 == 1)
                deletions.push_back(std::move(path));
        }
    }
    const double inputs = av::bench::status_mib("VmRSS") - before;
    // A second baseline, taken with the inputs in memory, so that the extra peak belongs to the
    // guard alone.
    const double resident = av::bench::status_mib("VmRSS");
    av::bench::reset_peak();
    // Declared outside the loop because the blocked counter reads the last result after timing
    // ends.
    GuardReport report;
    for (auto _ : state) {
        report = check_mirror_guard(GuardInput{.previous_source_bytes = std::nullopt,
                                               .copies = copies,
                                               .deletions = deletions,
                                               .source = source,
                                               .destination = destination,
                                               .settings = {},
                                               .samples = {},
                                               .mirror = true});
        benchmark::DoNotOptimize(report);
    }
    state.SetLabel(mass ? "1,000,000 renamed to .locked" : "1,000 changed, 100 deleted");
    state.counters["inputs_MiB"] = inputs;
    state.counters["extra_peak_MiB"] = av::bench::status_mib("VmHWM") - resident;
    state.counters["blocked"] = report.blocked;
}
BENCHMARK(Guard)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

// All cases run in this one process, which is why each resets the peak before its loop if it
// reports one.
BENCHMARK_MAIN();
