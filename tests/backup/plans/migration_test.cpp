/*
 * Checks the one-time move of jobs from the old saved-jobs.json into the sync store. Each test
 * writes an old file into a temporary folder, calls migrate_saved_jobs and looks at the store, the
 * files and sometimes the log. On success the old file is renamed and the store is marked, and the
 * mark keeps later starts from reading such a file again. On failure neither happens, so the next
 * start can try once more.
 */
#include "backup/plans/migration.hpp"
#include "backup/plans/operations.hpp"
#include "error_text.hpp"
#include "log_capture.hpp"
#include "plan_fixtures.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace av::plans {
namespace {

using av::test::error_of;
using av::test::read_file;
using av::test::TempDir;

// Text in extra lands inside the config object and must begin with a comma. Without it the job has
// no interval and no bandwidth at all.
std::string legacy_job(const std::string& name, const std::string& extra, bool enabled = true) {
    return R"({"enabled":)" + std::string(enabled ? "true" : "false") + R"(,"config":{"name":")" + name +
           R"(","local_path":"/home/me/docs","profile_id":"p","bucket":"b","prefix":"docs/")" + extra + "}}";
}

class Migration : public ::testing::Test {
protected:
    // Declared before the store, whose initializer needs the folder's path; members are built in
    // this order and destroyed in reverse.
    TempDir dir;
    SyncStore store = SyncStore::open(dir / "sync.json");
    std::filesystem::path saved() const { return dir / "saved-jobs.json"; }
    void write_saved(const std::string& jobs) { std::ofstream(saved()) << R"({"jobs":[)" + jobs + "]}"; }
    // Uses at(), so a job or target that was not migrated throws instead of reading out of range.
    const Target& target(std::size_t i) const { return store.data().jobs.at(i).spec.targets.at(0); }
};

TEST_F(Migration, ClampsIntervalsAndBandwidth) {
    struct Case {
        std::string extra;
        Schedule schedule;
        std::uint32_t bandwidth_kib;
        bool enabled;
    };
    // Intervals are held between 15 and 10080 minutes, and 0 becomes 15. A null interval makes the
    // plan manual and switches it off. Bandwidth is divided by 1024 and rounded down: 1023 gives
    // 0, which stays 0, while 1024 gives 1 and is raised to 64. 66560 gives 65, and 2000000000
    // gives 1953125, cut to 1048576.
    const Case cases[] = {
        {R"(,"interval_minutes":5)", Schedule::interval(15), 0, true},
        {R"(,"interval_minutes":20000)", Schedule::interval(10080), 0, true},
        {R"(,"interval_minutes":0)", Schedule::interval(15), 0, true},
        {R"(,"interval_minutes":null)", Schedule::manual(), 0, false},
        {R"(,"interval_minutes":60,"bandwidth":1023)", Schedule::interval(60), 0, true},
        {R"(,"interval_minutes":60,"bandwidth":1024)", Schedule::interval(60), 64, true},
        {R"(,"interval_minutes":60,"bandwidth":65536)", Schedule::interval(60), 64, true},
        {R"(,"interval_minutes":60,"bandwidth":66560)", Schedule::interval(60), 65, true},
        {R"(,"interval_minutes":60,"bandwidth":2000000000)", Schedule::interval(60), 1048576, true},
    };
    std::string jobs;
    for (const auto& c : cases) jobs += (jobs.empty() ? "" : ",") + legacy_job("job", c.extra);
    // Has an interval but was switched off in the old file, and must stay off.
    jobs += "," + legacy_job("off", R"(,"interval_minutes":60)", false);
    write_saved(jobs);
    EXPECT_EQ(migrate_saved_jobs(store, saved(), 1000), std::size(cases) + 1);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(target(i).schedule, cases[i].schedule) << cases[i].extra;
        EXPECT_EQ(target(i).bandwidth_kib, cases[i].bandwidth_kib) << cases[i].extra;
        const auto& job = store.data().jobs[i];
        EXPECT_EQ(job.enabled, cases[i].enabled) << cases[i].extra;
        // A plan that is off gets no next run.
        EXPECT_EQ(job.targets.at(0).next_run.has_value(), cases[i].enabled);
    }
    EXPECT_FALSE(store.data().jobs.back().enabled);
    // Counted from the time passed in with the clamped interval, not the 5 minutes in the file:
    // 1000 + 900 = 1900.
    EXPECT_EQ(store.data().jobs[0].targets[0].next_run, 1000 + 15 * 60);
    EXPECT_EQ(target(0).destination, Place(AmbrelPlace{"p", "b", "docs/"}));
    EXPECT_EQ(target(0).id, "main");
}

