// What the engine runner adds to rclone: the same `rclone copy` (same arguments, remotes and
// configuration file) once through the runner and once typed in a shell, in turns, into a local
// folder and to moto_server, for 10,000 small files and one 1 GiB file. And `rclone lsf -R` of a
// large tree through the runner: the listing's time, its parse time and this process's peak memory
// while it holds one listing, and two (as the change check does). And the encrypted backup step
// (backup, snapshot guard, clean-up, check) against a plain `restic backup --json` followed by
// `restic check` of the same tree into a local repository, each into a fresh one, then once more
// with nothing changed.
//
//   build/bench/bench_engine_runner [--benchmark_filter=Copy]
//   AV_BENCH_DIR (default /var/tmp/av-bench-engines) holds the trees, made once and reused.
#include "backup/engines/peers/peers_fixture.hpp"
#include "backup/plans/service.hpp"
#include "backup/runs/engine/run_state.hpp"
#include "backup/runs/steps/snapshot_step.hpp"
#include "engine_trees.hpp"

#include <benchmark/benchmark.h>

#include <fstream>
#include <map>
#include <stdexcept>
#include <vector>

namespace {
namespace fs = std::filesystem;
using namespace av;
using bench::Usage;
using test::PeerKind;

constexpr double kMiB = 1 << 20;

// Empty files, 1,000 to a folder.
const fs::path& listing_tree(int files) {
    static std::map<int, fs::path> trees;
    auto& tree = trees[files];
    if (tree.empty())
        tree = bench::made_once(bench::engine_data_dir() / ("list-" + std::to_string(files)),
                                [files](const fs::path& dir) {
                                    for (int i = 0; i < files; ++i) {
                                        auto sub = dir / ("folder-" + std::to_string(i / 1000));
                                        if (i % 1000 == 0) fs::create_directories(sub);
                                        std::ofstream(sub / ("document-" + std::to_string(i) + ".txt"));
                                    }
                                });
    return tree;
}

// One case: each iteration copies the tree through the runner and through the shell into fresh
// folders, the order swapped every iteration; each copy is removed before the next one.
void Copy(benchmark::State& state, PeerKind kind, bool big) {
    const auto& tree = bench::engine_tree(big);
    bench::EngineBench kit;
    Usage runner, shell;
    int round = 0, lines = 0;
    for (auto _ : state) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool through_runner = (turn + round) % 2 == 0;
            const std::string folder = "copy-" + std::to_string(round) + (through_runner ? "-runner" : "-shell");
            auto place = test::peer_place(kind, kit.engine, folder, kit.local.path());
            auto args = backup::rclone_transfer_args(tree.string(), place.path, 0);
            backup::RcloneContext ctx{kit.engine, place.remote, {}, {}, {}};
            if (through_runner) {
                runner += bench::measure([&] {
                    auto out = rt::block_on(
                        backup::run_rclone_for(ctx, args, std::nullopt, [&](const backup::LogLine&) { ++lines; }));
                    if (!out.success) throw std::runtime_error(backup::describe_engine_failure(out, "Copying"));
                });
            } else {
                const auto command = kit.typed(place.remote, args);
                shell += bench::measure([&] { bench::run_typed(command); });
            }
            kit.remove(ctx, place.path);
        }
        ++round;
    }
    const double n = round;
    bench::put_pair(state, "runner", runner, "shell", shell, n);
    state.counters["runner_own_cpu_s"] = runner.own_cpu / n;
    state.counters["log_lines"] = lines / n;
}

