// The engines' copy and full check of 10,000 small files to each real peer the tests use (a local
// folder, SFTP, SMB, FTPS, WebDAV, moto_server), through the same remotes as the program. The tests
// send a few dozen files; this is where the volume is measured.
//
// Each case copies the tree into a fresh folder on the peer, then checks it with verify_copy
// (VerifyMode::Full, as for a destination that can compare checksums). Counters: copy and check
// seconds, files per second of the copy. AV_BENCH_FILES changes the number of files.
#include "backup/engines/markers.hpp"
#include "backup/engines/peers/peers_fixture.hpp"
#include "bench_util.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <stdexcept>

namespace {
namespace fs = std::filesystem;
using namespace av;
using test::PeerKind;

int file_count() { return static_cast<int>(bench::env_number("AV_BENCH_FILES", 10000)); }

const fs::path& big_tree() {
    static test::TempDir dir;
    static const fs::path tree = [] {
        test::make_tree(dir / "tree", file_count());
        return dir / "tree";
    }();
    return tree;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void CopyAndCheck(benchmark::State& state, PeerKind kind) {
    test::TempDir storage, local;
    backup::RcloneEngine engine{test::built_rclone(), storage / "sync-run", storage / "sync-cache"};
    const auto& tree = big_tree();
    int round = 0;
    double copy_s = 0, check_s = 0;
    for (auto _ : state) {
        auto place = test::peer_place(kind, engine, "bench-" + std::to_string(round++), local.path());
        backup::RcloneContext ctx{engine, std::move(place.remote), {}, {}, {}};
        std::vector<std::string> copied;
        auto t0 = std::chrono::steady_clock::now();
        auto out = rt::block_on(backup::run_rclone_for(ctx, backup::rclone_transfer_args(tree.string(), place.path, 0),
                                                       std::nullopt, [&](const backup::LogLine& line) {
                                                           if (line.object && line.msg.starts_with("Copied"))
                                                               copied.push_back(*line.object);
                                                       }));
        copy_s += seconds_since(t0);
        if (!out.success) throw std::runtime_error(backup::describe_engine_failure(out, "Copying"));
        if (copied.size() != static_cast<std::size_t>(file_count()))
            throw std::runtime_error("copied " + std::to_string(copied.size()) + " files");
        t0 = std::chrono::steady_clock::now();
        auto mismatches =
            rt::block_on(backup::verify_copy(ctx, tree.string(), place.path, copied, backup::VerifyMode::Full));
        check_s += seconds_since(t0);
        if (mismatches != 0) throw std::runtime_error(std::to_string(mismatches) + " files differ after the copy");
    }
    state.counters["copy_s"] = benchmark::Counter(copy_s, benchmark::Counter::kAvgIterations);
    state.counters["check_s"] = benchmark::Counter(check_s, benchmark::Counter::kAvgIterations);
    state.counters["files_per_s"] = benchmark::Counter(static_cast<double>(file_count()) * state.iterations() / copy_s);
}

const bool registered = [] {
    for (auto kind : {PeerKind::Local, PeerKind::Sftp, PeerKind::Smb, PeerKind::Ftps, PeerKind::Webdav, PeerKind::Moto})
        benchmark::RegisterBenchmark((std::string("CopyAndCheck/") + test::peer_name(kind)).c_str(), CopyAndCheck, kind)
            ->Iterations(1)
            ->Unit(benchmark::kSecond)
            ->UseRealTime();
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
