/*
 * Exercises the copy of data from the cloud.ambrel.s3client folders to cloud.ambrel.data with real
 * files under a temporary home. The fixture hands migrate_legacy_data a lookup into a fake
 * environment, so the config and data folders both lie inside that home. The tests compare the
 * returned outcomes, config folder first and data folder second, with what is on disk. Some pass
 * the outcomes on to log_legacy_migration and check the captured lines. The disk-full case calls
 * copy_legacy_folder directly, with its target on a small tmpfs.
 */
#include "fake_env.hpp"
#include "log_capture.hpp"
#include "small_tmpfs.hpp"
#include "temp_dir.hpp"

#include "app/legacy_data.hpp"
#include "base/error.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

namespace av {
namespace {
namespace fs = std::filesystem;
using Outcome = LegacyMigration::Outcome;

// Creates the parents first, so a test can name a deeply nested file in a single call.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

std::vector<Outcome> outcomes_of(const std::vector<LegacyMigration>& migrations) {
    std::vector<Outcome> outcomes;
    for (const auto& m : migrations) outcomes.push_back(m.outcome);
    return outcomes;
}

// Two entries, because an unneeded copy is still reported for the config folder and for the data
// folder. An empty vector means something else: portable mode, where no pair is considered at all.
const std::vector<Outcome> kNothingCopied = {Outcome::NotCopied, Outcome::NotCopied};

// Looks at direct children only, so pass the folder that holds the new folder, not the new folder
// itself. The directory must exist, since directory_iterator throws otherwise.
bool has_staging_folder(const fs::path& dir) {
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with(".migrating-")) return true;
    return false;
}

class LegacyDataTest : public ::testing::Test {
protected:
    // Must stay the first member: the paths and the environment below are initialised from it, and
    // members are initialised in the order of their declaration.
    test::TempDir home;
    fs::path config = home / "config";
    fs::path data = home / "share";
    test::FakeEnv env{
        {{"HOME", home.path().string()}, {"XDG_CONFIG_HOME", config.string()}, {"XDG_DATA_HOME", data.string()}}};
    // Only a path; no test creates this file. It is passed along so that portable mode has a
    // program location to work with.
    fs::path program = home / "bin" / "ambrel-data";

    std::vector<LegacyMigration> migrate() { return migrate_legacy_data(env.lookup(), program); }
};

TEST_F(LegacyDataTest, CopiesBothFoldersWithoutCachesOrLinks) {
    fs::path old_config = config / "cloud.ambrel.s3client";
    write(old_config / "profiles.json", "{\"profiles\":[]}");
    write(old_config / "Cache" / "big.bin", "cache");
    // Differs from the skipped folder only in case, which shows that the name match is exact.
    write(old_config / "cache" / "kept.txt", "lower-case cache is data");
    write(old_config / "nested" / "Cache" / "deep.bin", "cache at depth");
    write(old_config / "nested" / "notes.txt", "notes");
    // Group-readable but not world-readable, a mode that a freshly created file does not get under
    // the common umask 022, so finding it on the copy means it was carried over.
    fs::permissions(old_config / "nested" / "notes.txt", fs::perms(0640));
    fs::create_symlink(old_config / "profiles.json", old_config / "link.json");
    // Opening a FIFO for reading blocks until a writer appears, so a copy that took the pipe for a
    // regular file would hang here.
    ASSERT_EQ(::mkfifo((old_config / "pipe").c_str(), 0600), 0);
    write(data / "cloud.ambrel.s3client" / "transfers.json", "[]");

    auto outcomes = migrate();

    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0].old_dir, old_config);
    EXPECT_EQ(outcomes[0].new_dir, config / "cloud.ambrel.data");
    EXPECT_EQ(outcomes[0].outcome, Outcome::Copied) << outcomes[0].error;
    EXPECT_EQ(outcomes[1].new_dir, data / "cloud.ambrel.data");
    EXPECT_EQ(outcomes[1].outcome, Outcome::Copied) << outcomes[1].error;

    fs::path copy = config / "cloud.ambrel.data";
    EXPECT_EQ(test::read_file(copy / "profiles.json"), "{\"profiles\":[]}");
    EXPECT_EQ(test::read_file(copy / "cache" / "kept.txt"), "lower-case cache is data");
    EXPECT_EQ(test::read_file(copy / "nested" / "notes.txt"), "notes");
    EXPECT_EQ(fs::status(copy / "nested" / "notes.txt").permissions(), fs::perms(0640));
    EXPECT_FALSE(fs::exists(copy / "Cache"));
    EXPECT_FALSE(fs::exists(copy / "nested" / "Cache"));
    // symlink_status examines the entry itself. A plain exists() follows links, and would report a
    // copied link with a missing target as absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(copy / "link.json")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(copy / "pipe")));
    EXPECT_EQ(test::read_file(data / "cloud.ambrel.data" / "transfers.json"), "[]");
    EXPECT_FALSE(has_staging_folder(config));
    EXPECT_EQ(test::read_file(old_config / "profiles.json"), "{\"profiles\":[]}") << "the old folder is untouched";

    test::LogCapture log;
    log_legacy_migration(outcomes);
    EXPECT_TRUE(log.contains("[info] [ambrel_data_lib::legacy_data] Copied data from " + old_config.string() + " to " +
                             copy.string()));
}

