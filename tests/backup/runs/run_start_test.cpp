// Run start, the running map, the two run permits and the run task, with real pre-run commands.
#include "runs_fixture.hpp"

#include "backup/plans/store.hpp"
#include "backup/runs/engine/run_start.hpp"
#include "backup/runs/engine/scheduler.hpp"
#include "backup/runs/steps/staging.hpp"
#include "backup/sources/images/server_images.hpp"
#include "base/clock.hpp"
#include "base/json.hpp"

#include <fstream>
#include <set>
#include <sstream>

namespace av::test {
namespace {

using namespace plans;

class RunStartTest : public RunsTest {
protected:
    // A plan copying a local folder to `count` local folders, running `command` first.
    SyncJob plan_with(int count, const std::string& command) {
        JobSpec spec;
        spec.name = "Documents";
        spec.source = LocalFolder{source.path().string()};
        spec.before_command = command;
        for (int i = 0; i < count; ++i) {
            auto folder = destinations.path() / ("d" + std::to_string(i));
            std::filesystem::create_directories(folder);
            Target t;
            t.id = "t" + std::to_string(i);
            t.destination = LocalFolder{folder.string()};
            spec.targets.push_back(t);
        }
        return save_plan(spec);
    }

    std::vector<std::string> start(const std::string& plan_id, std::optional<std::string> destination = std::nullopt,
                                   RunTrigger trigger = RunTrigger::Manual) {
        return rt::block_on(runs::start_plan_run(app, plan_id, std::move(destination), trigger));
    }

