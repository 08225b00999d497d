// Temporary download files: created private beside the destination, never through a link, never
// over an existing file without the replace flag, removed unless committed.
#include "transfer/download_file.hpp"
#include "base/content_type.hpp"
#include "base/error.hpp"
#include "platform/runtime/runtime.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace av {
namespace {
namespace fs = std::filesystem;

// Sorted because directory_iterator gives no fixed order, so callers can compare with a literal
// list. Lists one level only, temporary names included.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The detail of the AppError that `f` throws.
std::string detail_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const AppError& e) {
        return e.detail();
    }
    // Stands for a call that threw nothing, so EXPECT_NE against it asks for some AppError without
    // pinning its text. Another exception type passes through and fails the test.
    return "no error";
}

TEST(DownloadTempFile, WritesBesideTheDestinationAndCommitsIntoPlace) {
    test::TempDir dir;
    auto destination = check_download_destination(open_directory_fd(dir.path()), "a/b/c.txt", false);
    auto file = create_download_temp_file(destination);
    EXPECT_TRUE(file.temp_name().starts_with(".ambrel-data-"));
    // 13 is the length of ".ambrel-data-"; 36 more characters follow it.
    EXPECT_EQ(file.temp_name().size(), 13u + 36u);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "a/b" / file.temp_name()).c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries; 0600 leaves reading and writing
    // to the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    file.write("hello");
    // A second temporary file for the same destination is committed without finishing. The refused
    // commit must also remove it, or its name would turn up in the listing further down.
    EXPECT_EQ(detail_of([&] {
                  auto other = create_download_temp_file(destination);
                  commit_download_temp_file(std::move(other));
              }),
              "Download has not finished writing");
    rt::block_on(finish_download_file(file));
    // Finishing closes the file to writes even though it has not been committed yet.
    EXPECT_EQ(detail_of([&] { file.write("more"); }), "Download is closed");
    commit_download_temp_file(std::move(file));
    EXPECT_EQ(names_in(dir / "a/b"), std::vector<std::string>{"c.txt"});
    EXPECT_EQ(test::read_file(dir / "a/b/c.txt"), "hello");
}

// Ranges arrive out of order and as the network cut them (many small pieces, empty ones); the
// appending writer starts at the beginning whatever was written further on.
TEST(DownloadTempFile, PiecesLandAtTheirPlace) {
    test::TempDir dir;
    auto file = create_download_temp_file(check_download_destination(open_directory_fd(dir.path()), "f", false));
    std::string expected(5000, '\0');
    // The letters repeat every 26 bytes, so a piece landing at a wrong offset shows up: position
    // 1000 holds 'm', position 2500 holds 'e'.
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<char>('a' + i % 26);
    const std::string_view all(expected);
    // The second half first, in 2-byte pieces (more than one pwritev takes) with empty ones between.
    std::vector<std::string_view> pieces;
    for (std::size_t at = 2500; at < all.size(); at += 2) {
        pieces.push_back(all.substr(at, 2));
        pieces.push_back({});
    }
    // The three calls fill [2500, 5000), then [1000, 2500), then [0, 1000). The last one gives no
    // offset and must still start at 0, not after the bytes already written.
    file.write_at(2500, pieces);
    file.write_at(1000, all.substr(1000, 1500));
    file.write(all.substr(0, 1000));
    rt::block_on(finish_download_file(file));
    commit_download_temp_file(std::move(file));
    EXPECT_EQ(test::read_file(dir / "f"), expected);
}

