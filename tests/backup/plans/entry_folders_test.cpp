/*
 * Checks how backup entries get folder names that do not collide inside one destination. A table
 * of cases feeds entry names and remembered folders to distinct_entry_folders and compares the
 * result position by position. A second test reads the remembered folders back from a job by
 * target id, the same map type that the first test passes in.
 */
#include "backup/plans/entry_folders.hpp"

#include "backup/engines/markers.hpp"
#include "base/sha256.hpp"

#include <gtest/gtest.h>

namespace av::plans {
namespace {

// The suffix hashes the raw entry name, not its safe form, so "q r" and "q_r" get different
// suffixes.
std::string hashed(const std::string& name) { return "-" + sha256_hex(name).substr(0, 8); }

TEST(EntryFolders, GivenOnceKeptAndNeverShared) {
    struct Case {
        const char* what;
        std::vector<std::string> entries;
        EntryFolders remembered;
        std::vector<std::string> folders;
    };
    // A usable remembered folder goes first, then an entry whose name is already safe, then the
    // rest with a hash suffix. In the fourth case "q r" finds both q_r and its suffixed form taken
    // by literal names, so it ends in "-2". Where "a" and "b" both remember "f", the first keeps
    // it and "b" falls back to its own name.
    const std::vector<Case> cases = {
        {"safe names as they are", {"sales", "stock"}, {}, {"sales", "stock"}},
        {"a lone unsafe name takes its safe name", {"q r"}, {}, {"q_r"}},
        {"look-alikes: the safe one keeps its name", {"q r", "q_r"}, {}, {"q_r" + hashed("q r"), "q_r"}},
        {"a name equal to another's suffixed form",
         {"q r", "q_r", "q_r" + hashed("q r")},
         {},
         {"q_r" + hashed("q r") + "-2", "q_r", "q_r" + hashed("q r")}},
        {"a look-alike added later", {"q_r", "q r"}, {{"q r", "q_r"}}, {"q_r" + hashed("q_r"), "q_r"}},
        {"the folder of an entry that left stays its own", {"q_r"}, {{"q r", "q_r"}}, {"q_r" + hashed("q_r")}},
        {"a remembered folder that is no safe name is not used", {"a"}, {{"a", "../x"}}, {"a"}},
        {"two entries remembered in one folder", {"a", "b"}, {{"a", "f"}, {"b", "f"}}, {"f", "b"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(distinct_entry_folders(c.entries, backup::safe_file_stem, c.remembered), c.folders) << c.what;
}

TEST(EntryFolders, RememberedPerDestination) {
    SyncJob job;
    job.targets = {TargetState{.target_id = "a", .folders = EntryFolders{{"q r", "q_r"}}},
                   TargetState{.target_id = "b"}};
    EXPECT_EQ(remembered_folders(job, "a"), (EntryFolders{{"q r", "q_r"}}));
    EXPECT_TRUE(remembered_folders(job, "b").empty());
    // An unknown target id gives an empty map, the same as a target with nothing remembered.
    EXPECT_TRUE(remembered_folders(job, "gone").empty());
}

}  // namespace
}  // namespace av::plans
