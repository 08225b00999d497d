// The real rclone and restic placed beside the program by the build, a storage folder per test,
// and small file-tree helpers.
#pragma once
#include "backup/engines/rclone.hpp"
#include "backup/engines/restic.hpp"
#include "platform/runtime/runtime.hpp"
#include "temp_dir.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace av::test {

inline std::filesystem::path built_rclone() { return av::test::binary_dir() / "ambrel-rclone"; }
inline std::filesystem::path built_restic() { return av::test::binary_dir() / "ambrel-restic"; }

inline void write_text(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A folder holding `count` small files in a few subfolders.
inline void make_tree(const std::filesystem::path& root, int count) {
    for (int i = 0; i < count; ++i)
        write_text(root / ("d" + std::to_string(i % 10)) / ("f" + std::to_string(i) + ".txt"),
                   "file " + std::to_string(i) + "\n");
}

// An engine through a wrapper in `dir` that notes the subcommand of each start (its argument number
// `subcommand_at`: rclone's runs put `--config` and `--cache-dir` before it), so that a test can
// say which commands a step started.
class NotedStarts {
public:
    enum class Timing { None, WallTime };

    // Each start is noted as its subcommand, followed by those of `flags` that it was given. With
    // WallTime the engine runs as the wrapper's child and each start's nanoseconds follow the
    // note (for benchmarks: a kill then reaches the wrapper, not the engine).
    NotedStarts(const std::filesystem::path& dir, const std::filesystem::path& program, int subcommand_at,
                const std::vector<std::string>& flags = {}, Timing timing = Timing::None)
        : wrapper_(dir / ("noting-" + program.filename().string())), log_(dir / "engine-starts.log") {
        std::string script = "#!/bin/sh\nnoted=\"${" + std::to_string(subcommand_at) + "}\"\n";
        for (const auto& flag : flags)
            script += "for word in \"$@\"; do [ \"$word\" = '" + flag + "' ] && noted=\"$noted " + flag + "\"; done\n";
        const std::string engine = "'" + program.string() + "' \"$@\"\n";
        if (timing == Timing::None) {
            script += "printf '%s\\n' \"$noted\" >> '" + log_.string() + "'\nexec " + engine;
        } else {
            script += "[ \"$noted\" = version ] && exec " + engine + "began=$(date +%s%N)\n" + engine +
                      "ended=$?\nprintf '%s %s\\n' \"$noted\" $(( $(date +%s%N) - began )) >> '" + log_.string() +
                      "'\nexit $ended\n";
        }
        write_text(wrapper_, script);
        std::filesystem::permissions(wrapper_, std::filesystem::perms::owner_all);
    }

    const std::filesystem::path& program() const { return wrapper_; }

    // The subcommands started since the last call, in order, without the version probe.
    std::vector<std::string> take() const {
        std::vector<std::string> started;
        {
            std::ifstream log(log_);
            for (std::string line; std::getline(log, line);)
                if (!line.empty() && line != "version") started.push_back(line);
        }
        std::filesystem::remove(log_);
        return started;
    }

    struct TimedStart {
        std::string noted;
        double seconds = 0;
    };
    // With WallTime: the starts since the last call with their wall times.
    std::vector<TimedStart> take_timed() const {
        std::vector<TimedStart> started;
        for (auto& line : take()) {
            const auto space = line.rfind(' ');
            const auto nanoseconds = static_cast<double>(std::stoull(line.substr(space + 1)));
            line.resize(space);
            started.push_back({std::move(line), nanoseconds / 1e9});
        }
        return started;
    }

private:
    std::filesystem::path wrapper_;
    std::filesystem::path log_;
};

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::is_regular_file(built_rclone()))
            << "the build places ambrel-rclone beside the program";
        ASSERT_TRUE(std::filesystem::is_regular_file(built_restic()))
            << "the build places ambrel-restic beside the program";
        engine_ = {built_rclone(), storage_ / "sync-run", storage_ / "sync-cache"};
    }

    backup::RcloneContext context() const { return backup::RcloneContext{engine_, {}, {}, {}, {}}; }

    backup::ResticInvocation restic_local(const std::filesystem::path& repo, const std::string& password) const {
        return backup::restic_env(built_restic(), storage_.path(), repo.string(), {}, password, {}, {});
    }

    TempDir storage_;
    TempDir work_;
    backup::RcloneEngine engine_;
};

}  // namespace av::test