TEST_F(Migration, RenamesOnceAndSecondStartReadsNeither) {
    write_saved(legacy_job("a", ""));
    // Taken before the call, to show that the old file is renamed with its content untouched.
    std::string bytes = read_file(saved());
    EXPECT_EQ(migrate_saved_jobs(store, saved(), 1), 1u);
    EXPECT_FALSE(std::filesystem::exists(saved()));
    EXPECT_EQ(read_file(dir / "saved-jobs.migrated.json"), bytes);
    // Read from disk rather than from memory, since the next start sees just what was saved.
    EXPECT_TRUE(deserialize_sync_data(read_file(dir / "sync.json")).migrated_saved_jobs);
    // A new file is not looked at once the store is marked.
    write_saved("not json");
    // The text is not JSON and would raise an error if it were read, so a plain 0 shows that the
    // mark is checked first.
    EXPECT_EQ(migrate_saved_jobs(store, saved(), 2), 0u);
    EXPECT_TRUE(std::filesystem::exists(saved()));
}

TEST_F(Migration, MissingFileOnlyMarks) {
    EXPECT_EQ(migrate_saved_jobs(store, saved(), 1), 0u);
    // Marked even with nothing to migrate, so an old file that turns up later is ignored.
    EXPECT_TRUE(store.data().migrated_saved_jobs);
    EXPECT_TRUE(store.data().jobs.empty());
}

TEST_F(Migration, UnreadableFilesStayForTheNextStart) {
    // Broken JSON, a job without its config and a negative bandwidth. One entry that cannot be
    // decoded stops the whole file, unlike a decoded job that fails validation, which is skipped.
    for (const std::string& text : {std::string("nope"), std::string(R"({"jobs":[{"enabled":true}]})"),
                                    std::string(R"({"jobs":[)" + legacy_job("a", R"(,"bandwidth":-1)") + "]}")}) {
        std::ofstream(saved()) << text;
        EXPECT_EQ(error_of([&] { migrate_saved_jobs(store, saved(), 1); }),
                  "Jobs saved by an earlier version could not be read.");
        EXPECT_FALSE(store.data().migrated_saved_jobs);
        EXPECT_TRUE(std::filesystem::exists(saved()));
    }
}

TEST_F(Migration, InvalidJobsAreSkippedAndTheCutIsLogged) {
    // 95 plans plus 10 valid old ones make 105, and the store holds 100, so the last five are cut
    // and j4 is the final one. The job with an empty name is skipped earlier and counts in neither
    // number.
    for (int i = 0; i < 95; ++i) store_save_job(store, std::nullopt, test::local_plan("p"), 1);
    std::string jobs = legacy_job("", "");
    for (int i = 0; i < 10; ++i) jobs += "," + legacy_job("j" + std::to_string(i), "");
    write_saved(jobs);
    // Must exist before the migration runs, or its messages would be missed.
    av::test::LogCapture log;
    // The result counts the converted jobs before the cut, so it is 10 although 5 were kept.
    EXPECT_EQ(migrate_saved_jobs(store, saved(), 1), 10u);
    EXPECT_EQ(store.data().jobs.size(), 100u);
    EXPECT_EQ(store.data().jobs.back().spec.name, "j4");
    EXPECT_TRUE(
        log.contains("Skipped a saved job that could not be converted: Use a plan name of 1 to 120 characters."));
    EXPECT_TRUE(log.contains("Dropped 5 converted saved job(s)"));
}

TEST_F(Migration, UnavailableStoreGivesItsText) {
    auto broken = SyncStore::unavailable(
        dir / "other.json", "Sync jobs could not be read. Scheduling is off; the file was kept unchanged.");
    write_saved(legacy_job("a", ""));
    // The store's own message comes through unchanged instead of the text for an unreadable jobs
    // file, and the old file stays in place.
    EXPECT_EQ(error_of([&] { migrate_saved_jobs(broken, saved(), 1); }),
              "Sync jobs could not be read. Scheduling is off; the file was kept unchanged.");
    EXPECT_TRUE(std::filesystem::exists(saved()));
}

}  // namespace
}  // namespace av::plans
