// What the engine benchmarks share: the trees they copy, made once under AV_BENCH_DIR (default
// /var/tmp/av-bench-engines) and reused (10,000 small files in ten folders, one 1 GiB file of
// random bytes); the engine with its private folders; the baselines typed in a shell; the time a
// step spends in each of its progress phases.
#pragma once
#include "backup/engines/engines_fixture.hpp"
#include "backup/engines/progress.hpp"
#include "bench_util.hpp"

#include <chrono>
#include <map>
#include <random>
#include <stdexcept>
#include <vector>

namespace av::bench {

inline std::filesystem::path engine_data_dir() { return data_dir("av-bench-engines"); }

inline const std::filesystem::path& engine_tree(bool big) {
    static const auto small =
        made_once(engine_data_dir() / "small", [](const std::filesystem::path& dir) { test::make_tree(dir, 10000); });
    static const auto large = made_once(engine_data_dir() / "big", [](const std::filesystem::path& dir) {
        std::ofstream out(dir / "big.bin", std::ios::binary);
        std::mt19937_64 random(3);
        std::vector<std::uint64_t> block(1 << 17);
        for (int i = 0; i < 1024; ++i) {
            for (auto& word : block) word = random();
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
        }
    });
    return big ? large : small;
}

// A storage folder with the engine's private folders, a root for local destinations and the empty
// configuration file the typed commands are given (the runner writes one of its own per run).
struct EngineBench {
    test::TempDir storage, local;
    backup::RcloneEngine engine{test::built_rclone(), storage / "sync-run", storage / "sync-cache"};
    std::filesystem::path config = storage / "typed.conf";

    EngineBench() {
        std::filesystem::create_directories(engine.run_dir);
        std::filesystem::create_directories(engine.cache_dir);
        std::ofstream(config).flush();
    }

    // rclone with `args` and the remote's pairs as typed in a shell, same configuration and cache.
    std::string typed(const backup::EngineRemote& remote, std::vector<std::string> args) const {
        args.insert(args.begin(), {"--config", config.string(), "--cache-dir", engine.cache_dir.string()});
        return shell_line(remote.env, engine.program.string(), args, storage / "typed.log");
    }

    // Removes a copy between rounds (not timed).
    void remove(backup::RcloneContext& ctx, const std::string& path) const {
        auto gone = rt::block_on(backup::run_rclone_for(ctx, {"purge", path}, std::nullopt));
        if (!gone.success) throw std::runtime_error(backup::describe_engine_failure(gone, "Removing the copy"));
    }
};

inline void run_typed(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// Seconds spent in each progress phase of a step.
struct PhaseClock {
    std::map<std::string, double> seconds;
    std::string phase;
    std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();

    void enter(const std::string& next) {
        auto now = std::chrono::steady_clock::now();
        if (!phase.empty()) seconds[phase] += std::chrono::duration<double>(now - since).count();
        phase = next;
        since = now;
    }
    backup::ProgressSink sink() {
        return [this](const backup::SyncProgress& progress) {
            if (progress.phase != phase) enter(progress.phase);
        };
    }
};

}  // namespace av::bench