// What the runner spends on each log line: the lines of one real copy of the small tree (typed,
// its error stream kept in a file) fed through the runner's line handling with a handler that
// counts them, and through the line reader alone.
void LogLines(benchmark::State& state) {
    bench::EngineBench kit;
    auto place = test::peer_place(PeerKind::Local, kit.engine, "lines", kit.local.path());
    bench::run_typed(
        kit.typed(place.remote, backup::rclone_transfer_args(bench::engine_tree(false).string(), place.path, 0)));
    std::vector<std::string> lines;
    std::ifstream log(kit.storage / "typed.log");
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    double handled_s = 0, read_s = 0;
    std::size_t handled = 0;
    for (auto _ : state) {
        std::vector<std::string> tail;
        backup::LogLineHandler count = [&](const backup::LogLine&) { ++handled; };
        handled_s += bench::measure([&] {
                         for (const auto& line : lines) backup::handle_rclone_error_stream_line(tail, line, count);
                     }).own_cpu;
        read_s += bench::measure([&] {
                      for (const auto& line : lines) benchmark::DoNotOptimize(backup::parse_rclone_log_line(line));
                  }).own_cpu;
    }
    const double per_line = 1e6 / (static_cast<double>(state.iterations()) * static_cast<double>(lines.size()));
    state.counters["lines"] = static_cast<double>(lines.size());
    state.counters["handled"] = static_cast<double>(handled) / static_cast<double>(state.iterations());
    state.counters["handle_us_per_line"] = handled_s * per_line;
    state.counters["read_us_per_line"] = read_s * per_line;
}

