// A folder backup run (the mirror copy step: both listings, the dry run and change check, the
// copy with its archive folder, the verification) against `rclone sync` followed by `rclone check`
// with the same flags typed in a shell, into a local folder, over SFTP and to moto_server, for
// 10,000 small files (2,000 for moto_server, 8 tiny ones over SFTP too) and one 1 GiB file, into a
// folder not there yet and (".../empty") into one made beforehand and empty; then a
// run with nothing changed against a no-op `rclone sync` followed by the same `rclone check` (and
// the no-op sync alone).
//
//   build/bench/bench_folder_backup [--benchmark_filter=local]
//   AV_BENCH_DIR (default /var/tmp/av-bench-engines) holds the trees, made once and reused.
#include "backup/engines/engine_process.hpp"
#include "backup/engines/peers/peers_fixture.hpp"
#include "backup/plans/service.hpp"
#include "backup/runs/engine/run_state.hpp"
#include "backup/runs/steps/copy_step.hpp"
#include "engine_trees.hpp"

#include <benchmark/benchmark.h>

#include <fstream>
#include <map>
#include <stdexcept>
#include <string_view>

namespace {
namespace fs = std::filesystem;
using namespace av;
using bench::Usage;
using test::PeerKind;

// The place of `folder` on the peer as a plan stores it.
plans::Place plan_place(PeerKind kind, const test::PeerPlace& place) {
    if (kind == PeerKind::Local) return plans::LocalFolder{place.path};
    if (kind == PeerKind::Sftp)
        return plans::ConnectionFolder{test::SftpPeer::shared().connection().id,
                                       place.path.substr(place.path.find(':') + 1)};
    const auto colon = place.path.find(':'), slash = place.path.find('/', colon);
    return plans::AmbrelPlace{"moto", place.path.substr(colon + 1, slash - colon - 1), place.path.substr(slash + 1)};
}

struct Step {
    plans::RunRecord record;
    std::map<std::string, double> phases;  // seconds spent in each progress phase
};

Step run_step(const backup::RcloneEngine& engine, const fs::path& source, PeerKind kind, const test::PeerPlace& place,
              std::int64_t started_at) {
    // The run state whose clock the records read.
    static test::TempDir state_dir;
    static const auto run_state =
        std::make_shared<runs::BackupRuns>(std::make_shared<plans::SyncService>(state_dir.path(), std::nullopt, true));
    runs::CopyJob job;
    job.run.runs = run_state;
    job.run.plan.id = "plan-1";
    job.run.plan.spec.name = "Documents";
    job.run.plan.spec.source = plans::LocalFolder{source.string()};
    job.run.destination.id = "dest-1";
    job.run.destination.destination = plan_place(kind, place);
    job.run.destination.mode = plans::TargetMode::Mirror;
    job.run.plan.spec.targets = {job.run.destination};
    job.run.run_id = "run-" + std::to_string(started_at);
    job.run.cancel = std::make_shared<backup::CancelSource>();
    job.run.started_at = started_at;
    job.source_path = source.string();
    job.destination_path = place.path;
    job.engine = backup::RcloneContext{engine, place.remote, {}, {}, job.run.cancel->signal()};
    bench::PhaseClock clock;
    job.progress = clock.sink();
    Step step;
    step.record = rt::block_on(runs::copy_folder_step(std::move(job)));
    clock.enter("");
    step.phases = std::move(clock.seconds);
    if (step.record.status != plans::RunStatus::Completed)
        throw std::runtime_error("the run ended " + std::string(plans::enum_name(step.record.status)) + ": " +
                                 step.record.message);
    return step;
}

// What each side starts: the engine is a wrapper that notes each start's arguments in a log before
// it becomes rclone (a shell's start, about a millisecond, on both sides alike). Over SFTP the
// loopback sshd's log tells the logins.
struct Starts {
    fs::path log;
    fs::path wrapper;

    explicit Starts(const fs::path& dir, const fs::path& rclone)
        : log(dir / "engine-starts.log"), wrapper(dir / "rclone") {
        std::ofstream(wrapper) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " << bench::shell_quote(log.string())
                               << "\nexec " << bench::shell_quote(rclone.string()) << " \"$@\"\n";
        fs::permissions(wrapper, fs::perms::owner_all);
    }

    static std::size_t lines(const fs::path& file, std::string_view having) {
        std::ifstream in(file);
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);) n += line.find(having) != std::string::npos;
        return n;
    }
    // Engine processes and SSH logins so far.
    std::pair<std::size_t, std::size_t> now(PeerKind kind) const {
        const auto logins = kind == PeerKind::Sftp
                                ? lines(test::SftpPeer::shared().folder() / "log" / "sshd.log", "Accepted publickey")
                                : 0;
        return {lines(log, ""), logins};
    }
};

// Engine processes and SSH logins that `work` caused, added to `counts` under `name`.
template <typename Work>
void counted(const Starts& starts, PeerKind kind, std::map<std::string, double>& counts, const std::string& name,
             Work&& work) {
    const auto before = starts.now(kind);
    work();
    const auto after = starts.now(kind);
    counts[name + "_engines"] += static_cast<double>(after.first - before.first);
    if (kind == PeerKind::Sftp) counts[name + "_logins"] += static_cast<double>(after.second - before.second);
}

// moto_server takes minutes for 10,000 uploads on a loaded machine: it also runs a smaller tree.
// Over SFTP a tree of a few tiny files shows what each engine start and login costs.
constexpr int kFewerFiles = 2000;
constexpr int kTinyFiles = 8;