TEST_F(LegacyDataTest, ExistingNewFolderOrFileIsNeverTouched) {
    write(config / "cloud.ambrel.s3client" / "profiles.json", "old");
    write(data / "cloud.ambrel.s3client" / "profiles.json", "old");
    // The two sides cover two kinds of occupied target: an empty folder for config and a regular
    // file for data. Either one must stop the copy, even though the old folders hold data.
    fs::create_directories(config / "cloud.ambrel.data");
    write(data / "cloud.ambrel.data", "a file");

    auto outcomes = migrate();

    EXPECT_EQ(outcomes_of(outcomes), kNothingCopied);
    EXPECT_TRUE(fs::is_empty(config / "cloud.ambrel.data"));
    EXPECT_EQ(test::read_file(data / "cloud.ambrel.data"), "a file");

    // Outcomes of NotCopied must produce no log line at all.
    test::LogCapture log;
    log_legacy_migration(outcomes);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(LegacyDataTest, MissingOldFolderIsNotCopied) {
    // The config side has a file in place of the old folder, and the data side has nothing, so
    // both ways of lacking an old folder are covered.
    write(config / "cloud.ambrel.s3client", "a file, not a folder");
    EXPECT_EQ(outcomes_of(migrate()), kNothingCopied);
    EXPECT_FALSE(fs::exists(config / "cloud.ambrel.data"));
}

TEST_F(LegacyDataTest, SameConfigAndDataFolderGiveOnePair) {
    // Config and data now resolve to the same folder, so the two pairs would be identical and must
    // collapse into one.
    env.vars["XDG_DATA_HOME"] = config.string();
    auto pairs = legacy_data_dirs(env.lookup());
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0].first, config / "cloud.ambrel.s3client");
}

TEST_F(LegacyDataTest, PortableModeMigratesNothing) {
    write(config / "cloud.ambrel.s3client" / "profiles.json", "old");
    env.vars["AMBREL_DATA_PORTABLE"] = "1";
    EXPECT_TRUE(migrate().empty());
    EXPECT_FALSE(fs::exists(config / "cloud.ambrel.data"));
}

TEST_F(LegacyDataTest, PortableVariableWithoutProgramFolderStillMigrates) {
    write(config / "cloud.ambrel.s3client" / "profiles.json", "old");
    env.vars["AMBREL_DATA_PORTABLE"] = "1";
    // The portable variable is set but there is no program path to go with it, so the per-user
    // folders are still used and both pairs are reported.
    auto outcomes = migrate_legacy_data(env.lookup(), std::nullopt);
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0].outcome, Outcome::Copied);
}

TEST_F(LegacyDataTest, FolderWithoutParentFails) {
    write(config / "old" / "a", "x");
    try {
        // A single relative component has an empty parent_path(), which leaves no folder to work
        // in beside the target.
        copy_legacy_folder(config / "old", fs::path("relative"));
        FAIL() << "copied to a folder without a parent";
    } catch (const AppError& e) {
        EXPECT_EQ(e.detail(), "the folder has no parent");
    }
}

// The disk fills up half-way through the copy: nothing is left behind, and the failure is logged.
TEST_F(LegacyDataTest, CopyErrorHalfWayLeavesNoTrace) {
    // The 2-byte file fits into the 128 KiB file system and the 512 KiB one does not, so the copy
    // has to fail in whichever order the folder is read.
    write(config / "cloud.ambrel.s3client" / "small.json", "{}");
    write(config / "cloud.ambrel.s3client" / "zz-large.bin", std::string(512 * 1024, 'x'));
    fs::path new_dir = config / "full" / "cloud.ambrel.data";
    fs::create_directories(config / "full");

    // The body gathers its findings as text instead of asserting, and the comparison with an empty
    // string happens outside, once the report has come back.
    auto report = test::run_with_small_tmpfs(config / "full", 128 * 1024, [&]() -> std::string {
        std::string problems;
        try {
            copy_legacy_folder(config / "cloud.ambrel.s3client", new_dir);
            problems += "the copy onto a full disk succeeded; ";
        } catch (const AppError& e) {
            // The kernel reports a full tmpfs to the file copy as ENOSPC or EIO.
            if (e.kind() != AppError::Kind::IoError) problems += "unexpected error: " + e.text() + "; ";
        }
        if (fs::exists(new_dir)) problems += "the new folder exists; ";
        if (has_staging_folder(config / "full")) problems += "a staging folder remains; ";
        return problems;
    });
    EXPECT_EQ(report, "");

    // Built by hand, so the check of the log wording does not depend on which error the kernel
    // gave above.
    LegacyMigration failed{config / "cloud.ambrel.s3client", new_dir, Outcome::Failed,
                           "No space left on device (os error 28)"};
    test::LogCapture log;
    log_legacy_migration({failed});
    EXPECT_TRUE(log.contains("[warning] [ambrel_data_lib::legacy_data] Could not copy data from " +
                             failed.old_dir.string() + " to " + new_dir.string() +
                             ": No space left on device (os error 28)"));
}

}  // namespace
}  // namespace av