// `rclone lsf -R` of the tree through the runner, twice over, keeping both listings (the change
// check holds the source's and the destination's at once). The parse is timed on its own too.
void Listing(benchmark::State& state) {
    const int files = static_cast<int>(state.range(0));
    const auto& tree = listing_tree(files);
    test::TempDir storage;
    backup::RcloneEngine engine{test::built_rclone(), storage / "sync-run", storage / "sync-cache"};
    backup::RcloneContext ctx{engine, {}, {}, {}, {}};
    double list_s = 0, list_cpu_s = 0, parse_s = 0, one_mib = 0, two_mib = 0, text_mib = 0, rss_mib = 0;
    for (auto _ : state) {
        rss_mib = bench::status_mib("VmRSS");
        bench::reset_peak();
        std::optional<std::map<std::string, std::uint64_t>> source, destination;
        auto used =
            bench::measure([&] { source = rt::block_on(backup::rclone_list_files(ctx, tree.string(), {}, false)); });
        list_s += used.wall;
        list_cpu_s += used.own_cpu;
        one_mib = bench::status_mib("VmHWM") - rss_mib;
        destination = rt::block_on(backup::rclone_list_files(ctx, tree.string(), {}, false));
        two_mib = bench::status_mib("VmHWM") - rss_mib;
        if (!source || source->size() != static_cast<std::size_t>(files) || destination->size() != source->size())
            throw std::runtime_error("the listing lost files");
        // The parse alone, from the text rclone printed.
        auto out = rt::block_on(backup::run_rclone_for(
            ctx, {"lsf", "-R", "--files-only", "--format", "sp", "--separator", "\t", "--fast-list", tree.string()},
            std::nullopt));
        text_mib = static_cast<double>(out.stdout_bytes.size()) / kMiB;
        parse_s += bench::measure([&] { benchmark::DoNotOptimize(backup::parse_lsf_listing(out.stdout_bytes)); }).wall;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["list_s"] = list_s / n;
    state.counters["list_own_cpu_s"] = list_cpu_s / n;
    state.counters["parse_s"] = parse_s / n;
    state.counters["output_MiB"] = text_mib;
    state.counters["rss_before_MiB"] = rss_mib;
    state.counters["peak_one_MiB"] = one_mib;
    state.counters["peak_two_MiB"] = two_mib;
}

// Each iteration: two fresh repositories with the same password, one for the step and one for the
// typed `restic backup --json` and `restic check`, each backed up twice (the second time with
// nothing changed). The step's first run is told that the repository is new, as the run engine
// tells it after making one, and its second run gets the first one's record as its reference, as
// the run engine finds it in the run history.
void Encrypted(benchmark::State& state, bool big) {
    const auto& tree = bench::engine_tree(big);
    test::TempDir storage, repositories;
    // Each start's subcommand, "--prune" when it has it, and its wall time.
    const test::NotedStarts starts(storage.path(), test::built_restic(), 1, {"--prune"},
                                   test::NotedStarts::Timing::WallTime);
    auto run_state =
        std::make_shared<runs::BackupRuns>(std::make_shared<plans::SyncService>(storage.path(), std::nullopt, true));
    Usage step_first, step_again, typed_first, typed_again;
    std::map<std::string, double> phases, restic_seconds;
    double starts_first = 0, starts_again = 0, prunes_again = 0;
    int round = 0;
    for (auto _ : state) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool through_step = (turn + round) % 2 == 0;
            auto repository = backup::restic_env(
                through_step ? starts.program() : test::built_restic(), storage.path(),
                (repositories / ("repo-" + std::to_string(round) + (through_step ? "-step" : "-typed"))).string(), {},
                "bench key", {}, {});
            rt::block_on(backup::create_restic_repository(repository));
            if (through_step) {
                starts.take();
                std::vector<plans::RunRecord> history;
                for (auto* used : {&step_first, &step_again}) {
                    runs::EncryptedBackupJob job;
                    job.run.runs = run_state;
                    job.run.plan.id = "plan-1";
                    job.run.plan.spec.name = "Documents";
                    job.run.destination.id = "dest-1";
                    job.run.destination.engine = plans::Engine::Encrypted;
                    job.run.run_id = "run-" + std::to_string(round);
                    job.run.cancel = std::make_shared<backup::CancelSource>();
                    job.run.started_at = 1780000000 + round;
                    job.host_name = "bench";
                    job.new_repository = history.empty();
                    job.recorded = runs::recorded_reference(history, job, tree.string());
                    bench::PhaseClock clock;
                    job.progress = clock.sink();
                    *used += bench::measure([&] {
                        auto record = rt::block_on(runs::run_encrypted_backup(repository, tree.string(), job));
                        if (record.status != plans::RunStatus::Completed)
                            throw std::runtime_error("the encrypted step ended: " + record.message);
                        history.push_back(std::move(record));
                    });
                    const auto taken = starts.take_timed();
                    const std::string run = used == &step_first ? "step_" : "again_step_";
                    (used == &step_first ? starts_first : starts_again) += static_cast<double>(taken.size());
                    for (const auto& [noted, seconds] : taken) {
                        if (used == &step_again) prunes_again += noted == "prune" || noted.ends_with(" --prune");
                        restic_seconds[run + "restic_" + noted.substr(0, noted.find(' ')) + "_s"] += seconds;
                    }
                    clock.enter("");
                    if (used == &step_first)
                        for (const auto& [name, seconds] : clock.seconds) phases[name] += seconds;
                }
            } else {
                // What a user would type for the same safety: the backup, then the repository's check.
                const auto typed = [&](std::vector<std::string> words) {
                    auto args = repository.options;
                    args.insert(args.end(), words.begin(), words.end());
                    return bench::shell_line(repository.env, repository.program.string(), args, storage / "typed.log") +
                           " > /dev/null";
                };
                const auto backup = typed({"backup", "--json", tree.string()});
                const auto check = typed({"check"});
                for (auto* used : {&typed_first, &typed_again})
                    *used += bench::measure([&] {
                        bench::run_typed(backup);
                        bench::run_typed(check);
                    });
            }
        }
        ++round;
    }
    const double n = round;
    bench::put_pair(state, "step", step_first, "backup_check", typed_first, n);
    bench::put_pair(state, "again_step", step_again, "again_backup_check", typed_again, n, "again_");
    for (const auto& [name, seconds] : phases) state.counters["step_" + name + "_s"] = seconds / n;
    for (const auto& [name, seconds] : restic_seconds) state.counters[name] = seconds / n;
    state.counters["step_restic_starts"] = starts_first / n;
    state.counters["again_step_restic_starts"] = starts_again / n;
    state.counters["again_step_prunes"] = prunes_again / n;
}

const bool registered = [] {
    for (auto kind : {PeerKind::Local, PeerKind::Moto})
        for (bool big : {false, true})
            benchmark::RegisterBenchmark(
                (std::string("Copy/") + test::peer_name(kind) + (big ? "/1GiB" : "/10000")).c_str(), Copy, kind, big)
                ->Iterations(2)
                ->Unit(benchmark::kSecond)
                ->UseRealTime();
    for (bool big : {false, true})
        benchmark::RegisterBenchmark((std::string("Encrypted/") + (big ? "1GiB" : "10000")).c_str(), Encrypted, big)
            ->Iterations(2)
            ->Unit(benchmark::kSecond)
            ->UseRealTime();
    benchmark::RegisterBenchmark("LogLines", LogLines)->Iterations(20)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Listing", Listing)
        ->Arg(100000)
        ->Arg(1000000)
        ->Iterations(1)
        ->Unit(benchmark::kSecond)
        ->UseRealTime();
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
