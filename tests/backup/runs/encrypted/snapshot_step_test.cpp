// The encrypted backup step against a real restic repository (snapshots, tags, clean-up by
// retention, check, stale locks, the snapshot guard stopping a mass rewrite, cancel, a missing
// folder), and the snapshot guard's rules and the clean-up count on their own.
#include "backup/runs/steps/snapshot_step.hpp"
#include "backup/engines/engines_fixture.hpp"
#include "backup/engines/remotes.hpp"
#include "backup/plans/service.hpp"
#include "backup/runs/engine/run_state.hpp"
#include "unreadable_file.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>

namespace av::runs {
using namespace plans;
using namespace backup;
namespace {
namespace fs = std::filesystem;
using test::EngineTest;

class EncryptedStepTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        repository_ = restic_local(work_ / "repo", "step key");
        rt::block_on(create_restic_repository(repository_));
        plan_.id = "plan-1";
        plan_.spec.name = "Documents";
        plan_.spec.exclude = {"  *.tmp  "};
        destination_.id = "dest-2";
        destination_.engine = Engine::Encrypted;
        destination_.retention = Retention{1, 0, 0, 0, 0};
        state_ = std::make_shared<BackupRuns>(std::make_shared<SyncService>(storage_.path(), std::nullopt, true));
        source_ = work_ / "src";
    }

    EncryptedBackupJob job(RunTrigger trigger = RunTrigger::Manual) {
        EncryptedBackupJob j;
        j.run.runs = state_;
        j.run.plan = plan_;
        j.run.destination = destination_;
        j.run.run_id = "run-" + std::to_string(++runs_);
        j.run.cancel = std::make_shared<CancelSource>();
        j.run.started_at = 1'700'000'000;
        j.run.trigger = trigger;
        j.host_name = "test machine";
        j.progress = [this](const SyncProgress& p) {
            std::lock_guard lock(mutex_);
            phases_.push_back(p.phase);
            EXPECT_EQ(p.job_id, plan_.id);
        };
        return j;
    }

    RunRecord run(EncryptedBackupJob j) {
        return rt::block_on(run_encrypted_backup(repository_, source_.string(), std::move(j)));
    }

    // The repository without the wrapper, for the test's own restic runs.
    ResticInvocation unnoted() const {
        auto plain = repository_;
        plain.program = test::built_restic();
        return plain;
    }

    std::vector<Snapshot> snapshots() {
        auto listed =
            rt::block_on(run_restic(unnoted(), {"snapshots", "--json", "--no-lock"}, std::chrono::seconds(300)));
        EXPECT_TRUE(listed.success) << describe_restic_failure(listed, "Listing snapshots");
        return parse_snapshot_list(listed.stdout_text);
    }

    // restic, through a wrapper that notes each start's subcommand (and which of `flags` it had).
    // Its log lives beside the source folder unless `dir` is given.
    void note_restic_starts(const std::vector<std::string>& flags = {}, std::optional<fs::path> dir = {}) {
        const auto beside = dir.value_or(work_.path());
        fs::create_directories(beside);
        noted_.emplace(beside, repository_.program, 1, flags);
        repository_.program = noted_->program();
    }

    // A job as the run engine makes it, with the snapshot to compare with from the records kept.
    EncryptedBackupJob recorded_job() {
        auto j = job();
        j.recorded = recorded_reference(history_, j, source_.string());
        return j;
    }

    // The first run of a `files`-file tree in `folder`, into the repository made for it, with
    // restic's starts (and which had --prune) noted outside the source's folders.
    RunRecord first_recorded_run(const fs::path& folder, int files, Retention retention) {
        source_ = folder / "src";
        test::make_tree(source_, files);
        destination_.retention = retention;
        note_restic_starts({"--prune"}, storage_ / "noted");
        auto fresh = recorded_job();
        EXPECT_FALSE(fresh.recorded);
        fresh.new_repository = true;
        return run_kept(std::move(fresh));
    }

    // A run whose record is kept, as the run engine keeps it.
    RunRecord run_kept(EncryptedBackupJob j) {
        auto record = run(std::move(j));
        history_.push_back(record);
        return record;
    }

    // The root tree of each snapshot, by id.
    std::map<std::string, std::string> snapshot_trees() {
        auto listed =
            rt::block_on(run_restic(unnoted(), {"snapshots", "--json", "--no-lock"}, std::chrono::seconds(300)));
        EXPECT_TRUE(listed.success) << describe_restic_failure(listed, "Listing snapshots");
        std::map<std::string, std::string> trees;
        for (const auto& item : json::parse_strict(listed.stdout_text))
            trees[item.at("id").get<std::string>()] = item.at("tree").get<std::string>();
        return trees;
    }

