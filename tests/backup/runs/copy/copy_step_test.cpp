// The folder copy step and the dated run-folder step end to end, on each real destination.
#include "copy_fixture.hpp"

namespace av::test {
namespace {
namespace fs = std::filesystem;
using plans::RunStatus;

class CopyStepTest : public CopyTest {};

TEST_P(CopyStepTest, MirrorArchivesWhatItReplaces) {
    write_source("a.txt", "alpha\n");
    write_source("docs/b.txt", "bravo\n");
    write_source("docs/c.txt", "charlie\n");
    auto t = target();

    auto first = run(t, kStart);
    EXPECT_EQ(first.status, RunStatus::Completed) << first.message;
    EXPECT_TRUE(first.message.starts_with("Copied 3 files (")) << first.message;
    EXPECT_TRUE(first.message.ends_with("). Verified.")) << first.message;
    EXPECT_EQ(first.copied_files, 3u);
    EXPECT_EQ(first.copied_bytes, 20u);
    ASSERT_TRUE(first.guard);
    EXPECT_EQ(first.guard->new_files, 3u);
    auto phases = phases_;
    phases.erase(std::unique(phases.begin(), phases.end()), phases.end());  // statistics repeat "Copying"
    EXPECT_EQ(phases, (std::vector<std::string>{"Scanning", "Checking", "Copying", "Verifying"}));
    auto copied = destination_files();
    EXPECT_EQ(copied.size(), 3u);
    EXPECT_EQ(destination_text("docs/b.txt"), "bravo\n");

    auto unchanged = run(t, kStart + 60);
    EXPECT_EQ(unchanged.status, RunStatus::Completed);
    EXPECT_EQ(unchanged.message, "Nothing to copy: the destination already matches.");
    EXPECT_TRUE(unchanged.guard);
    EXPECT_EQ(unchanged.copied_files, 0u);
    EXPECT_EQ(destination_files(), copied) << "nothing written";
    EXPECT_TRUE(destination_folders().empty() || destination_folders() == std::vector<std::string>{"docs"});

    write_source("docs/b.txt", "bravo, edited\n");
    fs::remove(source_dir() / "docs/c.txt");
    const std::int64_t later = kStart + 3600;
    const auto stamp = backup::run_folder_name(later);
    EXPECT_EQ(stamp, "2026-05-28_212640") << "UTC, whatever the zone";
    auto changed = run(t, later);
    EXPECT_EQ(changed.status, RunStatus::Completed) << changed.message;
    EXPECT_EQ(changed.copied_files, 1u);
    EXPECT_EQ(changed.archived_files, 2u);
    EXPECT_EQ(changed.deleted_files, 0u);
    EXPECT_EQ(changed.message, "Copied 1 file (14 B). 2 replaced or deleted file(s) kept in .ambrel-archive/" + stamp +
                                   " for 30 days. Verified.");
    EXPECT_EQ(destination_text("docs/b.txt"), "bravo, edited\n");
    EXPECT_EQ(destination_text(".ambrel-archive/" + stamp + "/docs/b.txt"), "bravo\n");
    EXPECT_EQ(destination_text(".ambrel-archive/" + stamp + "/docs/c.txt"), "charlie\n");
    auto after = destination_files();
    EXPECT_FALSE(after.contains("docs/c.txt"));
    EXPECT_EQ(run(t, later + 60).message, "Nothing to copy: the destination already matches.")
        << "the archive is no part of the copy";
}

TEST_P(CopyStepTest, MassDeletionWaitsForApproval) {
    for (int i = 0; i < 30; ++i) write_source("f" + std::to_string(i) + ".txt", "file " + std::to_string(i));
    auto t = target();
    ASSERT_EQ(run(t, kStart).status, RunStatus::Completed);
    for (int i = 0; i < 27; ++i) fs::remove(source_dir() / ("f" + std::to_string(i) + ".txt"));
    auto before = destination_files();

    auto blocked = run(t, kStart + 60);
    EXPECT_EQ(blocked.status, RunStatus::Blocked);
    ASSERT_TRUE(blocked.guard);
    EXPECT_EQ(
        blocked.guard->reasons,
        (std::vector<std::string>{"27 of 30 files (90%) would be replaced or deleted in one run; the limit is 50%."}));
    EXPECT_EQ(blocked.guard->deleted_files, 27u);
    EXPECT_EQ(destination_files(), before) << "the destination is untouched";
    EXPECT_EQ(std::find(phases_.begin(), phases_.end(), "Copying"), phases_.end());

    auto approved = run(t, kStart + 120, plans::RunTrigger::Approved, blocked.guard);
    EXPECT_EQ(approved.status, RunStatus::Completed) << approved.message;
    EXPECT_EQ(approved.trigger, plans::RunTrigger::Approved);
    ASSERT_TRUE(approved.guard);
    EXPECT_TRUE(approved.guard->blocked) << "the record keeps what the guard saw";
    EXPECT_EQ(approved.archived_files + approved.deleted_files, 27u);
    auto files = destination_files();
    std::erase_if(files, [](const auto& f) { return f.first.starts_with(".ambrel-archive/"); });
    EXPECT_EQ(files.size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Peers, CopyStepTest, ::testing::Values(Peer::Local, Peer::Sftp, Peer::Moto), peer_name);

class DatedCopyTest : public CopyTest {};

TEST_P(DatedCopyTest, DatedFoldersKeepTheNewestVerifiedCopies) {
    for (int i = 0; i < 5; ++i) write_source("f" + std::to_string(i) + ".txt", "version 1 of " + std::to_string(i));
    auto t = target();
    t.dated_folders = true;
    t.keep = 2;
    const std::int64_t times[] = {kStart, kStart + 86400, kStart + 2 * 86400};
    const std::string names[] = {backup::run_folder_name(times[0]), backup::run_folder_name(times[1]),
                                 backup::run_folder_name(times[2])};

    auto first = run(t, times[0]);
    EXPECT_EQ(first.status, RunStatus::Completed) << first.message;
    EXPECT_EQ(first.message, "Copied 5 files (70 B) into " + names[0] + "/. Verified.");
    EXPECT_EQ(destination_text(names[0] + "/f3.txt"), "version 1 of 3");
    auto marker = backup::parse_run_marker(destination_text(names[0] + "/.ambrel-run.json"));
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->plan, plan_.id);
    EXPECT_EQ(marker->destination, t.id);
    EXPECT_TRUE(marker->complete);

    auto unchanged = run(t, times[0] + 60);
    EXPECT_EQ(unchanged.message, "Nothing changed since the copy in " + names[0] + "/, so no new folder was made.");
    EXPECT_EQ(destination_folders(), std::vector<std::string>{names[0]});

    write_source("f0.txt", "version 2 of 0");
    auto second = run(t, times[1]);
    EXPECT_EQ(second.status, RunStatus::Completed) << second.message;
    if (peer() == Peer::Moto) {
        // Unchanged files are copied on the server from the previous folder.
        EXPECT_EQ(second.copied_files, 1u);
        EXPECT_EQ(second.message, "Copied 1 file (14 B) into " + names[1] + "/. 4 files unchanged taken from " +
                                      names[0] + "/ on the server. Verified.");
    } else {
        // A local folder never gets "--copy-dest"; SFTP has no server-side copy and sends every file.
        EXPECT_EQ(second.copied_files, 5u);
        EXPECT_EQ(second.message, "Copied 5 files (70 B) into " + names[1] + "/. Verified.");
    }
    EXPECT_EQ(destination_text(names[1] + "/f0.txt"), "version 2 of 0");
    EXPECT_EQ(destination_text(names[1] + "/f4.txt"), "version 1 of 4");

    write_source("f1.txt", "version 2 of 1");
    auto third = run(t, times[2]);
    EXPECT_EQ(third.status, RunStatus::Completed) << third.message;
    EXPECT_TRUE(third.message.ends_with("Removed 1 older run folder beyond the newest 2 kept.")) << third.message;
    EXPECT_EQ(destination_folders(), (std::vector<std::string>{names[1], names[2]}));
    EXPECT_EQ(destination_files(names[2]).size(), 6u) << "five files and the marker";
}

INSTANTIATE_TEST_SUITE_P(Peers, DatedCopyTest, ::testing::Values(Peer::Local, Peer::Sftp, Peer::Moto), peer_name);

// A copy that fails leaves its folder unfinished and removes nothing, so the last good copy stays.
class FailingCopyTest : public CopyTest {};

TEST_P(FailingCopyTest, AFailedDatedRunPrunesNothing) {
    write_source("a.txt", "a1");
    write_source("b.txt", "b1");
    auto t = target();
    t.dated_folders = true;
    t.keep = 1;
    const auto good = backup::run_folder_name(kStart);
    ASSERT_EQ(run(t, kStart).status, RunStatus::Completed);

    write_source("a.txt", "a2");
    const std::int64_t later = kStart + 86400;
    const auto broken = backup::run_folder_name(later);
    // Once the new folder exists, a folder where a file must go makes the copy fail.
    on_progress_ = [&](const backup::SyncProgress& p) {
        if (p.phase == "Copying") fs::create_directories(local_destination_ / broken / "a.txt" / "in-the-way");
    };
    auto failed = run(t, later);
    on_progress_ = {};
    EXPECT_EQ(failed.status, RunStatus::Failed);
    EXPECT_TRUE(failed.message.starts_with("Copying failed: ")) << failed.message;
    EXPECT_TRUE(failed.message.ends_with(" The copy in " + broken +
                                         "/ is incomplete; it is removed after the next complete run."))
        << failed.message;
    EXPECT_EQ(destination_folders(), (std::vector<std::string>{good, broken}));
    EXPECT_EQ(destination_text(good + "/a.txt"), "a1");
    auto marker = backup::parse_run_marker(destination_text(broken + "/.ambrel-run.json"));
    ASSERT_TRUE(marker);
    EXPECT_FALSE(marker->complete);

    // The next good run replaces both.
    fs::remove_all(local_destination_ / broken / "a.txt");
    auto next = run(t, later + 86400);
    EXPECT_EQ(next.status, RunStatus::Completed) << next.message;
    EXPECT_TRUE(next.message.ends_with("Removed 2 older run folders beyond the newest 1 kept.")) << next.message;
    EXPECT_EQ(destination_folders(), std::vector<std::string>{backup::run_folder_name(later + 86400)});
}

TEST_F(CopyStepTest, MissingLocalFoldersSkipTheRun) {
    auto t = target();
    plan_.spec.source = plans::LocalFolder{(work_ / "unplugged").string()};
    auto skipped = run(t, kStart);
    EXPECT_EQ(skipped.status, RunStatus::Skipped);
    EXPECT_EQ(skipped.message, "Folder " + (work_ / "unplugged").string() +
                                   " is not available. If it is on a USB or external drive, connect the drive; the "
                                   "plan runs again at its next time.");
    EXPECT_TRUE(phases_.empty());
}

INSTANTIATE_TEST_SUITE_P(Peers, FailingCopyTest, ::testing::Values(Peer::Local), peer_name);

TEST_F(CopyStepTest, ArchivesExpireAfterThirtyDays) {
    write_source("a.txt", "a");
    auto t = target();
    ASSERT_EQ(run(t, kStart).status, RunStatus::Completed);
    const std::int64_t now = kStart + 40 * 86400;
    const auto exactly = backup::run_folder_name(now - 30 * 86400);
    const auto older = backup::run_folder_name(now - 30 * 86400 - 1);
    for (const auto& name : {exactly, older, std::string("notes")})
        write_text(local_destination_ / ".ambrel-archive" / name / "x.txt", "old");

    EXPECT_EQ(run(t, now).message, "Nothing to copy: the destination already matches.");
    EXPECT_TRUE(fs::exists(local_destination_ / ".ambrel-archive" / older)) << "no expiry when nothing was copied";

    write_source("a.txt", "a2");
    auto changed = run(t, now);
    EXPECT_EQ(changed.status, RunStatus::Completed) << changed.message;
    EXPECT_EQ(destination_folders(".ambrel-archive"),
              (std::vector<std::string>{exactly, backup::run_folder_name(now), "notes"}));
}

TEST_F(CopyStepTest, CopyModeCancelAndBandwidth) {
    write_source("keep.txt", "k");
    auto t = target(plans::TargetMode::Copy);
    t.bandwidth_kib = 1024;
    ASSERT_EQ(run(t, kStart).status, RunStatus::Completed);
    fs::remove(source_dir() / "keep.txt");
    write_source("new.txt", "n");
    auto second = run(t, kStart + 60);
    EXPECT_EQ(second.status, RunStatus::Completed) << second.message;
    EXPECT_EQ(second.deleted_files, 0u);
    EXPECT_TRUE(destination_files().contains("keep.txt")) << "a copy never deletes";

    write_source("late.txt", "l");
    auto j = job(t, kStart + 120);
    auto cancel = j.run.cancel;
    on_progress_ = [&](const backup::SyncProgress& p) {
        if (p.phase == "Copying") cancel->set(true);
    };
    auto cancelled = rt::block_on(runs::copy_folder_step(std::move(j)));
    EXPECT_EQ(cancelled.status, RunStatus::Cancelled);
    EXPECT_EQ(cancelled.message, "Cancelled after copying 0 files. Files already copied stay at the destination.");
}

}  // namespace
}  // namespace av::test
