// The staging folder of a destination run and the stamps that name a run's sets.
#include "backup/runs/staging.hpp"
#include "backup/runs/run_stamps.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

namespace av::runs {
namespace {
namespace fs = std::filesystem;

TEST(StagingFolder, PathMadeOfSafeStemsAndNothingCreated) {
    test::TempDir data;
    EXPECT_EQ(staging_path(data.path(), "plan-1", "dest-2"), data.path() / "staging" / "plan-1" / "dest-2");
    // An id never reaches outside the staging folder.
    EXPECT_EQ(staging_path(data.path(), "../up", "a/b"), data.path() / "staging" / "_up" / "a_b");
    EXPECT_FALSE(fs::exists(data.path() / "staging"));
}

TEST(RunStamps, UtcStartSortsByTime) {
    EXPECT_EQ(run_stamp(0), "1970-01-01T000000Z");
    EXPECT_EQ(run_stamp(1'709'210'096), "2024-02-29T123456Z");
    EXPECT_LT(run_stamp(1'709'210'096), run_stamp(1'709'210'097));
    EXPECT_LT(run_stamp(999'999'999), run_stamp(1'000'000'000));
}

TEST(RunStamps, OnlyWholeStampsOfRealTimes) {
    struct Case {
        const char* name;
        bool stamp;
    };
    const Case cases[] = {
        {"2024-02-29T123456Z", true},
        {"1970-01-01T000000Z", true},
        {"2023-02-29T123456Z", false},  // no such day
        {"2024-13-01T000000Z", false},
        {"2024-01-01T240000Z", false},
        {"2024-01-01T000000", false},
        {"2024-01-01T000000Z.unfinished", false},
        {"2024-01-01T000000Z/", false},
        {"2024-01-01_000000", false},  // a dated folder's name, not a set's
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_run_stamp(c.name), c.stamp) << c.name;
}

}  // namespace
}  // namespace av::runs