    void remove_snapshots_by_hand(std::vector<std::string> ids) {
        ids.insert(ids.begin(), "forget");
        auto removed = rt::block_on(run_restic(unnoted(), std::move(ids), std::chrono::seconds(300)));
        ASSERT_TRUE(removed.success) << describe_restic_failure(removed, "Removing snapshots");
    }

    // The subcommands started since the last call, sorted, without the version check.
    std::vector<std::string> restic_starts() {
        auto started = noted_->take();
        std::sort(started.begin(), started.end());
        return started;
    }

    ResticInvocation repository_;
    std::optional<test::NotedStarts> noted_;
    std::vector<RunRecord> history_;
    fs::path source_;
    std::shared_ptr<BackupRuns> state_;
    SyncJob plan_;
    Target destination_;
    int runs_ = 0;
    std::mutex mutex_;
    std::vector<std::string> phases_;
};

// Without run records a run reads its reference from the repository, then starts restic for the
// backup, clean-up and check, and no more; the first snapshot of a folder has nothing to clean up.
TEST_F(EncryptedStepTest, SnapshotsAreTaggedCleanedUpByRetentionAndChecked) {
    test::make_tree(work_ / "src", 30);
    note_restic_starts();
    test::write_text(work_ / "src/scratch.tmp", "left out");
    auto first = run(job());
    EXPECT_EQ(first.status, RunStatus::Completed) << first.message;
    ASSERT_TRUE(first.snapshot_id);
    EXPECT_EQ(first.target_id, "dest-2");
    EXPECT_EQ(first.copied_files, 30u);
    EXPECT_GT(first.copied_bytes, 0u);
    EXPECT_EQ(first.message, "Snapshot " + first.snapshot_id->substr(0, 8) +
                                 " saved: 30 files new and 0 files changed (" + format_size(first.copied_bytes) +
                                 " of new data after deduplication and compression). Verified.");
    ASSERT_TRUE(first.guard);
    EXPECT_FALSE(first.guard->blocked);
    EXPECT_EQ(first.guard->source_files, 30u);
    std::erase(phases_, "Copying");  // only when restic reported its progress in time
    EXPECT_EQ(phases_, (std::vector<std::string>{"Scanning", "Verifying"}));
    EXPECT_EQ(restic_starts(), (std::vector<std::string>{"backup", "check", "snapshots"}))
        << "no unlock without a stale lock, no forget of a group of one";

    test::write_text(work_ / "src/d0/f0.txt", "changed\n");
    auto second = run(job());
    EXPECT_EQ(second.status, RunStatus::Completed) << second.message;
    EXPECT_EQ(second.copied_files, 1u);
    EXPECT_EQ(second.deleted_files, 1u);
    EXPECT_NE(second.message.find(" saved: 0 files new and 1 file changed ("), std::string::npos) << second.message;
    EXPECT_NE(second.message.find(" Removed 1 old snapshot past the retention policy. Verified."), std::string::npos)
        << second.message;
    EXPECT_EQ(restic_starts(), (std::vector<std::string>{"backup", "check", "forget", "snapshots"}));

    auto kept = snapshots();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].id, *second.snapshot_id);
    EXPECT_EQ(kept[0].hostname, "test machine");
    EXPECT_EQ(kept[0].tags, (std::vector<std::string>{"ambrel-data", "ambrel-plan:plan-1:dest-2"}));
    EXPECT_EQ(kept[0].summary->total_files_processed, 30u) << "the excluded file is not in the snapshot";
}