    std::string start_error(const std::string& plan_id, std::optional<std::string> destination = std::nullopt,
                            RunTrigger trigger = RunTrigger::Manual) {
        try {
            start(plan_id, std::move(destination), trigger);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "started";
    }

    // Run ids that have reported `phase`.
    std::set<std::string> runs_in_phase(const std::string& phase) const {
        std::set<std::string> ids;
        for (const auto& p : events("sync-progress"))
            if (p["phase"] == phase) ids.insert(p["run_id"].get<std::string>());
        return ids;
    }

    void cancel_all(const std::vector<std::string>& ids) {
        for (const auto& id : ids) runs->running().cancel(id);
        for (const auto& id : ids) ASSERT_TRUE(eventually([&] { return finished(id); }));
    }

    SyncJob cut_short(Source plan_source, Schedule schedule, std::int64_t started);

    TempDir source;
    TempDir destinations;
};

TEST_F(RunStartTest, ThreeDestinationsShareTwoPermits) {
    auto plan = plan_with(3, "sleep 5");
    auto ids = start(plan.id);
    ASSERT_EQ(ids.size(), 3u);

    // Already stored and announced when the start returns.
    std::ifstream file(dir.path() / "sync.json");
    std::stringstream text;
    text << file.rdbuf();
    auto stored = json::parse_strict(text.str());
    int waiting = 0;
    for (const auto& r : stored["history"])
        if (r["message"] == "Waiting to start." && r["status"] == "running") ++waiting;
    EXPECT_EQ(waiting, 3);
    EXPECT_GE(events("sync-changed").size(), 3u);

    // Two prepare; the third waits for a permit.
    ASSERT_TRUE(eventually([&] { return runs_in_phase("Preparing").size() >= 2; }));
    auto preparing = runs_in_phase("Preparing");
    std::string third;
    for (const auto& id : ids)
        if (!preparing.contains(id)) third = id;
    ASSERT_FALSE(third.empty());
    EXPECT_EQ(runs->permits().available(), 0u);
    auto third_entry = runs->running().find(runs::destination_key(plan.id, record(third)->target_id.value()));
    ASSERT_TRUE(third_entry);
    EXPECT_FALSE(third_entry->last_progress);
    EXPECT_EQ(record(third)->message, "Waiting to start.");
    for (const auto& id : preparing) {
        auto view = runs->running().runs_of_plan(plan.id);
        bool shown = false;
        for (const auto& v : view) shown = shown || (v.run_id == id && v.progress && v.progress->phase == "Preparing");
        EXPECT_TRUE(shown) << id;
    }

    // The third starts once one of the two ends; all three end with one record each.
    ASSERT_TRUE(eventually([&] { return runs_in_phase("Preparing").contains(third); }));
    for (const auto& id : ids) ASSERT_TRUE(eventually([&] { return finished(id); }));
    EXPECT_EQ(runs->running().count(), 0u);
    EXPECT_EQ(runs->permits().available(), 2u);
    for (const auto& id : ids) {
        auto r = record(id);
        EXPECT_EQ(r->job_id, plan.id);
        EXPECT_TRUE(r->finished_at);
        EXPECT_GE(*r->finished_at, r->started_at);
    }
}

TEST_F(RunStartTest, CancelWhileWaitingEndsAtOnce) {
    auto plan = plan_with(3, "sleep 3600");
    auto ids = start(plan.id);
    ASSERT_TRUE(eventually([&] { return runs_in_phase("Preparing").size() >= 2; }));
    auto preparing = runs_in_phase("Preparing");
    std::string third;
    for (const auto& id : ids)
        if (!preparing.contains(id)) third = id;

    runs::sync_cancel_run(*runs, third);
    ASSERT_TRUE(eventually([&] { return finished(third); }));
    EXPECT_EQ(record(third)->status, RunStatus::Cancelled);
    EXPECT_EQ(record(third)->message, "Cancelled before it started.");
    // The two others are still running their commands.
    for (const auto& id : preparing) EXPECT_FALSE(finished(id));
    EXPECT_FALSE(runs_in_phase("Preparing").contains(third));

    // Cancelling the plan stops both commands.
    runs::sync_cancel_run(*runs, plan.id);
    for (const auto& id : preparing) {
        ASSERT_TRUE(eventually([&] { return finished(id); }));
        EXPECT_EQ(record(id)->status, RunStatus::Cancelled);
        EXPECT_EQ(record(id)->message, "Cancelled while running the command to run first.");
    }
    EXPECT_THROW(runs::sync_cancel_run(*runs, plan.id), AppError);
}

TEST_F(RunStartTest, RefusalsOfStart) {
    auto plan = plan_with(2, "sleep 3600");
    EXPECT_EQ(start_error("nope"), "Backup plan not found. Refresh the list.");
    EXPECT_EQ(start_error(plan.id, "gone"), "This destination is no longer in the plan.");
    EXPECT_EQ(start_error(plan.id, "t0", RunTrigger::Approved), "There is no stopped run to continue.");
    EXPECT_TRUE(data().history.empty());

    // Two quick starts of one destination: exactly one run.
    auto a = rt::block_on(runs::start_destination_run(app, plan.id, "t0", RunTrigger::Manual));
    EXPECT_EQ(start_error(plan.id, "t0"), "This destination is already being backed up.");
    // The whole plan: only the idle destination starts.
    auto b = start(plan.id);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(record(b[0])->target_id, "t1");
    EXPECT_EQ(start_error(plan.id), "Every destination of this plan is already being backed up.");

    // Saving or deleting the plan is refused in the same store section while it runs.
    EXPECT_THROW(runs->with_store_unless_running(plan.id, "busy", [](SyncStore&) { return 0; }), AppError);
    cancel_all({a, b[0]});
    EXPECT_EQ(runs->with_store_unless_running(plan.id, "busy", [](SyncStore&) { return 7; }), 7);
}

TEST_F(RunStartTest, FailedCommandAndMissingDestination) {
    auto plan = plan_with(1, "echo 'disk not mounted' >&2; exit 3");
    auto ids = start(plan.id);
    ASSERT_TRUE(eventually([&] { return finished(ids[0]); }));
    EXPECT_EQ(record(ids[0])->status, RunStatus::Failed);
    EXPECT_EQ(record(ids[0])->message, "The command to run first failed (exit code 3): disk not mounted");
    ASSERT_TRUE(eventually([&] { return !seen_notifications().empty(); }));
    auto notes = seen_notifications();
    EXPECT_EQ(notes.back().first, "Sync failed");
    EXPECT_EQ(notes.back().second, "\"Documents\": The command to run first failed (exit code 3): disk not mounted");

    // An unplugged drive is skipped before anything runs.
    std::filesystem::remove_all(destinations.path() / "d0");
    auto later = start(plan.id);
    ASSERT_TRUE(eventually([&] { return finished(later[0]); }));
    EXPECT_EQ(record(later[0])->status, RunStatus::Failed);  // the command still runs first
    auto spec = data().jobs[0].spec;
    spec.before_command = "  ";
    service->with_store([&](SyncStore& store) { store_save_job(store, plan.id, spec, 2000); });
    auto skipped = start(plan.id);
    ASSERT_TRUE(eventually([&] { return finished(skipped[0]); }));
    EXPECT_EQ(record(skipped[0])->status, RunStatus::Skipped);
    EXPECT_EQ(record(skipped[0])->message,
              "Folder " + (destinations.path() / "d0").string() +
                  " is not available. If it is on a USB or external drive, connect the drive; the plan runs again "
                  "at its next time.");
    // A blank command sends no progress of its own.
    EXPECT_FALSE(runs_in_phase("Preparing").contains(skipped[0]));
}

// A plan of one destination "t0" on `schedule` whose scheduled run "r1" began at `started` and is
// left running, as the end of the program leaves it.
SyncJob RunStartTest::cut_short(Source plan_source, Schedule schedule, std::int64_t started) {
    JobSpec spec;
    spec.name = "Cut short";
    spec.source = std::move(plan_source);
    Target t;
    t.id = "t0";
    t.destination = LocalFolder{destinations.path().string()};
    t.schedule = schedule;
    spec.targets.push_back(t);
    return service->with_store([&](SyncStore& store) {
        store_save_connection(store, Connection{"server", "Server", SftpKind{"127.0.0.1", 22, "u", {}, {}}, 0, 0});
        auto plan = store_save_job(store, std::nullopt, spec, 1000);
        store_start_run(store, plan.id, "t0", RunTrigger::Schedule, "r1", started);
        return plan;
    });
}

TEST_F(RunStartTest, RunsLeftRunningByAnEndedProcessAreMarkedFailed) {
    cut_short(LocalFolder{source.path().string()}, Schedule::interval(60), 5000);
    ASSERT_FALSE(data().jobs[0].targets[0].next_run);

    runs::recover_interrupted_runs(*runs);
    auto r = record("r1");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, RunStatus::Failed);
    EXPECT_EQ(r->message, "Ambervault ended during this run.");
    EXPECT_TRUE(r->finished_at);
    const auto& state = data().jobs[0].targets[0];
    EXPECT_EQ(state.last_run->status, RunStatus::Failed);
    EXPECT_TRUE(state.next_run);  // the schedule goes on
}

// The record of an image run cut short names only what the run had on its server: for a machine
// that was shut off, its work folder and no snapshot.
TEST_F(RunStartTest, ARunCutShortNamesOnlyWhatItHadOnTheServer) {
    ImageSource image;
    image.platform = ImagePlatform::Kvm;
    image.connection_id = "server";
    image.machines = {"db"};
    image.temp_dir = "/var/tmp";
    auto plan = cut_short(image, Schedule::manual(), 5000);
    const auto staging = runs::staging_path(dir.path(), plan.id, "t0");
    std::filesystem::create_directories(staging);
    sources::ServerLeftovers noted(staging / sources::kServerLeftoversFile);
    noted.add(sources::ServerLeftovers::work_folder("/var/tmp/ambrel-data-r1"));

    runs::recover_interrupted_runs(*runs);
    EXPECT_EQ(
        record("r1")->message,
        "Ambervault ended during this run. Its work folder /var/tmp/ambrel-data-r1 may be left on the server; the "
        "next backup removes it.");
}

// A daily run that the program's end cut short stays due: the scheduler's first pass after the
// next start makes it up as a catch-up instead of waiting for the next day. The image it was
// making goes from the staging folder.
TEST_F(RunStartTest, ARunCutShortIsMadeUpAtTheFirstTickAndItsStagingGoes) {
    auto plan = cut_short(LocalFolder{source.path().string()}, Schedule::daily(2, 0), unix_now_secs() - 7200);
    const auto staging = runs::staging_path(dir.path(), plan.id, "t0");
    std::filesystem::create_directories(staging / "web");
    std::ofstream(staging / "web" / "vda.qcow2") << "half an image";

    runs::recover_interrupted_runs(*runs);
    EXPECT_EQ(record("r1")->message, "Ambervault ended during this run.");
    auto due = runs::collect_due_items(data(), unix_now_secs());
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].destination_id, "t0");
    EXPECT_EQ(due[0].trigger, RunTrigger::CatchUp);
    EXPECT_FALSE(std::filesystem::exists(staging));
}

}  // namespace
}  // namespace av::test
