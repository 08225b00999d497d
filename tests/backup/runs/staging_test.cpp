// The staging folder of a destination run.
#include "backup/runs/steps/staging.hpp"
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

}  // namespace
}  // namespace av::runs