// With the run records, the snapshot to compare with needs no restic start, a repository this
// run made none either, and a forget that removed only trees a kept snapshot has needs no prune.
// A snapshot holds the source's parent folders too: a change of one (another program's file in
// /tmp) gives a new tree with nothing else changed, and the forget prunes only when it removes
// another snapshot whose tree no kept one has.
// The wrapper's log lives outside those folders.
TEST_F(EncryptedStepTest, RunRecordsNameTheSnapshotToCompareWith) {
    // Under the build folder, whose folders change less often than the shared temporary one.
    const test::TempDir stable(test::binary_dir() / "snapshot-sources");
    auto first = first_recorded_run(stable.path(), 30, Retention{2, 0, 0, 0, 0});
    EXPECT_EQ(first.status, RunStatus::Completed) << first.message;
    EXPECT_EQ(first.snapshot_host, "test machine");
    EXPECT_EQ(first.snapshot_folder, source_.string());
    EXPECT_EQ(restic_starts(), (std::vector<std::string>{"backup", "check"}));

    struct Later {
        const char* name;
        std::optional<std::string> changed_file;
        std::uint64_t removed;
        std::vector<std::string> starts;  // when the new snapshot has its parent's tree
    };
    const std::vector<std::string> with_prune = {"backup", "check", "forget --prune"};
    const Later later[] = {
        {"nothing changed, nothing past the retention", {}, 0, {"backup", "check", "forget"}},
        {"nothing changed, the first snapshot goes with the tree the kept ones have",
         {},
         1,
         {"backup", "check", "forget"}},
        {"a change: the forget prunes", "d0/f0.txt", 1, with_prune},
        {"nothing changed, but the snapshot that goes has a tree no kept one has",
         {},
         1,
         {"backup", "check", "forget", "prune"}},
    };
    int same_trees = 0;
    for (const auto& step : later) {
        if (step.changed_file) test::write_text(source_ / *step.changed_file, "changed\n");
        const auto trees_before = snapshot_trees();
        auto j = recorded_job();
        ASSERT_TRUE(j.recorded) << step.name;
        EXPECT_EQ(j.recorded->id, *history_.back().snapshot_id) << step.name;
        EXPECT_EQ(j.recorded->files, 30u) << step.name;
        auto done = run_kept(std::move(j));
        EXPECT_EQ(done.status, RunStatus::Completed) << step.name << ": " << done.message;
        EXPECT_EQ(done.deleted_files, step.removed) << step.name;
        EXPECT_EQ(done.copied_files, step.changed_file ? 1u : 0u) << step.name;
        EXPECT_EQ(done.guard->destination_files, 30u) << step.name;
        auto trees = snapshot_trees();
        const auto parent = history_[history_.size() - 2].snapshot_id;
        const bool same_tree = trees.contains(*parent) && trees[*parent] == trees[*done.snapshot_id];
        same_trees += same_tree;
        // When the source's parent folders changed, the trees differ; the parent going frees no
        // data of the source, another snapshot whose tree no kept one has needs the prune.
        bool frees_data = false;
        for (const auto& [id, tree] : trees_before) {
            bool kept = std::any_of(trees.begin(), trees.end(), [&](const auto& t) { return t.second == tree; });
            if (!trees.contains(id) && id != *parent && !kept) frees_data = true;
        }
        std::vector<std::string> above_only = {"backup", "check", "forget"};
        if (frees_data) above_only.push_back("prune");
        std::sort(above_only.begin(), above_only.end());
        EXPECT_EQ(restic_starts(), same_tree || step.changed_file ? step.starts : above_only) << step.name;
    }
    if (same_trees == 0) GTEST_LOG_(INFO) << "the source's parent folders changed during every run";
    auto kept = snapshots();
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].id, *history_.back().snapshot_id);
    EXPECT_EQ(kept[1].id, *history_[history_.size() - 2].snapshot_id);
}

// A file another program makes beside the source changes the snapshot's parent folders alone: the
// source is held unchanged, so the parent that retention removes frees no data and no prune runs.
// A change inside the source prunes as always.
TEST_F(EncryptedStepTest, AChangeBesideTheSourceNeedsNoPrune) {
    const test::TempDir stable(test::binary_dir() / "snapshot-sources");
    ASSERT_EQ(first_recorded_run(stable.path(), 10, Retention{1, 0, 0, 0, 0}).status, RunStatus::Completed);
    restic_starts();

    struct Later {
        const char* name;
        fs::path changed;
        std::vector<std::string> starts;
    };
    const Later later[] = {
        {"a file beside the source", stable.path() / "beside.txt", {"backup", "check", "forget"}},
        {"a file inside the source", source_ / "d0" / "f0.txt", {"backup", "check", "forget --prune"}},
    };
    for (const auto& step : later) {
        test::write_text(step.changed, "changed\n");
        auto done = run_kept(recorded_job());
        EXPECT_EQ(done.status, RunStatus::Completed) << step.name << ": " << done.message;
        EXPECT_EQ(done.deleted_files, 1u) << step.name;
        EXPECT_EQ(restic_starts(), step.starts) << step.name;
        auto kept = snapshots();
        ASSERT_EQ(kept.size(), 1u) << step.name;
        EXPECT_EQ(kept[0].id, *done.snapshot_id) << step.name;
    }
}

