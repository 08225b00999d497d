// The folder copy step and the dated run-folder step end to end, on each real destination.
#include "backup/runs/steps/change_check.hpp"
#include "copy_fixture.hpp"
#include "small_tmpfs.hpp"
#include "temp_dir.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>

namespace av::test {
namespace {
namespace fs = std::filesystem;
using plans::RunStatus;

// Serves TEST_P and TEST_F alike. The TEST_F cases run without a parameter, where peer() is Local,
// so they may look at local_destination_ directly.
class CopyStepTest : public CopyTest {};

// One destination goes through three states: first copy, unchanged source, then an edit together
// with a deletion. Each run gets a later start time, because the archive folder is named after it.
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
    // The three texts have 6 + 6 + 8 bytes, line ends included.
    EXPECT_EQ(first.copied_bytes, 20u);
    ASSERT_TRUE(first.guard);
    EXPECT_EQ(first.guard->new_files, 3u);
    // Works on a copy, and std::unique drops only neighbouring repeats, so a phase that came back
    // later would still show up and fail the comparison.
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
    // The point is that no archive folder appeared: a run that changes nothing must not leave an
    // empty one behind.
    EXPECT_TRUE(destination_folders().empty() || destination_folders() == std::vector<std::string>{"docs"});

    write_source("docs/b.txt", "bravo, edited\n");
    fs::remove(source_dir() / "docs/c.txt");
    // One hour after 20:26:40 gives the folder name 2026-05-28_212640 expected below.
    const std::int64_t later = kStart + 3600;
    const auto stamp = backup::run_folder_name(later);
    EXPECT_EQ(stamp, "2026-05-28_212640") << "UTC, whatever the zone";
    auto changed = run(t, later);
    EXPECT_EQ(changed.status, RunStatus::Completed) << changed.message;
    EXPECT_EQ(changed.copied_files, 1u);
    // The old docs/b.txt and the removed docs/c.txt. Both are moved into the archive, so neither
    // counts as deleted.
    EXPECT_EQ(changed.archived_files, 2u);
    EXPECT_EQ(changed.deleted_files, 0u);
    EXPECT_EQ(changed.message, "Copied 1 file (14 B). 2 replaced or deleted file(s) kept in .ambrel-archive/" + stamp +
                                   " for 30 days. Verified.");
    EXPECT_EQ(destination_text("docs/b.txt"), "bravo, edited\n");
    EXPECT_EQ(destination_text(".ambrel-archive/" + stamp + "/docs/b.txt"), "bravo\n");
    EXPECT_EQ(destination_text(".ambrel-archive/" + stamp + "/docs/c.txt"), "charlie\n");
    auto after = destination_files();
    EXPECT_FALSE(after.contains("docs/c.txt"));
    // The archive lies inside the destination but has no counterpart in the source. If the
    // comparison saw it, a mirror would take its files for surplus and this run would not be idle.
    EXPECT_EQ(run(t, later + 60).message, "Nothing to copy: the destination already matches.")
        << "the archive is no part of the copy";
}

// Removing 27 of 30 files is 90%, over the 50% limit, so the second run must stop before it
// writes.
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
    // The first run did copy, so this check relies on phases_ holding the phases of the latest run
    // alone.
    EXPECT_EQ(std::find(phases_.begin(), phases_.end(), "Copying"), phases_.end());

    // The approval is the blocked run's own report, handed back in. It lets the run go ahead up to
    // what that report counted.
    auto approved = run(t, kStart + 120, plans::RunTrigger::Approved, blocked.guard);
    EXPECT_EQ(approved.status, RunStatus::Completed) << approved.message;
    EXPECT_EQ(approved.trigger, plans::RunTrigger::Approved);
    ASSERT_TRUE(approved.guard);
    EXPECT_TRUE(approved.guard->blocked) << "the record keeps what the guard saw";
    // The sum is compared, so the test holds whether the files were archived or deleted outright.
    EXPECT_EQ(approved.archived_files + approved.deleted_files, 27u);
    auto files = destination_files();
    // Archived files are listed below the destination as well. Without them, the 30 - 27 = 3 files
    // still in the source remain.
    std::erase_if(files, [](const auto& f) { return f.first.starts_with(".ambrel-archive/"); });
    EXPECT_EQ(files.size(), 3u);
}

