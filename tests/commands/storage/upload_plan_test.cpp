// The upload plan of a selection of local files and folders, on a real folder tree.
#include "transfer/upload_plan.hpp"
#include "error_text.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>

namespace av {
namespace {

using test::error_of;

// Creates the parent folders first, since an ofstream makes the file but not the folders on its
// way. The default body makes a file of one byte.
void write_file(const std::filesystem::path& path, const std::string& body = "x") {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << body;
}

class UploadPlan : public ::testing::Test {
protected:
    test::TempDir dir;
};

TEST_F(UploadPlan, FilesAndFoldersBecomeKeysAndGroups) {
    write_file(dir / "notes.txt", "12345");
    write_file(dir / "photos" / "a.jpg");
    write_file(dir / "photos" / "2020" / "b.jpg");
    ::mkfifo((dir / "pipe").c_str(), 0600);

    // Three paths go in and three entries come out, but they don't pair up: the pipe is left out
    // without an error, and the folder gives two files.
    auto plan = plan_upload_paths({dir / "notes.txt", dir / "pipe", dir / "photos"}, "up/", "bucket");
    ASSERT_EQ(plan.size(), 3u);
    EXPECT_EQ(plan[0].key, "up/notes.txt");
    EXPECT_EQ(plan[0].size, 5u);
    EXPECT_FALSE(plan[0].group_id);
    EXPECT_EQ(plan[0].group_label, "");

    // A set, because the order of the files inside a folder is not fixed here; the loop starts at
    // 1 to skip notes.txt, which has no group.
    std::set<std::string> folder_keys;
    for (std::size_t i = 1; i < plan.size(); ++i) {
        folder_keys.insert(plan[i].key);
        EXPECT_EQ(plan[i].group_id, plan[1].group_id);
        EXPECT_EQ(plan[i].group_label, "s3://bucket/up/photos");
    }
    // The loop above would also pass if both ids were empty, so the presence of the id is checked
    // by itself.
    ASSERT_TRUE(plan[1].group_id);
    EXPECT_EQ(plan[1].group_id->size(), 36u);
    EXPECT_EQ(folder_keys, (std::set<std::string>{"up/photos/a.jpg", "up/photos/2020/b.jpg"}));

    // Each selected folder is its own group.
    write_file(dir / "music" / "c.mp3");
    auto two = plan_upload_paths({dir / "photos", dir / "music"}, "", "bucket");
    // The front entry comes from photos and the back one from music, as the plan keeps the order
    // of the selection.
    EXPECT_NE(two.front().group_id, two.back().group_id);
    EXPECT_EQ(two.back().group_label, "s3://bucket/music");
}

TEST_F(UploadPlan, RefusalsLeaveNoPartialPlan) {
    write_file(dir / "x" / "a.txt");
    write_file(dir / "y" / "a.txt");
    // Both files are called a.txt, and a file selected directly adds just its name to the prefix,
    // so both become backup/a.txt.
    EXPECT_EQ(error_of([&] {
                  plan_upload_paths({dir / "x" / "a.txt", dir / "y" / "a.txt"}, "backup/", "b");
              }),
              "IO error: Multiple files map to backup/a.txt");

    // The link points to a readable regular file, so the refusal is about the link itself and not
    // a broken target.
    std::filesystem::create_symlink(dir / "x" / "a.txt", dir / "link.txt");
    EXPECT_EQ(error_of([&] { plan_upload_paths({dir / "link.txt"}, "", "b"); }),
              "IO error: " + (dir / "link.txt").string() + " is a symbolic link. Select its target instead.");

    auto missing = error_of([&] { plan_upload_paths({dir / "missing"}, "", "b"); });
    EXPECT_TRUE(missing.starts_with("IO error: Cannot read " + (dir / "missing").string() + ": ")) << missing;

    // E9 is a whole letter in Latin-1, but in UTF-8 it opens a three-byte sequence, which the dot
    // after it cannot continue.
    const std::string latin1 = "caf\xE9.txt";
    write_file(dir / latin1);
    EXPECT_EQ(error_of([&] { plan_upload_paths({dir / latin1}, "", "b"); }),
              "IO error: Filename is not valid Unicode: " + (dir / latin1).string());
}

TEST_F(UploadPlan, AFolderKeepsItsNameHoweverItsPathEnds) {
    write_file(dir / "photos" / "a.jpg");
    // A std::filesystem::path that ends in a slash has an empty filename(), so taking the name
    // from there would lose "photos" from the key and the label.
    for (const std::string ending : {"", "/", "//"}) {
        SCOPED_TRACE("photos" + ending);
        auto plan = plan_upload_paths({(dir / "photos").string() + ending}, "up/", "b1");
        ASSERT_EQ(plan.size(), 1u);
        EXPECT_EQ(plan[0].key, "up/photos/a.jpg");
        EXPECT_EQ(plan[0].group_label, "s3://b1/up/photos");
    }
}

TEST_F(UploadPlan, AtMostOneHundredThousandFiles) {
    // Two folders of 50,000 empty files, then one more file.
    for (const char* folder : {"one", "two"}) {
        std::filesystem::create_directories(dir / folder);
        for (int i = 0; i < 50'000; ++i) {
            int fd = ::open((dir / folder / std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0600);
            ASSERT_GE(fd, 0);
            ::close(fd);
        }
    }
    write_file(dir / "extra");
    // The limit is inclusive: 2 x 50,000 files pass, and the extra one makes 100,001 and is
    // refused.
    EXPECT_EQ(plan_upload_paths({dir / "one", dir / "two"}, "", "b").size(), 100'000u);
    EXPECT_EQ(error_of([&] {
                  plan_upload_paths({dir / "one", dir / "two", dir / "extra"}, "", "b");
              }),
              "Configuration error: This upload exceeds 100,000 files. Select smaller folders.");
}

}  // namespace
}  // namespace av
