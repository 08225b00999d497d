// The scheduler against a fake clock.
#include "runs_fixture.hpp"

#include "backup/runs/engine/scheduler.hpp"

namespace av::test {
namespace {

using namespace plans;

// Checks which destinations count as due at a given second, which trigger each one gets, and that
// a scheduler pass starts each due destination once. plan_due saves a plan through the service and
// then rewrites next_run in the store, so lateness is exact relative to the fixed now. One test
// asks collect_due_items directly with that time; the other sets the clock of runs to it and reads
// the outcome of tick() from the stored history.
class SchedulerTest : public RunsTest {
protected:
    // One enabled plan whose destinations are due `late` seconds before the fake now.
    SyncJob plan_due(const std::vector<std::pair<std::string, std::int64_t>>& late, bool enabled = true) {
        JobSpec spec;
        spec.name = "Scheduled";
        spec.source = LocalFolder{source.path().string()};
        // Keeps a started run busy for an hour, so a later pass meets it still running and a
        // cancel has something to end.
        spec.before_command = "sleep 3600";
        for (const auto& [id, seconds] : late) {
            Target t;
            t.id = id;
            t.destination = LocalFolder{source.path().string() + "-missing"};
            t.schedule = Schedule::interval(60);
            spec.targets.push_back(t);
        }
        auto plan = save_plan(spec);
        service->with_store([&](SyncStore& store) {
            store.update([&](SyncData& d) {
                for (auto& job : d.jobs) {
                    if (job.id != plan.id) continue;
                    job.enabled = enabled;
                    // Targets are matched to late by position, and a negative value lies ahead: -5
                    // gives 1'900'000'005, five seconds after now.
                    for (std::size_t i = 0; i < late.size(); ++i) job.targets[i].next_run = now - late[i].second;
                }
            });
        });
        return plan;
    }

    void tick() { rt::block_on(runs::scheduler_tick(app, runs)); }

    std::int64_t now = 1'900'000'000;
    TempDir source;
};

TEST_F(SchedulerTest, DueItemsAndTheirTriggers) {
    // The values sit on both sides of two limits: 0 is already due and -5 is not, while 600
    // seconds late is still Schedule and 601 is CatchUp.
    auto plan = plan_due({{"on-time", 0}, {"ten-minutes", 600}, {"late", 601}, {"future", -5}});
    auto due = runs::collect_due_items(data(), now);
    ASSERT_EQ(due.size(), 3u);
    EXPECT_EQ(due[0].destination_id, "on-time");
    EXPECT_EQ(due[0].trigger, RunTrigger::Schedule);
    EXPECT_EQ(due[1].destination_id, "ten-minutes");
    EXPECT_EQ(due[1].trigger, RunTrigger::Schedule);
    EXPECT_EQ(due[2].destination_id, "late");
    EXPECT_EQ(due[2].trigger, RunTrigger::CatchUp);

    // A stopped run keeps its destination out; a disabled plan gives nothing.
    service->with_store([&](SyncStore& store) {
        store.update([&](SyncData& d) { d.jobs[0].targets[0].blocked = BlockedRun{"x", 1, {}}; });
    });
    EXPECT_EQ(runs::collect_due_items(data(), now).size(), 2u);
    service->with_store([&](SyncStore& store) { store.update([&](SyncData& d) { d.jobs[0].enabled = false; }); });
    EXPECT_TRUE(runs::collect_due_items(data(), now).empty());
}

TEST_F(SchedulerTest, TickStartsDueDestinationsWithTheirTrigger) {
    runs->set_clock([this] { return now; });
    auto plan = plan_due({{"a", 600}, {"b", 601}});
    tick();
    auto history = data().history;
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].target_id, "a");
    EXPECT_EQ(history[0].trigger, RunTrigger::Schedule);
    EXPECT_EQ(history[1].target_id, "b");
    EXPECT_EQ(history[1].trigger, RunTrigger::CatchUp);

    // While they run, the next passes start nothing twice.
    service->with_store([&](SyncStore& store) {
        store.update([&](SyncData& d) {
            // Makes both destinations due again, so only their unfinished runs can keep the second
            // pass from adding to the history.
            for (auto& s : d.jobs[0].targets) s.next_run = now - 1;
        });
    });
    tick();
    EXPECT_EQ(data().history.size(), 2u);
    // The cancel has to come before wait_idle, which would otherwise sit out the hour-long
    // before_command.
    runs::sync_cancel_run(*runs, plan.id);
    runs->wait_idle();
    for (const auto& r : data().history) EXPECT_EQ(r.status, RunStatus::Cancelled);
}

}  // namespace
}  // namespace av::test
