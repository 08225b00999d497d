/*
 * Drives the plan store operations against a sync.json in a temporary directory and checks what
 * they leave in memory. A test changes the store through the store_* functions and then reads
 * store.data(), mostly through job(), which looks the plan up again on each call. Refusals are
 * compared as exact text through error_of, where "" means that the call went through. Destination
 * state is built by running store_start_run and store_finish_run under the same run id, because
 * the finish replaces the record that the start put into the history.
 */
#include "backup/plans/operations.hpp"
#include "backup/plans/kept_runs.hpp"
#include "base/text.hpp"
#include "error_text.hpp"
#include "plan_fixtures.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

namespace av::plans {
namespace {

using av::test::error_of;
using av::test::TempDir;
using test::guard_report;
using test::local_plan;
using test::local_target;

class PlanOperations : public ::testing::Test {
protected:
    // Declared before store because members are built in this order: the store opens a path inside
    // the directory. Destruction runs the other way, so the store is gone before its directory.
    TempDir dir;
    SyncStore store = SyncStore::open(dir / "sync.json");

    // Returns a reference into the store's own data, so call it again after a change instead of
    // holding the result. An index out of range throws from at() and fails the test.
    const SyncJob& job(std::size_t i = 0) { return store.data().jobs.at(i); }

    // Finishes a run of destination `target` with `status` and an optional guard report.
    void finish(const std::string& job_id, const std::string& target, RunStatus status,
                std::optional<GuardReport> guard = std::nullopt) {
        // Each call needs an id of its own, since a record with a known id replaces the earlier
        // one. The first call gives "run-1", the second "run-2".
        std::string run_id = "run-" + std::to_string(++runs_);
        store_start_run(store, job_id, target, RunTrigger::Manual, run_id, 1000);
        auto record = new_run_record(run_id, job_id, "n", RunTrigger::Manual, 1000, status, "done");
        // new_run_record takes no destination, so the id is filled in here before the record goes
        // to the store.
        record.target_id = target;
        record.guard = std::move(guard);
        store_finish_run(store, job_id, target, record);
    }

private:
    // GoogleTest builds a new fixture object for each test, so the numbering starts again with the
    // empty store.
    int runs_ = 0;
};

// Fills each list to its limit, then shows that one more new entry is refused while a change to an
// existing entry still passes. The limits are 100 plans, 100 connections, 200 repositories and 200
// collectors.
TEST_F(PlanOperations, LimitsRefuseOnlyNewEntries) {
    for (int i = 0; i < 100; ++i) store_save_job(store, std::nullopt, local_plan("p" + std::to_string(i)), 1);
    EXPECT_EQ(error_of([&] { store_save_job(store, std::nullopt, local_plan("one more"), 1); }),
              "At most 100 backup plans can be saved.");
    // Saving with an existing id edits that plan and adds no entry, so the full list does not
    // matter.
    EXPECT_EQ(error_of([&] { store_save_job(store, job(5).id, local_plan("renamed"), 2); }), "");
    EXPECT_EQ(job(5).spec.name, "renamed");

    // Ids c0 to c99 go in in order, so the id's number is also the index that the replacement
    // check below uses.
    for (int i = 0; i < 100; ++i)
        store_save_connection(store, Connection{"c" + std::to_string(i), "n", SmbKind{"h", 445, "u", ""}, 1, 1});
    EXPECT_EQ(error_of([&] {
                  store_save_connection(store, Connection{"new", "n", SmbKind{}, 1, 1});
              }),
              "At most 100 connections can be saved.");
    // A known connection id is replaced in its place: c7 is still at index 7 afterwards. Imported
    // repositories behave differently and move to the end.
    store_save_connection(store, Connection{"c7", "replaced", SmbKind{}, 1, 2});
    EXPECT_EQ(store.data().connections[7].name, "replaced");

    for (int i = 0; i < 200; ++i)
        store_add_repository(store, Repository{"r" + std::to_string(i), "n", LocalFolder{"/r" + std::to_string(i)}});
    EXPECT_EQ(error_of([&] {
                  store_add_repository(store, Repository{"x", "n", LocalFolder{"/x"}});
              }),
              "At most 200 encrypted backups can be known.");
    // An import of a known id replaces it, moved to the end, even at the limit.
    store_add_imported_repository(store, Repository{"r3", "imported", LocalFolder{"/r3"}});
    EXPECT_EQ(store.data().repositories.back().name, "imported");
    // Still 200 and not 201, so the older r3 entry was taken out and not left beside the import.
    EXPECT_EQ(store.data().repositories.size(), 200u);

    for (int i = 0; i < 200; ++i) store_pair_collector(store, CollectorLink{"k" + std::to_string(i), "n", "h", 1, "f"});
    EXPECT_EQ(error_of([&] {
                  store_pair_collector(store, CollectorLink{"new", "n", "h", 1, "f"});
              }),
              "At most 200 servers can be paired.");
}

// Saves one plan with two destinations again and again, changing one thing at a time, to show
// which run state each kind of change throws away. The steps build on each other: spec keeps its
// earlier edits, and the save times run from 10 to 50.
TEST_F(PlanOperations, SavingAPlanClearsWhatTheChangeMakesStale) {
    auto spec = local_plan("p");
    spec.targets.push_back(local_target("b", "/other"));
    auto id = store_save_job(store, std::nullopt, spec, 10).id;
    EXPECT_TRUE(job().enabled);
    // The completed run records 500 source bytes and the blocked run then sets blocked. The
    // blocked run's 900 bytes must not replace the 500, since only a run that went through says
    // what the source normally holds.
    for (const char* t : {"a", "b"}) {
        finish(id, t, RunStatus::Completed, guard_report(500));
        finish(id, t, RunStatus::Blocked, guard_report(900));
    }
    // Index 0 is destination "a" and index 1 is "b". The lambda returns a copy, so a later save
    // cannot change a value already read.
    auto state = [&](int i) { return job().targets.at(static_cast<std::size_t>(i)); };
    ASSERT_TRUE(state(0).blocked && state(1).blocked);
    EXPECT_EQ(state(0).last_source_bytes, 500u);

    // An identical spec still moves updated_at to 20 but keeps the blocked state, so saving
    // without a change does not throw away a stopped run that waits for approval.
    store_save_job(store, id, spec, 20);  // unchanged
    EXPECT_TRUE(state(0).blocked && state(1).blocked);
    EXPECT_EQ(job().updated_at, 20);

    // Only "a" changes here, so "b" must stay blocked: the comparison is made for each destination
    // and not for the plan as a whole.
    spec.targets[0].retention.daily = 3;  // settings only: blocked cleared, bytes kept
    store_save_job(store, id, spec, 30);
    EXPECT_FALSE(state(0).blocked);
    EXPECT_EQ(state(0).last_source_bytes, 500u);
    EXPECT_TRUE(state(1).blocked);

    // A new place makes the old byte count meaningless as well, because it was measured for copies
    // to another folder.
    spec.targets[1].destination = LocalFolder{"/moved"};  // place: both cleared
    store_save_job(store, id, spec, 40);
    EXPECT_FALSE(state(1).blocked);
    EXPECT_FALSE(state(1).last_source_bytes);

    // The save at 30 unblocked "a", so it is blocked again to give the source change something to
    // clear. Its byte count is still the 500 from the completed run.
    finish(id, "a", RunStatus::Blocked, guard_report(1));
    spec.source = LocalFolder{"/elsewhere"};  // source: every destination cleared
    store_save_job(store, id, spec, 50);
    EXPECT_FALSE(state(0).blocked);
    EXPECT_FALSE(state(0).last_source_bytes);
    // Four saves later the creation time is still the 10 of the first save.
    EXPECT_EQ(job().created_at, 10);
}

// Covers the link between enabled and next_run: a plan without a schedule cannot be enabled, and a
// disabled plan has no next run.
TEST_F(PlanOperations, EnablingNeedsASchedule) {
    auto id = store_save_job(store, std::nullopt, local_plan("manual only"), 1).id;
    EXPECT_EQ(error_of([&] { store_set_job_enabled(store, id, true); }),
              "This plan has no schedule. Edit it to add one.");
    // Disabling needs no schedule, so the same plan that was refused above accepts this call.
    store_set_job_enabled(store, id, false);
    EXPECT_FALSE(job().enabled);
    EXPECT_FALSE(job().targets[0].next_run);

    auto spec = local_plan("hourly");
    spec.targets[0].schedule = Schedule::interval(60);
    auto hourly = store_save_job(store, std::nullopt, spec, 1000).id;
    // The interval is in minutes and the times are in seconds: 60 minutes after the save at 1000
    // is 1000 + 3600 = 4600.
    EXPECT_EQ(job(1).targets[0].next_run, 1000 + 3600);
    store_set_job_enabled(store, hourly, false);
    EXPECT_FALSE(job(1).targets[0].next_run);
    store_set_job_enabled(store, hourly, true);
    // store_set_job_enabled takes no time argument, so the test cannot name an exact next run and
    // only asks for one later than the first 4600.
    EXPECT_GT(job(1).targets[0].next_run.value_or(0), 1000 + 3600);
    EXPECT_EQ(error_of([&] { store_set_job_enabled(store, "missing", true); }),
              "Backup plan not found. Refresh the list.");
}

// Follows one destination through start, block, approval, failure and warning, then through the
// deletion of its plan. The order matters, because each step relies on the blocked state that the
// step before it left.
TEST_F(PlanOperations, RunsMoveThroughTheirRecords) {
    auto spec = local_plan("p");
    spec.targets[0].schedule = Schedule::interval(30);
    auto id = store_save_job(store, std::nullopt, spec, 1).id;
    // An approved run continues a blocked one, and nothing is blocked yet. Both refusals come
    // before any record is written, which the history size of 1 further down confirms.
    EXPECT_EQ(error_of([&] { store_start_run(store, id, "a", RunTrigger::Approved, "r0", 5); }),
              "There is no stopped run to continue.");
    EXPECT_EQ(error_of([&] { store_start_run(store, id, "gone", RunTrigger::Manual, "r0", 5); }),
              "This destination is no longer in the plan.");

    // Starting a run empties next_run although the plan has a schedule, and at once stores a
    // record with status Running. The finish further down sets next_run again.
    auto admitted = store_start_run(store, id, "a", RunTrigger::Manual, "r1", 5);
    // Refers into the local copy admitted, not into the store, so later store calls do not affect
    // it.
    const auto& state = admitted.targets[0];
    EXPECT_FALSE(state.next_run);
    EXPECT_EQ(state.last_run->message, "Waiting to start.");
    EXPECT_EQ(state.last_run->target_id, "a");
    EXPECT_EQ(store.data().history.back().status, RunStatus::Running);

    // A blocked run without its finish time is dated now; failed leaves it, warning clears it.
    auto blocked = new_run_record("r1", id, "p", RunTrigger::Manual, 5, RunStatus::Blocked, "stopped");
    // Takes the finish time away so that the store has to supply one itself.
    blocked.finished_at.reset();
    blocked.guard = guard_report(7);
    store_finish_run(store, id, "a", blocked);
    ASSERT_TRUE(job().targets[0].blocked);
    // The run started at 5, so a value this large can only have come from the clock.
    EXPECT_GT(job().targets[0].blocked->at, 1700000000);
    // The finish carries the id "r1" of the start, so it replaces the running record and adds no
    // second one.
    EXPECT_EQ(store.data().history.size(), 1u);
    EXPECT_TRUE(job().targets[0].next_run.has_value());

    // The same trigger that was refused at the start is accepted now that the destination is
    // blocked. The failure that follows leaves it blocked, so it could be approved again.
    store_start_run(store, id, "a", RunTrigger::Approved, "r2", 6);
    store_finish_run(store, id, "a", new_run_record("r2", id, "p", RunTrigger::Approved, 6, RunStatus::Failed, "x"));
    EXPECT_TRUE(job().targets[0].blocked);
    // r3 was never started: store_finish_run takes a record whose id is not in the history yet.
    auto warning = new_run_record("r3", id, "p", RunTrigger::Manual, 7, RunStatus::Warning, "w");
    store_finish_run(store, id, "a", warning);
    EXPECT_FALSE(job().targets[0].blocked);
    // A run that ends with warnings counts as a success, and its finish time is the one noted.
    EXPECT_EQ(job().targets[0].last_success_at, warning.finished_at);
    // The blocked run's report of 7 bytes was not taken over either, so the field is still empty.
    EXPECT_FALSE(job().targets[0].last_source_bytes);  // no guard report: unchanged

    // The plan is deleted while a run goes on: the end still reaches the history.
    store_delete_job(store, id);
    store_finish_run(store, id, "a", new_run_record("r4", id, "p", RunTrigger::Manual, 8, RunStatus::Completed, "ok"));
    EXPECT_EQ(store.data().history.back().id, "r4");
    // The history is filtered by plan id alone, so the records can be read after the plan itself
    // is gone.
    EXPECT_EQ(history_newest_first(store.data(), id).front().id, "r4");
    EXPECT_EQ(error_of([&] { store_delete_job(store, id); }), "Backup plan not found. Refresh the list.");
}

// A destination's kept runs: a state of an older version (none noted) takes once the starts of the
// plan's records of that destination in the history, no other plan's or destination's; then each
// run is added, runs none of whose sets were found are forgotten, and the list keeps its newest.
TEST_F(PlanOperations, KeptRunsAreSeededOnceFromTheHistoryThenFollowTheRuns) {
    auto spec = local_plan("p");
    spec.targets.push_back(local_target("b", "/backups-b"));
    const auto id = store_save_job(store, std::nullopt, spec, 1).id;
    const auto other = store_save_job(store, std::nullopt, local_plan("q"), 1).id;
    // Writes a record straight into the history without touching the destination's state, which
    // lets the test tell apart what comes from the history and what comes from the stored list.
    auto put = [&](const std::string& job_id, const std::string& target, std::int64_t started_at) {
        // Time, plan and destination together make the id unique, so no record here replaces
        // another.
        auto record = new_run_record("r" + std::to_string(started_at) + job_id + target, job_id, "n",
                                     RunTrigger::Manual, started_at, RunStatus::Completed, "done");
        record.target_id = target;
        store_put_run_record(store, record);
    };
    put(id, "a", 10);
    put(id, "a", 20);
    put(id, "b", 30);
    // Both plans call their destination "a", so the seeding has to match the plan id as well as
    // the destination id, or 40 would slip in.
    put(other, "a", 40);
    EXPECT_EQ(kept_runs(store.data(), id, "a"), (std::set<std::int64_t>{10, 20}));
    EXPECT_FALSE(job().targets[0].kept_runs) << "reading seeds nothing";

    // The first addition is what seeds the list: 10 and 20 come from the history, then 50 is
    // added.
    store_add_kept_run(store, id, "a", 50);
    EXPECT_EQ(job().targets[0].kept_runs, (std::vector<std::int64_t>{10, 20, 50}));
    put(id, "a", 60);  // the history no longer counts once the state has its list
    EXPECT_EQ(kept_runs(store.data(), id, "a"), (std::set<std::int64_t>{10, 20, 50}));
    // Only runs in both lists stay. From 10, 20, 50 and the found 20, 40, 50 that leaves 20 and
    // 50; 40 belongs to the other plan and must not be added.
    store_keep_found_runs(store, id, "a", {20, 40, 50});
    EXPECT_EQ(job().targets[0].kept_runs, (std::vector<std::int64_t>{20, 50}));
    EXPECT_FALSE(job().targets[1].kept_runs) << "another destination keeps its own";
    // A plan or destination that no longer exists is passed over without an error, since a run may
    // end after its plan was changed.
    store_add_kept_run(store, "gone", "a", 70);
    store_add_kept_run(store, id, "gone", 70);

    std::set<std::int64_t> many;
    // Five more than the limit: the five oldest, 1 to 5, are dropped, so the list begins at 6 and
    // ends at the newest.
    for (std::int64_t t = 1; t <= static_cast<std::int64_t>(kKeptRunsMax) + 5; ++t) many.insert(t);
    const auto stored = stored_kept_runs(many);
    ASSERT_EQ(stored.size(), kKeptRunsMax);
    EXPECT_EQ(stored.front(), 6);
    EXPECT_EQ(stored.back(), static_cast<std::int64_t>(kKeptRunsMax) + 5);
}

// Database and image plans remove older dumps and image sets by name in their destination folders:
// two of them in one folder would prune (or overwrite) each other's files.
TEST_F(PlanOperations, DatabaseAndImagePlansKeepTheirDestinationsApart) {
    // Builds a plan with destinations t1, t2 and so on in the order of the places. That order
    // counts, because the refusal names a destination by its position.
    auto plan = [](std::string name, Source source, std::vector<Place> places) {
        JobSpec spec;
        spec.name = std::move(name);
        spec.source = std::move(source);
        int n = 0;
        for (auto& place : places) {
            Target t;
            t.id = "t" + std::to_string(++n);
            t.destination = std::move(place);
            spec.targets.push_back(std::move(t));
        }
        return spec;
    };
    DatabaseSource db;
    db.engine = DatabaseEngine::Postgres;
    ImageSource image;
    image.platform = ImagePlatform::Kvm;
    const std::string sales_refusal =
        "Destination 2 is a folder that the plan \"Sales server\" also backs up into. Give each database or image plan "
        "a folder of its own.";
    // This plan holds the local folder /backups/db and the bucket folder db/ that the cases below
    // run into.
    auto first = store_save_job(
        store, std::nullopt, plan("Sales server", db, {LocalFolder{"/backups/db"}, AmbrelPlace{"p", "b", "db/"}}), 1);

    struct Case {
        const char* what;
        Source source;
        std::vector<Place> places;
        std::string refusal;  // "" = saved
    };
    // The clashing place is always second, to match "Destination 2" in the message. /backups/db2
    // begins with the text /backups/db but is a folder beside it, so the paths must be compared by
    // whole folder names. The last case shows that a plain folder source is not held to the rule.
    const Case cases[] = {
        {"the same folder", db, {LocalFolder{"/elsewhere"}, LocalFolder{"/backups/db"}}, sales_refusal},
        {"the same folder written otherwise", db, {LocalFolder{"/x"}, LocalFolder{"/backups//db/"}}, sales_refusal},
        {"a folder inside it", image, {LocalFolder{"/x"}, LocalFolder{"/backups/db/vm"}}, sales_refusal},
        {"a folder around it", db, {LocalFolder{"/y"}, LocalFolder{"/backups"}}, sales_refusal},
        {"the same bucket folder", image, {LocalFolder{"/z"}, AmbrelPlace{"p", "b", "db/"}}, sales_refusal},
        {"a folder beside it", db, {LocalFolder{"/backups/db2"}, AmbrelPlace{"p", "b", "db2/"}}, ""},
        {"a folder plan may copy there", LocalFolder{"/data"}, {LocalFolder{"/w"}, LocalFolder{"/backups/db"}}, ""},
    };
    // A case that is saved stays in the store for the cases after it, so their order matters and
    // the count is taken anew each time.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto count = store.data().jobs.size();
        EXPECT_EQ(error_of([&] { store_save_job(store, std::nullopt, plan("Other", c.source, c.places), 2); }),
                  c.refusal);
        EXPECT_EQ(store.data().jobs.size(), count + (c.refusal.empty() ? 1 : 0));
    }