// A recorded snapshot that restic no longer has (removed by hand) is refused as the parent; the
// repository then names the snapshot to compare with, and the guard weighs against that one.
TEST_F(EncryptedStepTest, ARecordedSnapshotRemovedByHandIsLookedUpInTheRepository) {
    test::make_tree(work_ / "src", 30);
    destination_.retention = Retention{3, 0, 0, 0, 0};
    auto fresh = recorded_job();
    fresh.new_repository = true;
    auto first = run_kept(std::move(fresh));
    ASSERT_EQ(first.status, RunStatus::Completed) << first.message;
    for (int i = 0; i < 10; ++i) test::write_text(work_ / "src/more" / ("m" + std::to_string(i)), "more");
    auto grown = run_kept(recorded_job());
    ASSERT_EQ(grown.status, RunStatus::Completed) << grown.message;
    remove_snapshots_by_hand({*grown.snapshot_id});

    note_restic_starts();
    auto j = recorded_job();
    ASSERT_EQ(j.recorded->id, *grown.snapshot_id);
    EXPECT_EQ(j.recorded->files, 40u);
    auto looked_up = run_kept(std::move(j));
    EXPECT_EQ(looked_up.status, RunStatus::Completed) << looked_up.message;
    EXPECT_EQ(looked_up.copied_files, 10u) << "compared with the first snapshot";
    EXPECT_EQ(looked_up.guard->destination_files, 30u);
    EXPECT_EQ(looked_up.deleted_files, 0u);
    EXPECT_EQ(restic_starts(), (std::vector<std::string>{"backup", "backup", "check", "forget", "snapshots"}));

    // Every snapshot removed: the run is the folder's first again.
    std::vector<std::string> all;
    for (const auto& snapshot : snapshots()) all.push_back(snapshot.id);
    remove_snapshots_by_hand(all);
    auto again = run_kept(recorded_job());
    EXPECT_EQ(again.status, RunStatus::Completed) << again.message;
    EXPECT_EQ(again.copied_files, 40u);
    EXPECT_EQ(restic_starts(), (std::vector<std::string>{"backup", "backup", "check", "snapshots"}));
    EXPECT_EQ(snapshots().size(), 1u);
}

// The records of other plans, destinations, folders and hosts are passed over, and so are stopped
// runs while the destination waits for a review.
TEST(RecordedReference, TakesTheNewestOfThisDestinationFolderAndHost) {
    EncryptedBackupJob j;
    j.run.plan.id = "plan-1";
    j.run.destination.id = "dest-2";
    j.host_name = "laptop";
    auto saved = [](std::string id, const char* plan, const char* destination, const char* host, const char* folder,
                    RunStatus status = RunStatus::Completed) {
        RunRecord r;
        r.job_id = plan;
        r.target_id = destination;
        r.status = status;
        r.snapshot_id = std::move(id);
        r.snapshot_host = host;
        r.snapshot_folder = folder;
        r.guard = GuardReport{};
        r.guard->source_files = 7;
        return r;
    };
    const std::string ours(64, 'a');
    RunRecord older_format = saved(std::string(64, 'c'), "plan-1", "dest-2", "laptop", "/data");
    older_format.snapshot_host.reset();
    older_format.snapshot_folder.reset();
    std::vector<RunRecord> history = {
        saved(ours, "plan-1", "dest-2", "laptop", "/data"),
        saved(std::string(64, 'b'), "plan-2", "dest-2", "laptop", "/data"),
        saved(std::string(64, 'b'), "plan-1", "main", "laptop", "/data"),
        saved(std::string(64, 'b'), "plan-1", "dest-2", "desktop", "/data"),
        saved(std::string(64, 'b'), "plan-1", "dest-2", "laptop", "/data/sub"),
        older_format,
        saved(std::string(64, 'd'), "plan-1", "dest-2", "laptop", "/data", RunStatus::Blocked),
    };
    history.push_back(history.front());
    history.back().snapshot_id.reset();  // a failed run

    auto found = recorded_reference(history, j, "/data/");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, std::string(64, 'd')) << "the newest snapshot, stopped or not";
    EXPECT_EQ(found->files, 7u);
    j.awaiting_review = true;
    found = recorded_reference(history, j, "/data");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, ours) << "the one the stopped run was weighed against";

    EXPECT_FALSE(recorded_reference({}, j, "/data"));
    history = {saved("-x", "plan-1", "dest-2", "laptop", "/data")};
    EXPECT_FALSE(recorded_reference(history, j, "/data")) << "not an id restic reads";
}