// An approval covers what was reviewed: a source emptied after the review stops the run again.
TEST_P(CopyStepTest, AnApprovalCoversOnlyWhatWasReviewed) {
    for (int i = 0; i < 60; ++i) write_source("f" + std::to_string(i) + ".txt", "file " + std::to_string(i));
    auto t = target();
    ASSERT_EQ(run(t, kStart).status, RunStatus::Completed);
    // 45 of 60 files is 75%, enough to block the run while leaving room for a larger loss later.
    for (int i = 0; i < 45; ++i) fs::remove(source_dir() / ("f" + std::to_string(i) + ".txt"));
    auto blocked = run(t, kStart + 60);
    ASSERT_EQ(blocked.status, RunStatus::Blocked);
    ASSERT_EQ(blocked.guard->deleted_files, 45u);

    // The source is moved aside, not deleted, so that the reviewed state can be put back exactly
    // at the end.
    const auto aside = work_ / "aside";
    fs::rename(source_dir(), aside);
    fs::create_directories(source_dir());
    auto before = destination_files();
    // The approval covers 45 deletions but the empty source would now cause 60, so the run is
    // blocked again with a message of its own and a fresh report.
    auto again = run(t, kStart + 120, plans::RunTrigger::Approved, blocked.guard);
    EXPECT_EQ(again.status, RunStatus::Blocked) << again.message;
    EXPECT_EQ(again.message, runs::kBeyondApprovedMessage);
    ASSERT_TRUE(again.guard);
    EXPECT_EQ(again.guard->deleted_files, 60u);
    EXPECT_EQ(again.guard->reasons.front(),
              "The source is empty, so mirroring would delete all 60 files at the destination. Check that the drive "
              "or server is connected.");
    EXPECT_EQ(destination_files(), before) << "nothing deleted";

    // What was reviewed goes through.
    fs::remove(source_dir());
    fs::rename(aside, source_dir());
    // The same approval still works after the refused attempt: with the source back, the run
    // removes the 45 files it was given for.
    auto through = run(t, kStart + 180, plans::RunTrigger::Approved, blocked.guard);
    EXPECT_EQ(through.status, RunStatus::Completed) << through.message;
    EXPECT_EQ(through.archived_files + through.deleted_files, 45u);
}

// A first run is judged like any other, on the source's listing: a ransom note among the new files
// stops it before the destination is even made.
TEST_P(CopyStepTest, AFirstRunIsGuardedToo) {
    // Five harmless files and one suspicious name. Nothing exists at the destination, so no share
    // of replaced or deleted files can trip the guard, and the name alone has to.
    for (int i = 0; i < 5; ++i) write_source("docs/f" + std::to_string(i) + ".txt", "text " + std::to_string(i));
    write_source("docs/HOW_TO_DECRYPT.html", "<p>pay</p>");
    auto blocked = run(target(), kStart);
    EXPECT_EQ(blocked.status, RunStatus::Blocked) << blocked.message;
    ASSERT_TRUE(blocked.guard);
    EXPECT_EQ(blocked.guard->new_files, 6u);
    EXPECT_EQ(blocked.guard->source_files, 6u);
    EXPECT_EQ(blocked.guard->destination_files, 0u);
    ASSERT_FALSE(blocked.guard->reasons.empty());
    EXPECT_EQ(blocked.guard->reasons.front(), "1 new file named like a ransom note (for example HOW_TO_DECRYPT.html).");
    EXPECT_TRUE(destination_files().empty()) << "nothing written";
    // The path is empty for the bucket, which has no local folder to look for. On the other peers
    // the folder itself must be missing, which an empty file list would not prove.
    if (!local_destination_.empty()) {
        EXPECT_FALSE(fs::exists(local_destination_));
    }
}