TEST(DownloadTempFile, DroppedUnfinishedLeavesNothing) {
    test::TempDir dir;
    {
        auto file =
            create_download_temp_file(check_download_destination(open_directory_fd(dir.path()), "x.bin", false));
        // Neither finished nor committed: the end of this block destroys the object, and that has
        // to remove the file before the folder is listed.
        file.write(std::string(1000, 'x'));
    }
    EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(DownloadTempFile, ExistingDestinationsAreNeverReplacedWithoutTheFlag) {
    test::TempDir dir;
    std::ofstream(dir / "file") << "old";
    fs::create_directory(dir / "folder");
    // The link's target does not exist, so a check that follows links would call the name free.
    // The link itself has to count as an existing destination.
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    auto base = open_directory_fd(dir.path());
    for (const char* name : {"file", "folder", "dangling"})
        EXPECT_EQ(detail_of([&] { create_download_temp_file(check_download_destination(base, name, false)); }),
                  "The download destination already exists")
            << name;

    // Someone else creates the file while the download runs: the commit refuses, theirs stays.
    auto file = create_download_temp_file(check_download_destination(base, "late", false));
    // The name was free when the temporary file was created and is taken only after finish, so the
    // commit itself has to notice; the earlier check cannot.
    file.write("mine");
    file.finish();
    std::ofstream(dir / "late") << "theirs";
    EXPECT_NE(detail_of([&] { commit_download_temp_file(std::move(file)); }), "no error");
    EXPECT_EQ(test::read_file(dir / "late"), "theirs");

    auto replacing = create_download_temp_file(check_download_destination(base, "file", true));
    replacing.write("new");
    replacing.finish();
    commit_download_temp_file(std::move(replacing));
    EXPECT_EQ(test::read_file(dir / "file"), "new");
    // "late" is still the other writer's file, and no temporary name remains from either the
    // refused or the successful commit.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"dangling", "file", "folder", "late"}));
}

TEST(DownloadTempFile, NeverLeavesTheBaseFolderThroughALink) {
    test::TempDir dir;
    test::TempDir outside;
    fs::create_directory(dir / "base");
    fs::create_directory_symlink(outside.path(), dir / "base/escape");
    auto base = open_directory_fd(dir / "base");
    // The lambda covers both the check and the creation, so either may refuse; what counts is that
    // nothing appears in the folder behind the link.
    EXPECT_NE(detail_of([&] { create_download_temp_file(check_download_destination(base, "escape/x.txt", false)); }),
              "no error");
    EXPECT_TRUE(names_in(outside.path()).empty());
}

TEST(DownloadDestination, Checks) {
    test::TempDir dir;
    auto base = open_directory_fd(dir.path());
    // ".." is refused even where it would resolve inside the base, as in "a/../b", and so is a
    // leading "./".
    for (const char* bad : {"", "/abs", "../up", "a/../b", "./a"})
        EXPECT_EQ(detail_of([&] { check_download_destination(base, bad, false); }), "Invalid download destination")
            << bad;
    // Doubled slashes, an inner "." and a trailing slash are tolerated and normalised away.
    EXPECT_EQ(check_download_destination(base, "a//b/./c/", false).relative_path, fs::path("a/b/c"));
    EXPECT_EQ(detail_of([] { open_download_destination("name.txt", false); }), "Choose a download directory");
    EXPECT_EQ(detail_of([&] { open_download_destination(dir / "missing/name.txt", false); }),
              "No such file or directory (os error 2)");
    // Appending an empty path leaves a trailing separator, so the folder is known but the filename
    // is empty.
    EXPECT_EQ(detail_of([&] { open_download_destination(dir.path() / "", false); }), "Choose a download filename");
}

TEST(ContentType, ByExtensionOfTheLastSegment) {
    EXPECT_EQ(guess_content_type("photo.JPG"), "image/jpeg");
    EXPECT_EQ(guess_content_type("dir.v2/notes.txt"), "text/plain");
    EXPECT_EQ(guess_content_type("data.csv"), "text/csv");
    EXPECT_EQ(guess_content_type("a.tar.gz"), "application/gzip");
    // In turn: no dot, only a leading dot, a dot in the folder name alone, an unknown extension,
    // and a name made of dots. Each falls back to the generic type.
    for (const char* none : {"README", ".bashrc", "dir.d/file", "x.unknownext", ".."})
        EXPECT_EQ(guess_content_type(none), "application/octet-stream") << none;
}

}  // namespace
}  // namespace av