// A cancel kills restic, which leaves its lock behind; the next run clears it when it meets it,
// and a run that meets none clears nothing.
TEST_F(EncryptedStepTest, AStaleLockIsClearedWhereItIsMet) {
    test::make_tree(work_ / "src", 5);
    // Bytes that do not compress, so that the backup is still uploading when it is killed.
    std::string blob(8 * 1024 * 1024, '\0');
    std::mt19937 bytes(7);
    for (auto& c : blob) c = static_cast<char>(bytes());
    test::write_text(work_ / "slow/blob.bin", blob);
    // A backup killed once its lock is in the repository, written whole: a lock file cut off
    // while being written is no lock to restic.
    auto script = work_ / "killed-backup.sh";
    const auto restic = "'" + repository_.program.string() + "'";
    test::write_text(script, "#!/bin/sh\nexport RESTIC_REPOSITORY='" + repository_.repository +
                                 "' RESTIC_PASSWORD='step key'\n" + restic + " backup --limit-upload 16 -- '" +
                                 (work_ / "slow").string() + "' >/dev/null 2>&1 &\npid=$!\nuntil id=$(ls '" +
                                 repository_.repository + "/locks') && [ -n \"$id\" ] && " + restic +
                                 " --no-lock cat lock \"$id\" >/dev/null 2>&1; do sleep 0.05; done\n"
                                 "kill -9 $pid\nwait $pid\nexit 0\n");
    fs::permissions(script, fs::perms::owner_all);
    // A snapshot before, so that the runs have one to clean up.
    ASSERT_EQ(run(job()).status, RunStatus::Completed);
    ASSERT_EQ(std::system(script.c_str()), 0);
    ASSERT_FALSE(fs::is_empty(fs::path(repository_.repository) / "locks"));

    note_restic_starts();
    auto cleared = run(job());
    EXPECT_EQ(cleared.status, RunStatus::Completed) << cleared.message;
    // The killed backup's lock lets a backup by, not the clean-up.
    EXPECT_EQ(restic_starts(),
              (std::vector<std::string>{"backup", "check", "forget", "forget", "snapshots", "unlock"}));
    EXPECT_TRUE(fs::is_empty(fs::path(repository_.repository) / "locks"));
    EXPECT_EQ(run(job()).status, RunStatus::Completed);
    EXPECT_EQ(restic_starts(), (std::vector<std::string>{"backup", "check", "forget", "snapshots"}));
}

TEST_F(EncryptedStepTest, MassRewriteIsStoppedUnlessApprovedOrDumps) {
    test::make_tree(work_ / "src", 25);
    ASSERT_EQ(run(job()).status, RunStatus::Completed);
    plan_.spec.guard = GuardSettings{20, 500};
    for (int i = 0; i < 25; ++i)
        test::write_text(work_ / "src" / ("d" + std::to_string(i % 10)) / ("f" + std::to_string(i) + ".txt"),
                         "rewritten " + std::to_string(i) + "\n");

    auto stopped = run(job());
    EXPECT_EQ(stopped.status, RunStatus::Blocked);
    ASSERT_TRUE(stopped.guard);
    EXPECT_TRUE(stopped.guard->blocked);
    EXPECT_EQ(stopped.guard->reasons.front(), "25 of 25 files (100%) changed since the last backup; the limit is 20%.");
    EXPECT_EQ(stopped.guard->samples.size(), 8u);
    EXPECT_TRUE(stopped.message.ends_with(
        "The changes look like ransomware or a mass rewrite. Older snapshots are kept, and removing old snapshots is "
        "paused until you review this run."))
        << stopped.message;
    EXPECT_EQ(stopped.deleted_files, 0u);
    EXPECT_EQ(snapshots().size(), 2u) << "no clean-up after a stop";

    for (auto [trigger, may_stop] : {std::pair{RunTrigger::Approved, true}, std::pair{RunTrigger::Manual, false}}) {
        for (int i = 0; i < 25; ++i)
            test::write_text(work_ / "src" / ("d" + std::to_string(i % 10)) / ("f" + std::to_string(i) + ".txt"),
                             "again " + std::to_string(runs_) + " " + std::to_string(i) + "\n");
        auto j = job(trigger);
        j.guard_may_stop = may_stop;
        auto through = run(std::move(j));
        EXPECT_EQ(through.status, RunStatus::Completed) << through.message;
        EXPECT_TRUE(through.guard->blocked) << "the report still says what it saw";
    }
}

TEST_F(EncryptedStepTest, MissingFolderCancelAndWrongKey) {
    auto missing = run(job());
    EXPECT_EQ(missing.status, RunStatus::Skipped);
    EXPECT_EQ(missing.message,
              "Folder " + (work_ / "src").string() +
                  " is not available. If it is on a USB or external drive, connect the drive; the plan "
                  "runs again at its next time.");
    EXPECT_TRUE(missing.finished_at);

    test::make_tree(work_ / "src", 3);
    auto j = job();
    auto cancel = j.run.cancel;
    auto sink = j.progress;
    j.progress = [&](const SyncProgress& p) {
        sink(p);
        if (p.phase == "Scanning") cancel->set(true);
    };
    auto cancelled = run(std::move(j));
    EXPECT_EQ(cancelled.status, RunStatus::Cancelled);
    EXPECT_EQ(cancelled.message, "Cancelled. Earlier snapshots are unchanged.");
    EXPECT_TRUE(snapshots().empty());

    repository_ = restic_local(work_ / "repo", "another key");
    auto refused = run(job());
    EXPECT_EQ(refused.status, RunStatus::Failed);
    EXPECT_EQ(refused.message, "Backing up failed: the key does not open this encrypted backup.");
    EXPECT_FALSE(refused.snapshot_id);
}

