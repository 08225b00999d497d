// Local paths of uploads and downloads: the folder scan, the parent-reference check, the paths
// object keys become below a downloaded folder, and the walk below a folder that follows no link.
#include "transfer/local_paths.hpp"
#include "error_text.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>

namespace av {
namespace {
namespace fs = std::filesystem;
using test::error_of;

void touch(const fs::path& p, std::size_t size = 0) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << std::string(size, 'x');
}

TEST(FolderScan, KeysBeginWithTheFolderNameBelowThePrefix) {
    test::TempDir dir;
    touch(dir / "photos/2024/a.jpg", 3);
    touch(dir / "photos/b.txt", 5);
    fs::create_directories(dir / "photos/empty");
    auto files = scan_upload_folder(dir / "photos", "trips/");
    std::map<std::string, std::uint64_t> keys;
    for (const auto& f : files) keys[f.key] = f.size;
    EXPECT_EQ(keys, (std::map<std::string, std::uint64_t>{{"trips/photos/2024/a.jpg", 3}, {"trips/photos/b.txt", 5}}));
    for (const auto& f : scan_upload_folder(dir / "photos/", "docs")) EXPECT_TRUE(f.key.starts_with("docsphotos/"));
    auto single = scan_upload_folder(dir / "photos/b.txt", "x/");
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(single[0].key, "x/b.txt");
    fs::create_directories(dir / "nothing");
    EXPECT_TRUE(scan_upload_folder(dir / "nothing", "").empty());
}

TEST(FolderScan, Refusals) {
    test::TempDir dir;
    touch(dir / "f/a.txt");
    fs::create_symlink(dir / "f/a.txt", dir / "f/link");
    EXPECT_EQ(error_of([&] { scan_upload_folder(dir / "f", ""); }),
              "IO error: Folder upload contains a symbolic link: " + (dir / "f/link").string() +
                  ". Select its target explicitly instead.");
    fs::create_directory_symlink(dir / "f", dir / "g");
    EXPECT_TRUE(error_of([&] {
                    scan_upload_folder(dir / "g", "");
                }).starts_with("IO error: Folder upload contains a symbolic link: "));
    EXPECT_EQ(error_of([&] { scan_upload_folder("/", ""); }), "Configuration error: Choose a folder");
    EXPECT_EQ(error_of([&] { scan_upload_folder("", ""); }), "Configuration error: Choose a folder");
    touch(dir / "h" / std::string("bad\xff.txt"));
    EXPECT_EQ(error_of([&] { scan_upload_folder(dir / "h", ""); }),
              "IO error: Filename is not valid Unicode: " + (dir / "h" / std::string("bad\xff.txt")).string());
    EXPECT_TRUE(error_of([&] {
                    scan_upload_folder(dir / "missing", "");
                }).starts_with("IO error: Folder upload was not queued: "));
}

TEST(FolderScan, AtMostOneHundredThousandFiles) {
    test::TempDir dir;
    fs::create_directories(dir / "many");
    for (int i = 0; i < 100000; ++i) std::ofstream(dir / "many" / std::to_string(i));
    EXPECT_EQ(scan_upload_folder(dir / "many", "").size(), 100000u);
    std::ofstream(dir / "many" / "one-more");
    EXPECT_EQ(error_of([&] { scan_upload_folder(dir / "many", ""); }),
              "Configuration error: Folder upload exceeds 100,000 files. Select smaller folders.");
}

TEST(LocalPaths, ParentReferencesAreRefused) {
    EXPECT_EQ(error_of([] { check_local_path("/home/u/../etc/x"); }),
              "IO error: Invalid path: contains parent directory reference");
    EXPECT_NO_THROW(check_local_path("relative/..name/file"));
    EXPECT_NO_THROW(check_local_path("/does/not/exist"));
}

TEST(LocalPaths, RelativeDownloadPath) {
    // Odd but legal Linux names download; only what cannot be a file below the folder is skipped.
    const std::pair<std::string, std::optional<fs::path>> cases[] = {
        {"a/b.txt", fs::path("a/b.txt")},
        {"a//b", fs::path("a/b")},
        {"/a", fs::path("a")},
        {"C:x", fs::path("C:x")},
        {"x/C:/y", fs::path("x/C:/y")},
        {"a\\b", fs::path("a\\b")},
        {"..\\x", fs::path("..\\x")},
        {"a/", std::nullopt},
        {"./a", std::nullopt},
        {"a/../b", std::nullopt},
        {"..", std::nullopt},
        {"a/.", std::nullopt},
        {"", std::nullopt},
        {"//", std::nullopt},
        {std::string("a\0b", 3), std::nullopt},
    };
    for (const auto& [key, expected] : cases) EXPECT_EQ(relative_download_path(key), expected) << key;
}

// What the walk reached: the first bytes of a file, or the names in a folder.
std::string contents_of(const UniqueFd& fd) {
    char buffer[16];
    ssize_t n = ::pread(fd.get(), buffer, sizeof buffer, 0);
    if (n >= 0) return std::string(buffer, static_cast<std::size_t>(n));
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd/" + std::to_string(fd.get())))
        names.insert(entry.path().filename().string());
    std::string joined;
    for (const auto& name : names) joined += name + ";";
    return joined;
}

TEST(LocalPaths, WalkBelowAFolderFollowsNoLink) {
    test::TempDir dir;
    test::TempDir outside;
    touch(dir / "base/docs/a.txt", 3);
    touch(outside / "secret.txt", 6);
    fs::create_directory_symlink(outside.path(), dir / "base/escape");
    fs::create_symlink(outside / "secret.txt", dir / "base/docs/link.txt");
    UniqueFd base(::open((dir / "base").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(base);

    struct Case {
        const char* relative;
        WalkBelow walk;
        std::string reached;  // or the error
    };
    const Case cases[] = {
        {"docs/a.txt", WalkBelow::OpenFile, "xxx"},
        {"", WalkBelow::OpenFile, "docs;escape;"},
        // Every refusal names the path it concerns; a link is called one.
        {"docs/link.txt", WalkBelow::OpenFile,
         "IO error: docs/link.txt is a symbolic link, and links are not followed here"},
        {"escape/secret.txt", WalkBelow::OpenFile,
         "IO error: escape is a symbolic link, and links are not followed here"},
        {"docs/missing.txt", WalkBelow::OpenFile, "IO error: docs/missing.txt: No such file or directory (os error 2)"},
        {"docs/new/deeper", WalkBelow::MakingFolders, ""},
        {"docs", WalkBelow::MakingFolders, "a.txt;link.txt;new;"},
        {"escape/made", WalkBelow::MakingFolders,
         "IO error: escape is a symbolic link, and links are not followed here"},
        {"docs/a.txt/made", WalkBelow::MakingFolders, "IO error: docs/a.txt: Not a directory (os error 20)"},
    };
    for (const auto& c : cases) {
        std::string reached;
        std::string error = error_of([&] { reached = contents_of(open_below(base.get(), c.relative, c.walk)); });
        EXPECT_EQ(error.empty() ? reached : error, c.reached) << c.relative;
    }
    EXPECT_TRUE(fs::is_directory(dir / "base/docs/new/deeper"));
    EXPECT_EQ(contents_of(UniqueFd(::open(outside.path().c_str(), O_RDONLY | O_DIRECTORY))), "secret.txt;");
}

// What is put in a scanned file's place before its job opens it is never read.
TEST(LocalPaths, AnUploadOpensOnlyTheFileItsFolderScanFound) {
    test::TempDir outside;
    touch(outside / "secret.txt", 6);
    struct Case {
        const char* name;
        std::function<void(const fs::path& folder)> change;
        std::string reached;  // or the error; {file} stands for the scanned file's path
    };
    const Case cases[] = {
        {"unchanged", [](const fs::path&) {}, "xxx"},
        {"appended to", [](const fs::path& f) { std::ofstream(f / "docs/a.txt", std::ios::app) << "y"; }, "xxxy"},
        {"file swapped for a link",
         [&](const fs::path& f) {
             fs::remove(f / "docs/a.txt");
             fs::create_symlink(outside / "secret.txt", f / "docs/a.txt");
         },
         "IO error: photos/docs/a.txt is a symbolic link, and links are not followed here"},
        {"folder swapped for a link",
         [&](const fs::path& f) {
             fs::rename(f / "docs", f / "old");
             fs::create_directory_symlink(outside.path(), f / "docs");
             touch(outside / "a.txt", 6);
         },
         "IO error: photos/docs is a symbolic link, and links are not followed here"},
        {"another file under the name",
         [](const fs::path& f) {
             touch(f / "docs/b.txt", 4);
             fs::rename(f / "docs/b.txt", f / "docs/a.txt");
         },
         "IO error: {file} was replaced after the folder was scanned. Upload the folder again."},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        touch(dir / "photos/docs/a.txt", 3);
        auto files = scan_upload_folder(dir / "photos", "");
        ASSERT_EQ(files.size(), 1u);
        ASSERT_TRUE(files[0].origin);
        c.change(dir / "photos");
        std::string reached;
        std::string error =
            error_of([&] { reached = contents_of(open_upload_source(files[0].local_path, files[0].origin.get())); });
        std::string expected = c.reached;
        if (auto at = expected.find("{file}"); at != std::string::npos)
            expected.replace(at, 6, files[0].local_path.string());
        EXPECT_EQ(error.empty() ? reached : error, expected) << c.name;
    }
}

}  // namespace
}  // namespace av
