/*
 * Exercises create_temp_file_beside, which writes content to a `.tmp` file in the target's folder
 * and renames it over the target. The tests look at the target and then at what is left beside it,
 * because a failure at any step must keep the old target and remove the temporary file.
 */
#include "small_tmpfs.hpp"
#include "temp_dir.hpp"

#include "base/error.hpp"
#include "base/temp_file.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace av {
namespace {
namespace fs = std::filesystem;

// Looks at one folder without descending, so callers pass the folder that holds the target.
std::vector<std::string> leftover_temp_files(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with(".tmp")) names.push_back(e.path().filename().string());
    return names;
}

TEST(TempFileTest, TargetWithoutParentFolderIsRefused) {
    // A bare name has an empty parent path and must not end up in the current folder; "/" is its
    // own parent.
    for (const char* target : {"", "/", "profiles.json"}) {
        try {
            create_temp_file_beside(target, "{}");
            ADD_FAILURE() << "wrote to \"" << target << "\"";
        } catch (const AppError& e) {
            EXPECT_EQ(e.text(), "IO error: Missing storage directory") << target;
        }
    }
}

TEST(TempFileTest, CreatesTheFolderAndWritesTheContent) {
    test::TempDir dir;
    fs::path target = dir / "a" / "b" / "profiles.json";
    create_temp_file_beside(target, "{\"profiles\":[]}");
    EXPECT_EQ(test::read_file(target), "{\"profiles\":[]}");
    EXPECT_TRUE(leftover_temp_files(target.parent_path()).empty());
}

TEST(TempFileTest, ReplacementIsPrivateEvenWhenTheOldFileWasOpen) {
    test::TempDir dir;
    fs::path target = dir / "secrets.json";
    // Writing into this file in place would keep its 0644 mode.
    std::ofstream(target) << "a longer old content";
    fs::permissions(target, fs::perms(0644));
    create_temp_file_beside(target, "new");
    EXPECT_EQ(test::read_file(target), "new");
    EXPECT_EQ(fs::status(target).permissions(), fs::perms(0600));
}

TEST(TempFileTest, FailedRenameRemovesTheTemporaryFile) {
    test::TempDir dir;
    fs::path target = dir / "store.json";
    // A file cannot be renamed over a folder, so the failure comes after the content was written.
    // The child shows that the folder survived.
    fs::create_directories(target / "occupied");
    try {
        create_temp_file_beside(target, "{}");
        FAIL() << "renamed over a folder";
    } catch (const AppError& e) {
        EXPECT_EQ(e.kind(), AppError::Kind::IoError);
    }
    EXPECT_TRUE(fs::is_directory(target / "occupied"));
    EXPECT_TRUE(leftover_temp_files(dir.path()).empty());
}

TEST(TempFileTest, DiskFullKeepsTheOldTargetAndLeavesNoTemporaryFile) {
    test::TempDir dir;
    auto report = test::run_with_small_tmpfs(dir.path(), 64 * 1024, [&]() -> std::string {
        std::string problems;
        fs::path target = dir / "profiles.json";
        create_temp_file_beside(target, "old content");
        try {
            // 256 KiB cannot fit on the 64 KiB disk.
            create_temp_file_beside(target, std::string(256 * 1024, 'x'));
            problems += "a write larger than the disk succeeded; ";
        } catch (const AppError& e) {
            // Comparing the position with 0 makes this a prefix check: the rest of the temporary
            // name varies.
            if (e.text().find("IO error: No space left on device (os error 28) at path " + (dir / ".tmp").string()) !=
                0)
                problems += "unexpected error text: " + e.text() + "; ";
        }
        if (test::read_file(target) != "old content") problems += "the old target changed; ";
        if (!leftover_temp_files(dir.path()).empty()) problems += "a temporary file remains; ";
        return problems;
    });
    EXPECT_EQ(report, "");
}

}  // namespace
}  // namespace av
