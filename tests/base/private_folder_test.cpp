/*
 * Checks on real temporary directories that a private folder ends with mode 0700, whether it is
 * new, already there with looser rights, or left full by an earlier run. make_private_folder keeps
 * what the folder holds, while make_empty_private_folder clears it. A path that cannot become a
 * folder has to end in AppError.
 */
#include "base/private_folder.hpp"

#include "base/error.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace av {
namespace {

mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask drops the file type but keeps set-user-ID, set-group-ID and sticky, so a stray
    // special bit also fails the comparison with 0700.
    return st.st_mode & 07777;
}

TEST(PrivateFolderTest, NewAndLooseFoldersEndOwnerOnly) {
    test::TempDir dir;
    auto nested = dir / "a" / "b" / "private";
    make_private_folder(nested);
    EXPECT_EQ(mode_of(nested), 0700u);

    auto loose = dir / "loose";
    std::filesystem::create_directory(loose);
    ::chmod(loose.c_str(), 0755);
    std::ofstream(loose / "kept") << "x";
    make_private_folder(loose);
    EXPECT_EQ(mode_of(loose), 0700u);
    EXPECT_TRUE(std::filesystem::exists(loose / "kept"));
}

TEST(PrivateFolderTest, AnEmptyPrivateFolderReplacesWhatAnEarlierRunLeft) {
    test::TempDir dir;
    const auto folder = dir / "staging" / "plan";
    for (bool earlier_run : {false, true}) {
        if (earlier_run) {
            std::filesystem::create_directories(folder / "machine");
            std::ofstream(folder / "machine" / "disk.qcow2") << "left over";
            ::chmod(folder.c_str(), 0755);
        }
        make_empty_private_folder(folder);
        ASSERT_TRUE(std::filesystem::is_directory(folder)) << earlier_run;
        EXPECT_TRUE(std::filesystem::is_empty(folder)) << earlier_run;
        EXPECT_EQ(mode_of(folder), 0700u) << earlier_run;
    }
}

TEST(PrivateFolderTest, AFileInTheWayIsAnError) {
    test::TempDir dir;
    std::ofstream(dir / "file") << "x";
    EXPECT_THROW(make_private_folder(dir / "file" / "inside"), AppError);
}

}  // namespace
}  // namespace av