// Runs the TEST_P cases once per peer. The TEST_F cases of the same class are not affected by it.
INSTANTIATE_TEST_SUITE_P(Peers, CopyStepTest, ::testing::Values(Peer::Local, Peer::Sftp, Peer::Moto), peer_name);

// Over SFTP every connection is a login: a listing and a dry run keep to one each.
class SftpCopyTest : public CopyTest {};

// Twelve subfolders make the count telling: a listing that opened a connection for each folder
// would show far more than one login.
TEST_P(SftpCopyTest, WhatOnlyReadsLogsInOnce) {
    for (int i = 0; i < 12; ++i) write_source("d" + std::to_string(i) + "/f.txt", "text " + std::to_string(i));
    auto t = target();
    ASSERT_EQ(run(t, kStart).status, RunStatus::Completed);
    const auto log = SftpPeer::shared().folder() / "log" / "sshd.log";
    // Counts lines in the log of the shared server, which also holds logins of earlier runs. Only
    // the difference between two readings means anything, so the first is taken right before the
    // run under test.
    auto logins = [&log] {
        std::ifstream in(log);
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);) n += line.find("Accepted publickey") != std::string::npos;
        return n;
    };
    const auto before = logins();
    auto unchanged = run(t, kStart + 60);
    EXPECT_EQ(unchanged.message, "Nothing to copy: the destination already matches.");
    EXPECT_EQ(logins() - before, 2u) << "the destination's listing and the dry run, one login each";
}

INSTANTIATE_TEST_SUITE_P(Peers, SftpCopyTest, ::testing::Values(Peer::Sftp), peer_name);

class DatedCopyTest : public CopyTest {};

// The runs lie a day apart so that each gets a folder name of its own. With keep at 2, the first
// two copies stay until the third is verified.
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
    // Each text is 14 bytes long, so five files make 70.
    EXPECT_EQ(first.message, "Copied 5 files (70 B) into " + names[0] + "/. Verified.");
    EXPECT_EQ(destination_text(names[0] + "/f3.txt"), "version 1 of 3");
    // The marker ties the folder to its plan and destination and says that the copy was finished.
    // Later runs go by it when they choose a folder to compare with or to remove.
    auto marker = backup::parse_run_marker(destination_text(names[0] + "/.ambrel-run.json"));
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->plan, plan_.id);
    EXPECT_EQ(marker->destination, t.id);
    EXPECT_TRUE(marker->complete);

    auto unchanged = run(t, times[0] + 60);
    EXPECT_EQ(unchanged.message, "Nothing changed since the copy in " + names[0] + "/, so no new folder was made.");
    EXPECT_EQ(destination_folders(), std::vector<std::string>{names[0]});

    // The new text is as long as the old one, so the size does not give the change away.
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
    // Three complete copies now exist and two are kept, so the folder of the first run goes.
    EXPECT_TRUE(third.message.ends_with("Removed 1 older run folder beyond the newest 2 kept.")) << third.message;
    EXPECT_EQ(destination_folders(), (std::vector<std::string>{names[1], names[2]}));
    EXPECT_EQ(destination_files(names[2]).size(), 6u) << "five files and the marker";
}

INSTANTIATE_TEST_SUITE_P(Peers, DatedCopyTest, ::testing::Values(Peer::Local, Peer::Sftp, Peer::Moto), peer_name);

// A copy that fails leaves its folder unfinished and removes nothing, so the last good copy stays.
class FailingCopyTest : public CopyTest {};