    // The plan itself may be saved again; an encrypted destination is a repository of its own.
    EXPECT_EQ(
        error_of([&] { store_save_job(store, first.id, plan("Sales server", db, {LocalFolder{"/backups/db"}}), 3); }),
        "");
    // /backups/db2 is already used by the database plan saved in the loop, so a plain files
    // destination there would be refused; the encrypted engine is what lets it pass.
    auto encrypted = plan("Encrypted", db, {LocalFolder{"/e"}, LocalFolder{"/backups/db2"}});
    encrypted.targets[1].engine = Engine::Encrypted;
    EXPECT_EQ(error_of([&] { store_save_job(store, std::nullopt, encrypted, 4); }), "");
}

// A run's result is always saved: a tool that writes megabytes of errors, or a hundred machines
// with long failures, cannot make the run's message fill the store.
TEST_F(PlanOperations, ALongRunMessageIsCutSoTheResultIsSaved) {
    auto spec = local_plan("p");
    // Together with "a" this makes ten destinations, so the 40 runs below give each of them four.
    for (int i = 0; i < 9; ++i) spec.targets.push_back(local_target("t" + std::to_string(i), "/b" + std::to_string(i)));
    auto id = store_save_job(store, std::nullopt, spec, 1).id;
    // Three-byte characters: the cut falls on a character, never inside one.
    std::string huge;
    while (huge.size() < 1'000'000) huge += "Dumping x failed: l\xe1\xbb\x97i ";
    // Untrimmed, 40 messages of about a million bytes would have to be held in the history, and
    // the last of them again in the destinations. Each finish must pass, not just the first ones.
    for (int run = 0; run < 40; ++run) {
        const auto target = spec.targets[static_cast<std::size_t>(run) % spec.targets.size()].id;
        const auto run_id = "r" + std::to_string(run);
        store_start_run(store, id, target, RunTrigger::Manual, run_id, 10);
        auto record = new_run_record(run_id, id, "p", RunTrigger::Manual, 10, RunStatus::Failed, huge);
        record.target_id = target;
        ASSERT_EQ(error_of([&] { store_finish_run(store, id, target, record); }), "") << run;
    }
    const auto& stored = store.data().history.back();
    EXPECT_EQ(stored.status, RunStatus::Failed);
    EXPECT_LE(stored.message.size(), kMaxRunMessageBytes);
    // The lower bound shows that the text is cut close to the limit. The ellipsis counts towards
    // the limit, and stepping back to a character's start costs at most two bytes more.
    EXPECT_GT(stored.message.size(), kMaxRunMessageBytes - 8);
    EXPECT_TRUE(stored.message.ends_with("\u2026"));
    EXPECT_TRUE(is_valid_utf8(stored.message));
    EXPECT_TRUE(stored.message.starts_with("Dumping x failed: "));
    // Destination 0 last took run 30 and the history ends with run 39, but both were given the
    // same text, so the cut results must be equal.
    EXPECT_EQ(job().targets[0].last_run->message, stored.message) << "the destination's last run is cut alike";

    // What fits is kept as it is.
    EXPECT_EQ(bounded_run_message("Copied 2 dump file(s)."), "Copied 2 dump file(s).");
    // Exactly at the limit nothing is cut and no ellipsis is added.
    EXPECT_EQ(bounded_run_message(std::string(kMaxRunMessageBytes, 'a')), std::string(kMaxRunMessageBytes, 'a'));
}

// Checks that a connection or repository cannot be removed while plans use it, and that the
// refusal names those plans in their stored order.
TEST_F(PlanOperations, RemovalsRefusedWhileUsed) {
    auto a = local_plan("Alpha");
    a.targets[0].destination = ConnectionFolder{"c1", "/x"};
    auto b = local_plan("Beta");
    // Alpha uses the connection as a destination and Beta as a source, so both sides of a plan
    // must be searched. Gamma uses neither and must not be named.
    b.source = ImageSource{ImagePlatform::Kvm, "c1"};
    auto c = local_plan("Gamma");
    store_save_job(store, std::nullopt, a, 1);
    store_save_job(store, std::nullopt, b, 1);
    store_save_job(store, std::nullopt, c, 1);
    store_save_connection(store, Connection{"c1", "n", SmbKind{}, 1, 1});
    EXPECT_EQ(error_of([&] { store_delete_connection(store, "c1"); }),
              "Used by Alpha, Beta. Delete or change those plans first.");
    EXPECT_EQ(store.data().connections.size(), 1u);
    // An unknown connection is no error here, whereas an unknown repository is refused further
    // down.
    EXPECT_EQ(error_of([&] { store_delete_connection(store, "unknown"); }), "");

    store_add_repository(store, Repository{"r", "n", LocalFolder{"/backup"}});
    EXPECT_EQ(error_of([&] { store_forget_repository(store, "r"); }), "");  // only a plain files destination there
    // The forget above succeeded, so the entry has to be added again for the next check.
    store_add_repository(store, Repository{"r", "n", LocalFolder{"/backup"}});
    auto encrypted = local_plan("Delta");
    // The plan names no repository. Encrypted files in the folder /backup are what tie it to "r",
    // whose place is that same folder.
    encrypted.targets[0].encrypt_files = true;
    store_save_job(store, std::nullopt, encrypted, 1);
    EXPECT_EQ(error_of([&] { store_forget_repository(store, "r"); }),
              "Used by Delta. Delete or change those plans first.");
    EXPECT_EQ(error_of([&] { store_forget_repository(store, "nope"); }),
              "Encrypted backup not found. Refresh the list.");
    // The folder already has repository "r", so a second one with another id is refused instead of
    // replacing the first and its key.
    EXPECT_EQ(
        error_of([&] {
            store_add_files_repository(store, LocalFolder{"/backup"}, Repository{"s", "n", LocalFolder{"/backup"}});
        }),
        "This folder was just given another key. Run the plan again.");
}

TEST_F(PlanOperations, ReportingAndCollectors) {
    // A result can be stored before reporting is set up, and the save that follows keeps its
    // error.
    store_report_result(store, std::string("offline"), 5);
    auto saved = store_save_reporting(store, AmbrelPlace{"p", "b", "reports/"}, "office");
    EXPECT_EQ(saved.last_error, "offline");
    EXPECT_EQ(saved.machine_id.size(), 36u);
    // An empty place clears the error but keeps the machine id, so the machine has the same
    // identity if reporting is given a place again.
    auto again = store_save_reporting(store, std::nullopt, "office");
    EXPECT_EQ(again.machine_id, saved.machine_id);
    EXPECT_FALSE(again.last_error);
    store_report_result(store, std::nullopt, 77);
    EXPECT_EQ(store.data().reporting.last_published_at, 77);

    store_pair_collector(store, CollectorLink{"k", "first", "h", 1, "f", "", "", "", 100});
    // Pairing a known id again takes the new name but keeps the first pairing time, 100.
    store_pair_collector(store, CollectorLink{"k", "second", "h", 2, "f", "", "", "", 200});
    EXPECT_EQ(store.data().collectors[0].paired_at, 100);
    EXPECT_EQ(store.data().collectors[0].name, "second");
    auto plan = local_plan("image");
    plan.source = ImageSource{ImagePlatform::Collector, "", {}, "", false, "", "", "", "", false, "k"};
    store_save_job(store, std::nullopt, plan, 1);
    // The collector now goes by another id, so plans that refer to "k" must change in the same
    // step or they would point at nothing.
    store_collector_info(store, "k", "k2", "host");
    EXPECT_EQ(store.data().collectors[0].id, "k2");
    EXPECT_EQ(std::get<ImageSource>(job().spec.source).collector_id, "k2");
    // A plan still uses this collector, yet it may be forgotten, unlike a connection or repository
    // in use.
    store_forget_collector(store, "k2");
    EXPECT_TRUE(store.data().collectors.empty());
}

// 80 plans are stored and 30 more arrive, so 20 fit. The return value 10 counts those left out,
// not those added.
TEST_F(PlanOperations, MigratedPlansAreCutAtTheLimit) {
    for (int i = 0; i < 80; ++i) store_save_job(store, std::nullopt, local_plan("old" + std::to_string(i)), 1);
    std::vector<SyncJob> converted;
    for (int i = 0; i < 30; ++i)
        converted.push_back(SyncJob{"m" + std::to_string(i), local_plan("new"), false, 1, 1, {}});
    EXPECT_EQ(store_add_migrated_jobs(store, converted), 10u);
    EXPECT_EQ(store.data().jobs.size(), 100u);
    // Converted plans are taken in order and keep their ids: index 99 is the twentieth of them,
    // m19.
    EXPECT_EQ(job(99).id, "m19");
    // Set even though ten plans did not fit.
    EXPECT_TRUE(store.data().migrated_saved_jobs);
}

}  // namespace
}  // namespace av::plans
