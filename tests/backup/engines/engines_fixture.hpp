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