// With keep at 1, a successful second run would remove the first copy. That it is still there
// afterwards shows that pruning waits for success.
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
    // Cleared before the later run, which would otherwise put the obstacle back into the folder of
    // the failed one.
    on_progress_ = {};
    EXPECT_EQ(failed.status, RunStatus::Failed);
    EXPECT_TRUE(failed.message.starts_with("Copying failed: ")) << failed.message;
    EXPECT_TRUE(failed.message.ends_with(" The copy in " + broken +
                                         "/ is incomplete; it is removed when the next copy starts."))
        << failed.message;
    EXPECT_EQ(destination_folders(), (std::vector<std::string>{good, broken}));
    EXPECT_EQ(destination_text(good + "/a.txt"), "a1");
    // The marker is there although the copy failed, so it is written before the end and marked
    // complete only on success. That is how the next run recognises the leftover.
    auto marker = backup::parse_run_marker(destination_text(broken + "/.ambrel-run.json"));
    ASSERT_TRUE(marker);
    EXPECT_FALSE(marker->complete);

    // The next good run removes the unfinished folder before it copies, and the older good one after.
    fs::remove_all(local_destination_ / broken / "a.txt");
    auto next = run(t, later + 86400);
    EXPECT_EQ(next.status, RunStatus::Completed) << next.message;
    EXPECT_NE(next.message.find(" 1 unfinished run folder of earlier runs removed first. "), std::string::npos)
        << next.message;
    // Two removals at different times: the unfinished folder goes before copying, the good one
    // only once its successor is complete.
    EXPECT_TRUE(next.message.ends_with("Removed 1 older run folder beyond the newest 1 kept.")) << next.message;
    EXPECT_EQ(destination_folders(), std::vector<std::string>{backup::run_folder_name(later + 86400)});
}

TEST_F(CopyStepTest, MissingLocalFoldersSkipTheRun) {
    auto t = target();
    // Changed after target() was built, so the destination is fine and the missing source alone
    // causes the skip.
    plan_.spec.source = plans::LocalFolder{(work_ / "unplugged").string()};
    auto skipped = run(t, kStart);
    EXPECT_EQ(skipped.status, RunStatus::Skipped);
    EXPECT_EQ(skipped.message, "Folder " + (work_ / "unplugged").string() +
                                   " is not available. If it is on a USB or external drive, connect the drive; the "
                                   "plan runs again at its next time.");
    // The run ends before its first phase, so no listing of a missing folder can be mistaken for
    // an empty source.
    EXPECT_TRUE(phases_.empty());
}

// Local only, because the test puts its obstacle in place through local_destination_.
INSTANTIATE_TEST_SUITE_P(Peers, FailingCopyTest, ::testing::Values(Peer::Local), peer_name);

// A local destination folder that is not there yet, or is there and empty, is seen without the
// engine: the run starts the source's listing, the copy and the check, and nothing else. A folder
// with anything inside, even an empty folder, is listed as before.
TEST_F(CopyStepTest, AnEmptyOrMissingLocalDestinationIsNotListed) {
    // Stands in for the engine program and notes the command of each start. It must be set before
    // the first run, or the starts would go unrecorded.
    const NotedStarts noted(work_.path(), engine_.program, 5);
    engine_.program = noted.program();
    write_source("a.txt", "a");
    write_source("docs/b.txt", "b");
    auto t = target();
    // The order matters: the run's starts are taken first, then the test lists the destination
    // through the same noted program, and the second take() throws that listing away so that it
    // does not leak into the next case.
    const auto copy_and_check = [&](const std::string& what, std::int64_t started) {
        auto record = run(t, started);
        auto starts = noted.take();  // before the test's own listing of the destination
        EXPECT_EQ(record.status, RunStatus::Completed) << what << ": " << record.message;
        EXPECT_EQ(record.copied_files, 2u) << what;
        EXPECT_EQ(destination_files(), (plans::FileSizes{{"a.txt", 1}, {"docs/b.txt", 1}})) << what;
        noted.take();
        return starts;
    };

    ASSERT_FALSE(fs::exists(local_destination_));
    // The single lsf is the source's listing. One for the destination would make it two.
    EXPECT_EQ(copy_and_check("missing", kStart), (std::vector<std::string>{"lsf", "sync", "check"}));

    fs::remove_all(local_destination_);
    fs::create_directories(local_destination_);
    EXPECT_EQ(copy_and_check("empty", kStart + 60), (std::vector<std::string>{"lsf", "sync", "check"}));

    // The dry run may or may not start before the empty listing stops it: only the listings are counted.
    fs::remove_all(local_destination_);
    // A folder that holds just an empty folder has no files, but it is not empty, so the shortcut
    // must not apply.
    fs::create_directories(local_destination_ / "old");
    auto verbs = copy_and_check("holding an empty folder", kStart + 120);
    EXPECT_EQ(std::count(verbs.begin(), verbs.end(), "lsf"), 3) << "both listings, and the archive folders'";
}

