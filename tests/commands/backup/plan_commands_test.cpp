// Plans, their runs, cancellation and the run history, through the command driver.
#include "backup_fixture.hpp"

#include <filesystem>

namespace av::test {
namespace {

namespace fs = std::filesystem;

// Drives the backup plan commands end to end: saving, listing, enabling, running, cancelling and
// deleting plans, and reading the run history. The fixture makes a source folder and two
// destination folders under files and builds plan specs on them. Commands sent through calls, ok
// and err meet the state left by earlier ones, because it is kept in the storage folder. The test
// of running plans holds one InProcessBackEnd instead, so that its runs stay alive between
// commands and can be waited for.
class PlanCommandsTest : public BackupCommandsTest {
protected:
    // Blocks until the runs of this back end have ended, so that checks made after a cancel do not
    // meet a run that is still stopping.
    static void backup_runs_wait(InProcessBackEnd& back) { runs::backup_runs(*back.app)->wait_idle(); }
    void SetUp() override {
        BackupCommandsTest::SetUp();
        // The source has to exist before a plan is saved: Refusals shows that a plan with a
        // missing source folder is turned down.
        fs::create_directories(files / "source");
        write_file(files / "source" / "a.txt", "hello");
        fs::create_directories(files / "dest1");
        fs::create_directories(files / "dest2");
    }
    Json photos() { return local_plan("Photos", files / "source", {files / "dest1", files / "dest2"}); }
    // Takes a valid folder plan and replaces source and data_kind, leaving the destination as
    // local_plan built it. The tests save these plans but do not run them, so no database has to
    // answer at db1.
    Json database_plan(const std::string& name) {
        Json plan = local_plan(name, files / "source", {files / "dest1"});
        plan["source"] = {{"kind", "database"}, {"engine", "postgres"}, {"host", "db1"},
                          {"port", 5432},       {"user", "backup"},     {"databases", {"app"}}};
        plan["data_kind"] = "database";
        return plan;
    }
};

TEST_F(PlanCommandsTest, SavedPlanReadsBackAndChangesAreAnnounced) {
    // Runs the program directly, because the ok helper hands back just the answer; with --events
    // the announcement is printed on standard output too, where the check below looks for it.
    auto command = avcall_command(storage.path(), {"--events"}, {{"sync_save_job", {{"spec", photos()}}}});
    auto output = rt::block_on(process::run(std::move(command)));
    EXPECT_NE(output.stdout_text.find(R"({"event":"sync-changed","payload":null})"), std::string::npos)
        << output.stdout_text;

    Json saved = ok("sync_list_jobs");
    ASSERT_EQ(saved.size(), 1u);
    Json job = saved[0];
    EXPECT_EQ(job["running"], Json::array());
    EXPECT_EQ(job["has_source_secret"], false);
    EXPECT_EQ(job["spec"]["name"], "Photos");
    ASSERT_EQ(job["spec"]["targets"].size(), 2u);
    // Runs, cancels and approvals address a destination by this id, so a saved plan must have one.
    EXPECT_FALSE(job["spec"]["targets"][0]["id"].get<std::string>().empty());
    EXPECT_TRUE(job["enabled"].get<bool>());

    // Saving the stored spec again under its id gives the same plan back.
    auto again = ok("sync_save_job", {{"id", job["id"]}, {"spec", job["spec"]}});
    // Comparing the whole spec covers the destination ids as well: a second save that handed out
    // new ones would fail here.
    EXPECT_EQ(again["spec"], job["spec"]);
    EXPECT_EQ(again["created_at"], job["created_at"]);
    EXPECT_EQ(again["id"], job["id"]);
}

TEST_F(PlanCommandsTest, Refusals) {
    // The list at the end must be empty, so a refused save may not leave a plan behind. The
    // password of 4097 characters is one over the limit.
    auto run = calls({
        {"sync_save_job", {{"spec", database_plan("Db")}, {"sourceSecret", std::string(4097, 'p')}}},
        {"sync_set_job_enabled", {{"id", "nope"}, {"enabled", true}}},
        {"sync_delete_job", {{"id", "nope"}}},
        {"sync_save_job", {{"id", "nope"}, {"spec", photos()}}},
        {"sync_save_job", {{"spec", local_plan("Gone", files / "missing", {files / "dest1"})}}},
        {"sync_list_jobs", Json::object()},
    });
    ASSERT_EQ(run.answers.size(), 6u);
    EXPECT_EQ(err_of(run.answers[0]), "The password is too long.");
    EXPECT_EQ(err_of(run.answers[1]), "Backup plan not found. Refresh the list.");
    EXPECT_EQ(err_of(run.answers[2]), "Backup plan not found. Refresh the list.");
    EXPECT_EQ(err_of(run.answers[3]), "Backup plan not found. Refresh the list.");
    // dest1 exists and the source does not, so the message has to name the source folder.
    EXPECT_EQ(err_of(run.answers[4]), "Folder " + (files / "missing").string() + " does not exist on this computer.");
    EXPECT_EQ(ok_of(run.answers[5]), Json::array());
}

TEST_F(PlanCommandsTest, SourceSecretsFollowThePlan) {
    // The longest password that is accepted, so reading it back also shows that nothing is cut off
    // at the limit.
    Json saved = ok("sync_save_job", {{"spec", database_plan("Db")}, {"sourceSecret", std::string(4096, 'p')}});
    auto id = saved["id"].get<std::string>();
    // The password is stored apart from the plan, under sync-source- and the plan id; the listing
    // tells just whether there is one.
    EXPECT_EQ(secret("sync-source-" + id), std::string(4096, 'p'));
    Json listed = ok("sync_list_jobs");
    EXPECT_EQ(listed[0]["has_source_secret"], true);
    // An empty secret keeps the stored one.
    ok("sync_save_job", {{"id", id}, {"spec", database_plan("Db")}, {"sourceSecret", ""}});
    EXPECT_EQ(secret("sync-source-" + id), std::string(4096, 'p'));
    // Deleting the plan has to take the password with it, or a secret would stay behind under an
    // id that no plan uses.
    EXPECT_EQ(ok("sync_delete_job", {{"id", id}}), Json());
    EXPECT_EQ(secret("sync-source-" + id), std::nullopt);
    EXPECT_EQ(ok("sync_list_jobs"), Json::array());
}

TEST_F(PlanCommandsTest, AtMostOneHundredPlans) {
    Calls list;
    // Answers 0 to 99 are the hundred plans that fit, answer 100 is the first one too many, and
    // the extra call below gives answer 101. The plans share one name, so names need not be
    // unique.
    for (int i = 0; i < 101; ++i) list.push_back({"sync_save_job", {{"spec", photos()}}});
    list.push_back({"sync_set_job_enabled", {{"id", "x"}, {"enabled", false}}});
    auto run = calls(list);
    ASSERT_EQ(run.answers.size(), 102u);
    EXPECT_TRUE(run.answers[99].contains("ok"));
    EXPECT_EQ(err_of(run.answers[100]), "At most 100 backup plans can be saved.");
    auto id = ok_of(run.answers[0])["id"];
    // The id is a real one here, so the refusal comes from the missing schedule and not from the
    // lookup that Refusals covers.
    EXPECT_EQ(err("sync_set_job_enabled", {{"id", id}, {"enabled", true}}),
              "This plan has no schedule. Edit it to add one.");
}

TEST_F(PlanCommandsTest, RunningPlansAreShownProtectedAndCancelled) {
    Json slow = photos();
    // The command that runs before the backup sleeps for a minute, which keeps the runs active
    // while the refusals below are checked; the cancels then end them early.
    slow["before_command"] = "sleep 60";
    Json other = local_plan("Other", files / "source", {files / "dest1"});
    other["before_command"] = "sleep 60";
    std::string plan_id, other_id;
    {
        // The runs have to outlive the command that starts them, so this block talks to one living
        // back end and not through the fixture's helpers.
        InProcessBackEnd back(storage.path());
        auto plan = back.ok("sync_save_job", {{"spec", slow}});
        other_id = back.ok("sync_save_job", {{"spec", other}})["id"].get<std::string>();
        plan_id = plan["id"].get<std::string>();
        auto target_a = plan["spec"]["targets"][0]["id"].get<std::string>();
        auto target_b = plan["spec"]["targets"][1]["id"].get<std::string>();

        auto started = back.ok("sync_run_job", {{"id", plan_id}});
        // One run id for each destination of the plan.
        ASSERT_EQ(started.size(), 2u);
        back.ok("sync_run_job", {{"id", other_id}});
        EXPECT_EQ(back.err("sync_run_job", {{"id", plan_id}, {"targetId", target_a}}),
                  "This destination is already being backed up.");
        // With a targetId the refusal is about that destination; without one it is about the plan
        // as a whole, here with both destinations busy.
        EXPECT_EQ(back.err("sync_run_job", {{"id", plan_id}}),
                  "Every destination of this plan is already being backed up.");
        auto listed = back.ok("sync_list_jobs");
        ASSERT_EQ(listed.size(), 2u);
        ASSERT_EQ(listed[0]["running"].size(), 2u);
        // The order of the entries is not relied on, so each may match either destination.
        for (const auto& r : listed[0]["running"]) {
            EXPECT_TRUE(r["target_id"] == target_a || r["target_id"] == target_b) << r.dump();
            EXPECT_TRUE(r.contains("progress"));
        }
        EXPECT_EQ(back.err("sync_save_job", {{"id", plan_id}, {"spec", slow}}),
                  "Wait for the current run to finish before editing this plan.");
        EXPECT_EQ(back.err("sync_delete_job", {{"id", plan_id}}), "Cancel the current run before deleting this plan.");
        // A running destination is refused before its stopped run is looked for.
        EXPECT_EQ(back.err("sync_approve_blocked", {{"id", plan_id}, {"targetId", target_a}}),
                  "This destination is already being backed up.");
        // By destination key, by run id, and a whole plan by its id.
        EXPECT_EQ(back.ok("sync_cancel_run", {{"id", plan_id + "/" + target_b}}), Json());
        EXPECT_EQ(back.ok("sync_cancel_run", {{"id", started[0]}}), Json());
        EXPECT_EQ(back.ok("sync_cancel_run", {{"id", other_id}}), Json());
        // A cancel can be answered before the run has ended; only after this wait is "already
        // finished" the certain answer and the history complete.
        backup_runs_wait(back);
        EXPECT_EQ(back.err("sync_cancel_run", {{"id", started[0]}}), "This run has already finished.");
        // With the run gone, the call that was refused as busy above gets as far as looking for a
        // stopped run, and a cancelled run does not count as one.
        EXPECT_EQ(back.err("sync_approve_blocked", {{"id", plan_id}, {"targetId", target_a}}),
                  "There is no stopped run to continue.");

        // Newest first, and only the plan's own records when a plan is named. (This back end keeps
        // the storage folder locked for as long as the test program lives.)
        auto all = back.ok("sync_list_history");
        auto own = back.ok("sync_list_history", {{"jobId", plan_id}});
        // Two destinations of Photos and one of Other make three records, two of them under
        // plan_id.
        EXPECT_EQ(own.size(), 2u);
        EXPECT_EQ(all.size(), 3u);
        // Equal times are allowed, because runs started together may share one.
        for (std::size_t i = 1; i < all.size(); ++i) EXPECT_GE(all[i - 1]["started_at"], all[i]["started_at"]);
        for (const auto& r : own) {
            EXPECT_EQ(r["job_id"], plan_id);
            EXPECT_EQ(r["status"], "cancelled") << r.dump();
        }
    }
}

}  // namespace
}  // namespace av::test
