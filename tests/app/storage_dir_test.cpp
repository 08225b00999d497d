/*
 * Pins down where the program keeps its data, using made-up variables and real temporary folders.
 * A table drives portable_data_dir, which only decides on a path and creates nothing. The later
 * tests cover the per-user folders and resolve_storage_dir, which takes the portable folder if
 * there is one, else the per-user one, and creates it. Variables reach the code through the lookup
 * that FakeEnv hands out, so each test states its whole environment.
 */
#include "fake_env.hpp"
#include "temp_dir.hpp"

#include "app/storage_dir.hpp"
#include "base/error.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

namespace av {
namespace {
namespace fs = std::filesystem;
using test::FakeEnv;
using test::TempDir;

// `name` becomes the suffix of the test's name, so GoogleTest needs it unique in the table and
// made of letters, digits and underscores.
struct PortableCase {
    const char* name;
    std::map<std::string, std::string> vars;
    // A leading "->" makes a dangling symbolic link named by the rest; other text makes an empty
    // file.
    std::vector<std::string> markers;  // entries beside the program; a trailing "/" makes a folder
    // When false, nullopt is passed as the program path although the folder and its markers still
    // exist on disk.
    bool program_known;
    bool portable;
};

class PortableModeTest : public ::testing::TestWithParam<PortableCase> {};

TEST_P(PortableModeTest, DecidesFromVariablesMarkersAndProgramFolder) {
    const auto& c = GetParam();
    TempDir dir;
    fs::path program = dir / "bin" / "ambrel-data";
    // Only the parent folder is made, never the program file, so the decision has to work from the
    // path alone.
    fs::create_directories(program.parent_path());
    for (const auto& marker : c.markers) {
        if (marker.ends_with('/'))
            fs::create_directories(program.parent_path() / marker);
        else if (marker.starts_with("->"))
            fs::create_symlink(dir / "missing", program.parent_path() / marker.substr(2));
        else
            std::ofstream(program.parent_path() / marker) << "";
    }
    auto result =
        portable_data_dir(FakeEnv{c.vars}.lookup(), c.program_known ? std::optional<fs::path>(program) : std::nullopt);
    if (c.portable) {
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(*result, program.parent_path() / "data");
        EXPECT_FALSE(fs::exists(*result)) << "the folder is not created";
    } else {
        EXPECT_FALSE(result.has_value());
    }
}

// The accepted words are matched without regard to case but not trimmed: "TRUE" and "Yes" count, "
// 1" does not. Either variable is enough, so "0" in the first does not veto "yes" in the second. A
// marker may be a file or a folder, but a link to nothing does not count. Without a program path
// there is no folder to be portable in, whatever the variables say.
INSTANTIATE_TEST_SUITE_P(
    Cases, PortableModeTest,
    ::testing::Values(PortableCase{"nothing", {}, {}, true, false},
                      PortableCase{"true_in_capitals", {{"AMBREL_DATA_PORTABLE", "TRUE"}}, {}, true, true},
                      PortableCase{"yes_capital_y", {{"AMBREL_DATA_PORTABLE", "Yes"}}, {}, true, true},
                      PortableCase{"one", {{"AMBREL_DATA_PORTABLE", "1"}}, {}, true, true},
                      PortableCase{"leading_space", {{"AMBREL_DATA_PORTABLE", " 1"}}, {}, true, false},
                      PortableCase{"word_on", {{"AMBREL_DATA_PORTABLE", "on"}}, {}, true, false},
                      PortableCase{"empty", {{"AMBREL_DATA_PORTABLE", ""}}, {}, true, false},
                      PortableCase{"predecessor_variable", {{"AMBREL_S3_CLIENT_PORTABLE", "true"}}, {}, true, true},
                      PortableCase{"first_off_second_on",
                                   {{"AMBREL_DATA_PORTABLE", "0"}, {"AMBREL_S3_CLIENT_PORTABLE", "yes"}},
                                   {},
                                   true,
                                   true},
                      PortableCase{
                          "variable_without_program_folder", {{"AMBREL_DATA_PORTABLE", "true"}}, {}, false, false},
                      PortableCase{"marker", {}, {"ambrel-data.portable"}, true, true},
                      PortableCase{"predecessor_marker_alone", {}, {"ambrel-s3-client.portable"}, true, true},
                      PortableCase{"marker_is_a_folder", {}, {"ambrel-data.portable/"}, true, true},
                      PortableCase{"marker_is_a_dangling_link", {}, {"->ambrel-data.portable"}, true, false},
                      PortableCase{"marker_without_program_folder", {}, {"ambrel-data.portable"}, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UserFoldersTest, FollowXdgVariablesOnlyWhenAbsolute) {
    FakeEnv env{{{"HOME", "/home/ana"}}};
    EXPECT_EQ(user_data_dir(env.lookup()), fs::path("/home/ana/.local/share"));
    EXPECT_EQ(user_config_dir(env.lookup()), fs::path("/home/ana/.config"));
    EXPECT_EQ(app_data_dir(env.lookup()), fs::path("/home/ana/.local/share/cloud.ambrel.data"));
    EXPECT_EQ(app_log_dir(env.lookup()), fs::path("/home/ana/.local/share/cloud.ambrel.data/logs"));

    // An absolute value replaces the HOME default, while the relative one is ignored and the
    // config folder stays at /home/ana/.config.
    env.vars["XDG_DATA_HOME"] = "/data/xdg";
    env.vars["XDG_CONFIG_HOME"] = "relative/config";
    EXPECT_EQ(app_data_dir(env.lookup()), fs::path("/data/xdg/cloud.ambrel.data"));
    EXPECT_EQ(user_config_dir(env.lookup()), fs::path("/home/ana/.config"));
}

TEST(StorageFolderTest, PortableFolderIsCreatedBesideTheProgram) {
    TempDir dir;
    fs::path program = dir / "app" / "ambrel-data";
    FakeEnv env{{{"HOME", (dir / "home").string()}, {"AMBREL_DATA_PORTABLE", "1"}}};
    EXPECT_EQ(resolve_storage_dir(env.lookup(), program), dir / "app" / "data");
    EXPECT_TRUE(fs::is_directory(dir / "app" / "data"));
    // HOME names a folder that does not exist yet, so this shows that portable mode left the
    // per-user location alone.
    EXPECT_FALSE(fs::exists(dir / "home"));
}

TEST(StorageFolderTest, PerUserFolderIsCreatedWithItsParents) {
    TempDir dir;
    // HOME is left out: an absolute XDG_DATA_HOME has to be enough. Neither `deep` nor `share`
    // exists beforehand.
    FakeEnv env{{{"XDG_DATA_HOME", (dir / "deep" / "share").string()}}};
    EXPECT_EQ(resolve_storage_dir(env.lookup(), dir / "bin" / "ambrel-data"),
              dir / "deep" / "share" / "cloud.ambrel.data");
    EXPECT_TRUE(fs::is_directory(dir / "deep" / "share" / "cloud.ambrel.data"));
}

TEST(StorageFolderTest, FolderThatCannotBeCreatedIsAnIoError) {
    TempDir dir;
    // A regular file stands where a parent folder is needed, which fails with ENOTDIR even for
    // root; a folder without write permission would not stop root.
    std::ofstream(dir / "file") << "x";
    FakeEnv env{{{"XDG_DATA_HOME", (dir / "file").string()}}};
    try {
        resolve_storage_dir(env.lookup(), std::nullopt);
        FAIL() << "a folder under a file was created";
    } catch (const AppError& e) {
        EXPECT_EQ(e.kind(), AppError::Kind::IoError);
        EXPECT_NE(e.text().find("Not a directory"), std::string::npos) << e.text();
    }
}

}  // namespace
}  // namespace av