TEST_F(CopyStepTest, ArchivesExpireAfterThirtyDays) {
    write_source("a.txt", "a");
    auto t = target();
    ASSERT_EQ(run(t, kStart).status, RunStatus::Completed);
    // Forty days on, the cutoff lies at ten days after kStart. The two names sit on either side of
    // it: one exactly 30 days old, the other one second older.
    const std::int64_t now = kStart + 40 * 86400;
    const auto exactly = backup::run_folder_name(now - 30 * 86400);
    const auto older = backup::run_folder_name(now - 30 * 86400 - 1);
    // "notes" is not a run folder name, so no age can be read from it and it must survive however
    // long it has been there.
    for (const auto& name : {exactly, older, std::string("notes")})
        write_text(local_destination_ / ".ambrel-archive" / name / "x.txt", "old");

    // Expiry belongs to runs that copy something. This one is idle, so even the folder past its
    // time stays.
    EXPECT_EQ(run(t, now).message, "Nothing to copy: the destination already matches.");
    EXPECT_TRUE(fs::exists(local_destination_ / ".ambrel-archive" / older)) << "no expiry when nothing was copied";

    write_source("a.txt", "a2");
    auto changed = run(t, now);
    EXPECT_EQ(changed.status, RunStatus::Completed) << changed.message;
    // The folder one second over the limit is gone and the one exactly at it is kept. The new one
    // holds the version of a.txt that this run replaced.
    EXPECT_EQ(destination_folders(".ambrel-archive"),
              (std::vector<std::string>{exactly, backup::run_folder_name(now), "notes"}));
}

// A copy never deletes, so an emptied source is said as a warning, never as "nothing to copy".
TEST_F(CopyStepTest, CopyModeWarnsOfAnEmptiedSource) {
    write_source("a.txt", "a");
    write_source("b.txt", "b");
    auto t = target(plans::TargetMode::Copy);
    ASSERT_EQ(run(t, kStart).status, RunStatus::Completed);
    fs::remove_all(source_dir());
    fs::create_directories(source_dir());
    auto emptied = run(t, kStart + 60);
    // Not Completed, since an empty source often means a drive that is not mounted, and not
    // Blocked, since a copy can do no harm here.
    EXPECT_EQ(emptied.status, RunStatus::Warning);
    EXPECT_EQ(emptied.message,
              "The source is empty, so nothing was copied and the 2 files at the destination stay as they are. "
              "Check that the drive or server is connected.");
    EXPECT_EQ(destination_files().size(), 2u);
}

// A dated destination on a disk that fills up: the run that does not fit leaves an unfinished
// folder, and the next run removes it before it copies, so the next copy fits again. The disk is
// a 1 MiB tmpfs of a child that runs the inner test below.
constexpr const char* kFullDiskVar = "AV_COPY_FULL_DISK";

TEST_F(CopyStepTest, ADatedDestinationRecoversFromAFullDisk) {
    TempDir disk;
    fs::create_directories(disk / "mnt");
    auto problems =
        run_test_with_small_tmpfs(disk / "mnt", 1024 * 1024, "CopyStepTest.FullDiskInsideTmpfs", kFullDiskVar);
    EXPECT_EQ(problems, "");
    // The inner test writes this file as its last step, which tells a full pass from one that was
    // skipped or stopped early.
    EXPECT_TRUE(fs::exists(disk / "passed")) << "the inner test ran to its end";
}