// `files` small files, or the 1 GiB file when 0.
fs::path source_tree(int files) {
    if (files == 0 || files == 10000) return bench::engine_tree(files == 0);
    return bench::made_once(bench::engine_data_dir() / ("small-" + std::to_string(files)),
                            [files](const fs::path& dir) { test::make_tree(dir, files); });
}

// The folder a first run goes into: not there yet, or made beforehand and empty (as a user makes
// one for the backup). A bucket prefix without objects is the same either way.
enum class Into { NewFolder, EmptyFolder };

void make_empty_folder(PeerKind kind, const std::string& folder, const fs::path& local_root) {
    if (kind == PeerKind::Local) fs::create_directories(local_root / folder);
    if (kind == PeerKind::Sftp) fs::create_directories(test::SftpPeer::shared().root() / folder);
}

// Each iteration: a first run into a fresh folder and a second with nothing changed, through the
// run engine and typed in a shell, the order swapped every iteration.
void FolderRun(benchmark::State& state, PeerKind kind, int files, Into into) {
    const auto source = source_tree(files);
    bench::EngineBench kit;
    const Starts starts(kit.storage.path(), kit.engine.program);
    kit.engine.program = starts.wrapper;
    // The program asks an engine its version once per start, not once per run.
    rt::block_on(backup::require_engine_version(backup::EngineKind::Rclone, kit.engine.program));
    Usage run_first, run_again, typed_first, typed_again, typed_again_sync;
    std::map<std::string, double> phases, phases_again, counts;
    int round = 0;
    for (auto _ : state) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool engine_run = (turn + round) % 2 == 0;
            const std::string folder = "run-" + std::to_string(round) + (engine_run ? "-engine" : "-typed");
            auto place = test::peer_place(kind, kit.engine, folder, kit.local.path());
            if (into == Into::EmptyFolder) make_empty_folder(kind, folder, kit.local.path());
            backup::RcloneContext ctx{kit.engine, place.remote, {}, {}, {}};
            if (engine_run) {
                Step first, again;
                counted(starts, kind, counts, "run", [&] {
                    run_first +=
                        bench::measure([&] { first = run_step(kit.engine, source, kind, place, 1780000000 + round); });
                });
                counted(starts, kind, counts, "again", [&] {
                    run_again +=
                        bench::measure([&] { again = run_step(kit.engine, source, kind, place, 1780100000 + round); });
                });
                if (again.record.copied_files != 0) throw std::runtime_error("the second run copied files");
                for (const auto& [name, seconds] : first.phases) phases[name] += seconds;
                for (const auto& [name, seconds] : again.phases) phases_again[name] += seconds;
            } else {
                const auto sync = kit.typed(place.remote, runs::copy_args("sync", source.string(), place.path, {}));
                const auto check = kit.typed(place.remote, {"check", source.string(), place.path, "--one-way",
                                                            "--fast-list", "--use-json-log", "--log-level", "NOTICE"});
                counted(starts, kind, counts, "sync_check", [&] {
                    typed_first += bench::measure([&] {
                        bench::run_typed(sync);
                        bench::run_typed(check);
                    });
                });
                // Nothing to copy: the sync alone, and followed by the check, as a user would type it.
                counted(starts, kind, counts, "noop_sync_check", [&] {
                    const auto sync_only = bench::measure([&] { bench::run_typed(sync); });
                    typed_again_sync += sync_only;
                    typed_again += sync_only;
                    typed_again += bench::measure([&] { bench::run_typed(check); });
                });
            }
            kit.remove(ctx, place.path);
        }
        ++round;
    }
    const double n = round;
    bench::put_pair(state, "run", run_first, "sync_check", typed_first, n);
    bench::put_pair(state, "again", run_again, "noop_sync_check", typed_again, n, "again_");
    state.counters["noop_sync_s"] = typed_again_sync.wall / n;
    state.counters["noop_sync_cpu_s"] = typed_again_sync.cpu() / n;
    for (const auto& [name, seconds] : phases) state.counters["first_" + name + "_s"] = seconds / n;
    for (const auto& [name, seconds] : phases_again) state.counters["again_" + name + "_s"] = seconds / n;
    for (const auto& [name, count] : counts) state.counters[name] = count / n;
}

const bool registered = [] {
    const std::pair<PeerKind, int> cases[] = {
        {PeerKind::Local, 10000},     {PeerKind::Local, 0},    {PeerKind::Sftp, 10000},       {PeerKind::Sftp, 0},
        {PeerKind::Sftp, kTinyFiles}, {PeerKind::Moto, 10000}, {PeerKind::Moto, kFewerFiles}, {PeerKind::Moto, 0},
    };
    const auto add = [](PeerKind kind, int files, Into into) {
        benchmark::RegisterBenchmark(
            (std::string("FolderRun/") + test::peer_name(kind) + "/" +
             (files == 0 ? std::string("1GiB") : std::to_string(files)) + (into == Into::EmptyFolder ? "/empty" : ""))
                .c_str(),
            FolderRun, kind, files, into)
            ->Iterations(2)
            ->Unit(benchmark::kSecond)
            ->UseRealTime();
    };
    for (const auto& [kind, files] : cases) add(kind, files, Into::NewFolder);
    add(PeerKind::Local, 10000, Into::EmptyFolder);
    add(PeerKind::Sftp, kTinyFiles, Into::EmptyFolder);
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