// The snapshots of a destination are weighed against the last one before any stop: files that
// disappeared count as changes, a stopped run prunes nothing, and an approval covers no more than
// what was reviewed.
TEST_F(EncryptedStepTest, DisappearedFilesStopTheRunBeforeAnyPrune) {
    for (int i = 0; i < 10; ++i) test::write_text(work_ / "src/keep" / ("k" + std::to_string(i)), "k");
    for (int i = 0; i < 190; ++i) test::write_text(work_ / "src/bulk" / ("b" + std::to_string(i)), "b");
    ASSERT_EQ(run(job()).status, RunStatus::Completed);
    fs::create_directories(work_ / "aside");
    // Folders move aside whole, so the files left keep every detail restic compares.
    fs::rename(work_ / "src/bulk", work_ / "aside/bulk");

    auto stopped = run(job());
    EXPECT_EQ(stopped.status, RunStatus::Blocked) << stopped.message;
    ASSERT_TRUE(stopped.guard);
    EXPECT_EQ(stopped.guard->deleted_files, 190u);
    EXPECT_EQ(stopped.guard->destination_files, 200u);
    EXPECT_EQ(stopped.guard->reasons.front(),
              "190 of 200 files (95%) changed or disappeared since the last backup; the limit is 20%.");
    EXPECT_EQ(snapshots().size(), 2u) << "no clean-up after a stop";

    // Emptied, while the stop waits for review: weighed against the snapshot before the stop.
    fs::rename(work_ / "src/keep", work_ / "aside/keep");
    auto waiting = job();
    waiting.awaiting_review = true;
    auto emptied = run(std::move(waiting));
    EXPECT_EQ(emptied.status, RunStatus::Blocked) << emptied.message;
    ASSERT_TRUE(emptied.guard);
    EXPECT_EQ(emptied.guard->reasons.front(),
              "The source is empty, so removing old snapshots would drop all 200 files of the last backup. Check "
              "that the drive or server is connected.");
    EXPECT_EQ(snapshots().size(), 3u);

    auto approve = [&] {
        auto j = job(RunTrigger::Approved);
        j.awaiting_review = true;
        j.approved_report = stopped.guard;
        return j;
    };
    auto beyond = run(approve());
    EXPECT_EQ(beyond.status, RunStatus::Blocked) << beyond.message;
    EXPECT_TRUE(
        beyond.message.ends_with("The changes go beyond the ones you approved. Older snapshots are kept, and "
                                 "removing old snapshots is paused until you review this run."))
        << beyond.message;
    EXPECT_EQ(snapshots().size(), 4u);

    fs::rename(work_ / "aside/keep", work_ / "src/keep");
    auto approved = run(approve());
    EXPECT_EQ(approved.status, RunStatus::Completed) << approved.message;
    EXPECT_EQ(approved.guard->deleted_files, 190u);
    EXPECT_EQ(snapshots().size(), 1u) << "the reviewed change is kept by retention";
}

// An incomplete snapshot never replaces the complete one, and a run without a snapshot id saved
// nothing, whatever restic's exit code. The unreadable file defeats root as well.
TEST_F(EncryptedStepTest, AnIncompleteSnapshotPrunesNothing) {
    test::make_tree(work_ / "src", 5);
    ASSERT_EQ(run(job()).status, RunStatus::Completed);
    test::write_text(work_ / "src/d1/locked.txt", "secret");
    repository_.program =
        test::program_with_unreadable_file(work_.path(), repository_.program, work_ / "src/d1/locked.txt");
    auto partial = run(job());
    EXPECT_EQ(partial.status, RunStatus::Warning) << partial.message;
    ASSERT_TRUE(partial.snapshot_id);
    EXPECT_NE(partial.message.find("Some files could not be read and are missing from this snapshot (for example "),
              std::string::npos)
        << partial.message;
    EXPECT_NE(partial.message.find("locked.txt"), std::string::npos) << partial.message;
    EXPECT_NE(partial.message.find(" Old snapshots were kept, as this snapshot is incomplete. "), std::string::npos)
        << partial.message;
    EXPECT_EQ(partial.deleted_files, 0u);
    EXPECT_EQ(snapshots().size(), 2u);

    // The same exit code with the summary (and so the id) lost on the way.
    auto script = work_ / "no-summary.sh";
    test::write_text(script, "#!/bin/bash\n'" + repository_.program.string() +
                                 "' \"$@\" | grep -v '\"message_type\":\"summary\"'\nexit ${PIPESTATUS[0]}\n");
    fs::permissions(script, fs::perms::owner_all);
    repository_.program = script;
    auto unsaved = run(job());
    EXPECT_EQ(unsaved.status, RunStatus::Failed) << unsaved.message;
    EXPECT_TRUE(unsaved.message.starts_with("Backing up failed: ")) << unsaved.message;
    EXPECT_FALSE(unsaved.snapshot_id);
    EXPECT_FALSE(unsaved.guard);
}