TEST_F(CopyStepTest, FullDiskInsideTmpfs) {
    const char* disk = std::getenv(kFullDiskVar);
    // The inner test is an ordinary member of the suite, so a normal run reaches it as well.
    // Without the variable there is no small disk, and it skips.
    if (!disk) GTEST_SKIP() << "runs inside ADatedDestinationRecoversFromAFullDisk only";
    // SetUp already chose a destination, so the local view, the plan's place and the path for
    // rclone are all moved to the small disk together. If one lagged behind, the run and the
    // checks would look at different folders.
    local_destination_ = fs::path(disk) / "copies";
    place_ = plans::LocalFolder{local_destination_.string()};
    destination_path_ = local_destination_.string();
    // Ten files of 40 KiB make 400 KiB, so two such copies fit on the 1024 KiB disk but three do
    // not.
    for (int i = 0; i < 10; ++i) write_source("f" + std::to_string(i), std::string(40 * 1024, char('a' + i)));
    auto t = target();
    t.dated_folders = true;
    t.keep = 2;
    const std::int64_t times[] = {kStart, kStart + 86400, kStart + 2 * 86400};
    ASSERT_EQ(run(t, times[0]).status, RunStatus::Completed);

    // The second copy would need 1100 KiB, more than the whole disk, so it fails wherever the
    // copying starts.
    write_source("big.bin", std::string(700 * 1024, 'z'));
    auto full = run(t, times[1]);
    ASSERT_EQ(full.status, RunStatus::Failed) << full.message;
    ASSERT_EQ(destination_folders().size(), 2u);

    fs::remove(source_dir() / "big.bin");
    // Without this edit the source would match the first copy again, and the run would make no new
    // folder.
    write_source("f1", std::string(40 * 1024, 'B'));
    // The first copy and this one need 800 KiB together. That fits only if the leftovers of the
    // failed run are removed before copying, not after.
    auto next = run(t, times[2]);
    ASSERT_EQ(next.status, RunStatus::Completed) << next.message;
    EXPECT_NE(next.message.find(" 1 unfinished run folder of earlier runs removed first. "), std::string::npos)
        << next.message;
    // The unfinished folder takes no place among the two kept, so the first copy is still there.
    EXPECT_EQ(destination_folders(),
              (std::vector<std::string>{backup::run_folder_name(times[0]), backup::run_folder_name(times[2])}));
    // Written beside the mount point, not on the small disk, so the outer test can find it after
    // the child has ended.
    write_text(fs::path(disk).parent_path() / "passed", "");
}

TEST_F(CopyStepTest, CopyModeCancelAndBandwidth) {
    write_source("keep.txt", "k");
    auto t = target(plans::TargetMode::Copy);
    // Set on the target to carry a bandwidth limit through a whole real run. The files are tiny,
    // so it costs no time.
    t.bandwidth_kib = 1024;
    ASSERT_EQ(run(t, kStart).status, RunStatus::Completed);
    fs::remove(source_dir() / "keep.txt");
    write_source("new.txt", "n");
    auto second = run(t, kStart + 60);
    EXPECT_EQ(second.status, RunStatus::Completed) << second.message;
    // keep.txt is gone from the source, which a mirror would carry over to the destination.
    EXPECT_EQ(second.deleted_files, 0u);
    EXPECT_TRUE(destination_files().contains("keep.txt")) << "a copy never deletes";

    write_source("late.txt", "l");
    // Built by hand, as run() gives no access to the cancel flag. The flag is copied out first
    // because the job is moved into the step below.
    auto j = job(t, kStart + 120);
    auto cancel = j.run.cancel;
    // Cancels from inside the step at its first report of copying, so the run is past its checks
    // but late.txt has not arrived yet.
    on_progress_ = [&](const backup::SyncProgress& p) {
        if (p.phase == "Copying") cancel->set(true);
    };
    auto cancelled = rt::block_on(runs::copy_folder_step(std::move(j)));
    EXPECT_EQ(cancelled.status, RunStatus::Cancelled);
    EXPECT_EQ(cancelled.message, "Cancelled after copying 0 files. Files already copied stay at the destination.");
}

}  // namespace
}  // namespace av::test
