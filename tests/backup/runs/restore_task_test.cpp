// Restores share the two run permits with backup runs.
#include "runs_fixture.hpp"

#include "../engines/engines_fixture.hpp"

#include "backup/runs/engine/run_start.hpp"
#include "backup/runs/restores/restore_tasks.hpp"
#include "backup/runs/steps/place_remote.hpp"

namespace av::test {
namespace {

using namespace plans;

// Fills both run permits with a plan whose command sleeps, then queues a restore behind them and
// has a second, overlapping restore refused. Cancelling the plan frees the permits, and the queued
// restore then copies its files. The steps depend on each other: the permits must be taken before
// the first restore is spawned, and that restore must be waiting before the second one is tried.
TEST_F(RunsTest, RestoreWaitsWhileTwoRunsHoldThePermits) {
    TempDir source;
    TempDir target;
    make_tree(source.path() / "backup", 5);
    JobSpec spec;
    spec.name = "Busy";
    spec.source = LocalFolder{source.path().string()};
    // The sleep keeps each run in its command, holding its permit until the plan is cancelled.
    spec.before_command = "sleep 3600";
    for (std::string id : {"a", "b"}) {
        Target t;
        t.id = id;
        t.destination = LocalFolder{source.path().string()};
        spec.targets.push_back(t);
    }
    auto plan = save_plan(spec);
    auto ids = rt::block_on(runs::start_plan_run(app, plan.id, std::nullopt, RunTrigger::Manual));
    ASSERT_TRUE(eventually([&] { return runs->permits().available() == 0; }));

    auto restore_into = [&](const std::string& run_id, const std::filesystem::path& folder) {
        runs::RestoreTask task;
        task.app = &app;
        task.runs = runs;
        task.engine.engine = {built_rclone(), dir.path() / "sync-run", dir.path() / "sync-cache"};
        task.job.run_id = run_id;
        task.job.name = "Restore backup";
        task.job.source = (source.path() / "backup").string();
        task.job.destination = folder.string();
        // Registered before the task is spawned, so the task starts with its cancel signal already
        // in place.
        task.cancel = runs::register_restore(*runs, run_id);
        runs::spawn_restore_files_task(std::move(task));
    };
    restore_into("restore-1", target.path());

    ASSERT_TRUE(eventually([&] { return runs->permits().waiting() == 1; }));
    // A second restore into a folder the first one writes into is refused at once.
    restore_into("restore-2", target.path() / "d0");
    // Both permits are still held here, so the refusal can't have waited for one.
    ASSERT_TRUE(eventually([&] { return finished("restore-2"); }));
    EXPECT_EQ(record("restore-2")->status, RunStatus::Failed);
    EXPECT_EQ(record("restore-2")->message, "Another restore is writing into " + (target.path() / "d0").string() +
                                                ". Wait until it has finished, then restore again.");
    // Still one: the refused restore didn't stay in the queue.
    EXPECT_EQ(runs->permits().waiting(), 1u);
    ASSERT_TRUE(record("restore-1"));
    // The record already says this while the task waits for a permit, so the message alone doesn't
    // show that copying has begun.
    EXPECT_EQ(record("restore-1")->message, "Restoring…");
    EXPECT_EQ(record("restore-1")->trigger, RunTrigger::Restore);
    EXPECT_FALSE(record("restore-1")->job_id);
    EXPECT_TRUE(runs->running().contains("restore-1"));

    // Cancelling by plan id ends both backup runs but not the restore, which belongs to no plan
    // and is kept under its run id.
    runs::sync_cancel_run(*runs, plan.id);
    ASSERT_TRUE(eventually([&] { return finished("restore-1"); }));
    runs->wait_idle();
    EXPECT_EQ(record("restore-1")->status, RunStatus::Completed) << record("restore-1")->message;
    EXPECT_TRUE(std::filesystem::exists(target.path() / "d0" / "f0.txt"));
    EXPECT_FALSE(runs->running().contains("restore-1"));
    bool restoring = false;
    for (const auto& p : events("sync-progress"))
        if (p["run_id"] == "restore-1") restoring = restoring || (p["phase"] == "Restoring" && p["job_id"].is_null());
    EXPECT_TRUE(restoring);
    auto notes = seen_notifications();
    ASSERT_FALSE(notes.empty());
    // Only the last notification is checked, as the runs that ended earlier may have posted their
    // own.
    EXPECT_EQ(notes.back().first, "Restore finished");
}

}  // namespace
}  // namespace av::test