struct GuardCase {
    const char* name;
    SnapshotGuardInput input;
    std::vector<std::string> reasons;
};

SnapshotGuardInput counts(std::uint64_t added, std::uint64_t changed, std::uint64_t unmodified) {
    SnapshotGuardInput in;
    in.files_new = added;
    in.files_changed = changed;
    in.files_unmodified = unmodified;
    return in;
}

std::vector<std::string> paths(const std::string& stem, int n, const std::string& ext) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back("/data/" + stem + std::to_string(i) + "." + ext);
    return out;
}

TEST(SnapshotGuard, Rules) {
    std::vector<GuardCase> cases;
    cases.push_back({"19 of 19 changed is below the share rule's floor", counts(0, 19, 0), {}});
    {
        auto in = counts(0, 20, 0);
        in.settings.max_changed_percent = 50;
        cases.push_back({"20 of 20", in, {"20 of 20 files (100%) changed since the last backup; the limit is 50%."}});
    }
    {
        auto in = counts(0, 501, 5000);
        cases.push_back({"count above the limit", in, {"501 files changed since the last backup; the limit is 500."}});
    }
    {
        auto in = counts(2, 0, 10);
        in.new_paths = {"/data/docs/HOW_TO_DECRYPT.html", "/data/Readme.txt"};
        cases.push_back(
            {"ransom note", in, {"1 new file named like a ransom note (for example HOW_TO_DECRYPT.html)."}});
    }
    {
        auto in = counts(2, 0, 10);
        in.new_paths = paths("a", 2, "locky");
        cases.push_back({"two ransomware extensions pass", in, {}});
        in.new_paths = paths("a", 3, "locky");
        cases.push_back({"three do not", in, {"3 files end in .locky, an extension used by ransomware."}});
    }
    {
        auto in = counts(0, 0, 10);
        for (int i = 0; i < 7; ++i)
            in.samples.push_back({"/data/s" + std::to_string(i) + ".pdf",
                                  i < 2 ? std::optional<std::string>("not a valid .pdf file") : std::nullopt});
        cases.push_back({"2 of 7 flagged samples pass", in, {}});
        in.samples.pop_back();
        cases.push_back(
            {"2 of 6 do not", in, {"2 of 6 sampled files look encrypted (s0.pdf: not a valid .pdf file)."}});
    }
    {
        auto in = counts(0, 0, 5);
        in.previous_files = 30;
        cases.push_back({"25 of 30 gone",
                         in,
                         {"25 of 30 files (83%) changed or disappeared since the last backup; the limit is 20%."}});
        in = counts(0, 19, 0);
        in.previous_files = 19;
        cases.push_back({"a snapshot that says what it had, and nothing gone", in, {}});
        in = counts(0, 0, 0);
        in.previous_files = 3;
        cases.push_back({"emptied",
                         in,
                         {"The source is empty, so removing old snapshots would drop all 3 files of the last backup. "
                          "Check that the drive or server is connected."}});
        in.previous_files = 0;
        cases.push_back({"empty before and now", in, {}});
        in = counts(0, 0, 0);
        in.previous_files = 600;
        in.settings.max_changed_percent = 100;
        cases.push_back({"emptied beyond the count limit",
                         in,
                         {"The source is empty, so removing old snapshots would drop all 600 files of the last "
                          "backup. Check that the drive or server is connected.",
                          "600 files changed or disappeared since the last backup; the limit is 500."}});
    }
    {
        auto in = counts(0, 0, 10);
        in.previous_source_bytes = 200ull * 1024 * 1024;
        in.source_bytes = 100ull * 1024 * 1024;
        cases.push_back({"size halved",
                         in,
                         {"The source size changed from 200.00 MB to 100.00 MB since the last successful run."}});
        in.previous_source_bytes = 100ull * 1024 * 1024 - 1;
        in.source_bytes = 0;
        cases.push_back({"previous size below 100 MiB", in, {}});
    }
    for (const auto& c : cases) {
        auto report = check_snapshot_guard(c.input);
        EXPECT_EQ(report.reasons, c.reasons) << c.name;
        EXPECT_EQ(report.blocked, !c.reasons.empty()) << c.name;
        EXPECT_EQ(report.source_files, c.input.files_new + c.input.files_changed + c.input.files_unmodified) << c.name;
        EXPECT_EQ(report.destination_files,
                  std::max(c.input.previous_files.value_or(0), c.input.files_changed + c.input.files_unmodified))
            << c.name;
        EXPECT_EQ(report.destination_files - report.deleted_files, c.input.files_changed + c.input.files_unmodified)
            << c.name;
    }
}

