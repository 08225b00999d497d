// The pure rules of the copy steps: filter arguments, the deletion cap, and which run folders are
// previous, reserved and removed.
#include "backup/runs/steps/copy_filters.hpp"
#include "backup/runs/steps/copy_step.hpp"
#include "backup/runs/steps/run_folders.hpp"

#include <gtest/gtest.h>

namespace av::runs {
namespace {

using Args = std::vector<std::string>;

// rclone stops at the first filter rule that matches, so the order of the arguments decides the
// result and the test compares whole lists.
TEST(CopyFilters, RulesInOrder) {
    // These lead in every case, so no include pattern can bring the archive folder or the run
    // marker back into a copy. The leading slash ties them to the top of the tree.
    const Args fixed = {"--filter", "- /.ambrel-archive/**", "--filter", "- /.ambrel-run.json"};
    struct Case {
        Args exclude, include, tail;
    } cases[] = {
        {{}, {}, {}},
        {{"*.tmp", "cache/**"}, {}, {"--filter", "- *.tmp", "--filter", "- cache/**"}},
        {{}, {"docs/**"}, {"--filter", "+ docs/**", "--filter", "- **"}},
        {{"*.pdf"}, {"*.pdf"}, {"--filter", "- *.pdf", "--filter", "+ *.pdf", "--filter", "- **"}},
    };
    EXPECT_EQ(base_filter_args(), fixed);
    for (const auto& c : cases) {
        plans::JobSpec spec;
        spec.exclude = c.exclude;
        spec.include = c.include;
        Args expected = fixed;
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(build_filter_args(spec), expected);
    }
}

// The expected caps fit n + n/10 (rounded down) + 10, where n is what the run plans to remove: 25
// gives 25 + 2 + 10 = 37. With archiving, updated files count too, as their old versions are moved
// away: 5 + 25 = 30 gives 43.
TEST(CopyStep, DeletionCap) {
    auto report = [](std::uint64_t updated, std::uint64_t deleted) {
        plans::GuardReport r;
        r.updated_files = updated;
        r.deleted_files = deleted;
        return r;
    };
    EXPECT_EQ(deletion_cap(report(0, 0), std::nullopt, true), 10u);
    EXPECT_EQ(deletion_cap(report(9, 25), std::nullopt, false), 37u) << "updates count only when archived";
    EXPECT_EQ(deletion_cap(report(5, 25), std::nullopt, true), 43u);
    EXPECT_EQ(deletion_cap(report(0, 1000), std::nullopt, false), 1110u);
    EXPECT_EQ(deletion_cap(report(0, 3), report(0, 200), false), 230u) << "an approved run keeps its larger plan";
    EXPECT_EQ(deletion_cap(report(0, 300), report(0, 200), false), 340u);
    // The 30 files count twice here, so 60 + 6 + 10 = 76. Without archiving, the last case, the
    // same flag changes nothing.
    EXPECT_EQ(deletion_cap(report(5, 25), std::nullopt, true, true), 76u)
        << "archiving in a bucket deletes after a copy";
    EXPECT_EQ(deletion_cap(report(5, 25), std::nullopt, false, true), 37u);
}

// An empty plan stands for a folder without a marker, which the rules must neither reuse nor
// remove.
RunFolder folder(std::string name, std::string plan = "", bool complete = true, std::string destination = "d") {
    if (plan.empty()) return {std::move(name), std::nullopt};
    return {std::move(name), backup::RunMarker{std::move(plan), std::move(destination), "Plan", 0, complete}};
}

TEST(RunFolders, PreviousAndRemoved) {
    std::vector<RunFolder> folders = {
        folder("2026-01-01_000000", "p"),
        folder("2026-01-02_000000", "p", false),      // unfinished, older than the newest complete
        folder("2026-01-03_000000", "other"),         // another plan
        folder("2026-01-04_000000", "p", true, "e"),  // another destination
        folder("2026-01-05_000000"),                  // no marker
        folder("2026-01-06_000000", "p"),
        folder("2026-01-06_000000_2", "p"),
        folder("2026-01-07_000000", "p", false),  // unfinished, newer: a run may still fill it
    };
    // The folder with suffix _2 counts as newer than the one of the same second, and the
    // unfinished one of 01-07 is passed over.
    EXPECT_EQ(latest_complete_run_folder(folders, "p", "d"), "2026-01-06_000000_2");
    EXPECT_EQ(latest_complete_run_folder(folders, "p", "e"), "2026-01-04_000000");
    EXPECT_EQ(latest_complete_run_folder(folders, "q", "d"), std::nullopt);

    // Keeping one leaves 01-06_2. The unfinished 01-02 goes because a newer complete copy exists.
    EXPECT_EQ(run_folders_to_remove(folders, "p", "d", 1),
              (Args{"2026-01-01_000000", "2026-01-02_000000", "2026-01-06_000000"}));
    // A keep of 0 acts as 1, so the newest complete copy cannot be pruned away.
    EXPECT_EQ(run_folders_to_remove(folders, "p", "d", 0), run_folders_to_remove(folders, "p", "d", 1));
    // Unfinished folders use up no place: the three complete ones fill the limit and 01-02 still
    // goes.
    EXPECT_EQ(run_folders_to_remove(folders, "p", "d", 3), (Args{"2026-01-02_000000"}));
    EXPECT_EQ(run_folders_to_remove({folder("2026-01-01_000000", "p", false)}, "p", "d", 1), Args{})
        << "without a complete folder nothing is removed";
}

TEST(RunFolders, ReservationsTakeTheNextFreeName) {
    const std::string base = "2026-01-01_000000";
    std::vector<RunFolder> listed = {folder(base)};
    auto second = reserve_run_folder("dst:x", base, listed);
    EXPECT_EQ(second.name(), base + "_2");
    EXPECT_EQ(second.path(), "dst:x/" + base + "_2");
    // The listing still holds just the base name, so _2 is skipped because the live reservation in
    // second holds it.
    auto third = reserve_run_folder("dst:x", base, listed);
    EXPECT_EQ(third.name(), base + "_3");
    auto elsewhere = reserve_run_folder("dst:", base, {});
    EXPECT_EQ(elsewhere.path(), "dst:" + base);
    {
        // The move hands the reservation over, and the end of this block releases it. As second is
        // still held, the next free name is _3 again.
        auto moved = std::move(third);
        EXPECT_EQ(moved.name(), base + "_3");
    }
    EXPECT_EQ(reserve_run_folder("dst:x", base, listed).name(), base + "_3") << "a dropped reservation frees its name";
}

}  // namespace
}  // namespace av::runs