TEST(SnapshotGuard, SamplesStayBoundedAndDistinct) {
    auto in = counts(40, 30, 0);
    in.modified_paths = paths("m", 30, "txt");
    in.new_paths = paths("n", 20, "crypt");
    auto more = paths("r", 20, "wncry");
    in.new_paths.insert(in.new_paths.end(), more.begin(), more.end());
    in.new_paths.push_back("/data/x/_readme.txt");
    for (const char* flagged : {"/data/n0.crypt", "/data/z1.pdf", "/data/z2.pdf"})
        in.samples.push_back({flagged, "not a valid .pdf file"});
    auto report = check_snapshot_guard(in);
    EXPECT_TRUE(report.blocked);
    EXPECT_EQ(report.samples.size(), 20u);
    std::set<std::string> distinct(report.samples.begin(), report.samples.end());
    EXPECT_EQ(distinct.size(), report.samples.size());
    EXPECT_EQ(report.samples.front(), "changed /data/m0.txt");
    // Groups of equal size go in extension order.
    ASSERT_EQ(report.reasons.size(), 5u);
    EXPECT_NE(report.reasons[2].find(".crypt"), std::string::npos) << report.reasons[2];
    EXPECT_NE(report.reasons[3].find(".wncry"), std::string::npos) << report.reasons[3];
}

TEST(CleanUpCount, APruneIsNeededOnlyForATreeNoKeptSnapshotHas) {
    EXPECT_TRUE(forget_left_no_data_unused("[{\"keep\":[{\"tree\":\"a\"}],\"remove\":null}]"));
    EXPECT_TRUE(forget_left_no_data_unused(
        "[{\"keep\":[{\"tree\":\"a\"}],\"remove\":[{\"tree\":\"b\"}]},{\"keep\":[{\"tree\":\"b\"}]}]"))
        << "kept in another group";
    EXPECT_FALSE(forget_left_no_data_unused("[{\"keep\":[{\"tree\":\"a\"}],\"remove\":[{\"tree\":\"b\"}]}]"));
    EXPECT_FALSE(forget_left_no_data_unused("[{\"keep\":[{\"tree\":\"a\"}],\"remove\":[{}]}]"))
        << "a removed snapshot without a tree";
    EXPECT_FALSE(forget_left_no_data_unused("")) << "no JSON: prune";
    EXPECT_FALSE(forget_left_no_data_unused("{\"remove\":[]}"));
    // The parent whose source folder the new snapshot holds unchanged frees no data of the source.
    const std::string parent_goes =
        "[{\"keep\":[{\"id\":\"n\",\"tree\":\"a\"}],\"remove\":[{\"id\":\"p\",\"tree\":\"b\"}]}]";
    EXPECT_TRUE(forget_left_no_data_unused(parent_goes, "p"));
    EXPECT_FALSE(forget_left_no_data_unused(parent_goes, "q")) << "another snapshot";
    EXPECT_FALSE(forget_left_no_data_unused(parent_goes)) << "no parent named";
    EXPECT_FALSE(forget_left_no_data_unused(
        "[{\"keep\":[{\"tree\":\"a\"}],\"remove\":[{\"id\":\"p\",\"tree\":\"b\"},{\"id\":\"o\",\"tree\":\"c\"}]}]",
        "p"))
        << "an older one goes with it";
}

TEST(CleanUpCount, ReadsOnlyResticJson) {
    EXPECT_EQ(count_removed_snapshots(""), 0u);
    EXPECT_EQ(count_removed_snapshots("{\"remove\":[1]}"), 0u) << "not an array";
    EXPECT_EQ(count_removed_snapshots("[{\"keep\":[{}],\"remove\":[{}]}]"), 1u);
    EXPECT_EQ(count_removed_snapshots("[{\"remove\":[{},{}]},{\"remove\":null},{\"keep\":[]}]\n"), 2u);
    EXPECT_EQ(count_removed_snapshots("3 snapshots have been removed\n[{\"remove\":[{}]}]\nremoving 12 packs\n"), 1u)
        << "progress text around the JSON never counts";
}

}  // namespace
}  // namespace av::runs
