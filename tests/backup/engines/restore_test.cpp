// Restores against the real engines: a restic snapshot (whole or one folder) into an empty folder,
// an rclone copy back into a folder that already holds files (replaced ones kept in the archive
// folder), an older version from a versioned moto bucket, and cancelled restores.
#include "backup/engines/restore.hpp"
#include "backup/engines/markers.hpp"
#include "backup/engines/remotes.hpp"
#include "backup/plans/keys.hpp"
#include "backup/plans/schedule.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "boto3_calls.hpp"
#include "engines_fixture.hpp"
#include "moto_server.hpp"

#include <filesystem>
#include <map>
#include <thread>

namespace av::backup {
using namespace plans;
namespace {
namespace fs = std::filesystem;
using test::EngineTest;

// Relative path -> content of every file below `root`, leaving out the archive folder.
std::map<std::string, std::string> tree(const fs::path& root) {
    // A map orders by path, so two trees compare equal whatever order the file system lists them
    // in.
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        // Skipping the entry alone would still descend into the folder; switching off recursion
        // leaves out its content too. The name is matched at any depth.
        if (it->path().filename() == kArchiveFolder) {
            it.disable_recursion_pending();
            continue;
        }
        // Only regular files are recorded, so a comparison of two trees says nothing about empty
        // folders.
        if (it->is_regular_file()) out[fs::relative(it->path(), root).string()] = test::read_file(it->path());
    }
    return out;
}

// Only errors raised while the task runs are turned into text. The argument is built by the
// caller, outside this try block.
std::string error_text(rt::awaitable<ResticRestored> task) {
    try {
        rt::block_on(std::move(task));
    } catch (const AppError& e) {
        return e.text();
    }
    return "(no error)";
}

// Adds a progress recorder to the engine fixture. Each test gets a fresh object and so starts with
// no reports, but within one test they add up over all runs given a sink; later runs pass an empty
// one to stay out of the list. The sink holds this and must not outlive the test.
class RestoreTest : public EngineTest {
protected:
    std::vector<SyncProgress> reports;
    ProgressSink sink() {
        return [this](const SyncProgress& p) { reports.push_back(p); };
    }
};

TEST_F(RestoreTest, ResticSnapshotRestoresByteIdenticalFiles) {
    auto repository = restic_local(work_ / "repo", "key");
    rt::block_on(create_restic_repository(repository));
    test::make_tree(work_ / "src", 20);
    // The explicit length keeps the leading zero byte, at which a plain C string would end. It
    // counts 11 written characters plus the closing zero, so the content both starts and ends with
    // one.
    test::write_text(work_ / "src/d3/binary.bin", std::string("\0\x01\xff\xfe binary", 12));
    ResticRun backup;
    backup.args = {"backup", "--json", (work_ / "src").string()};
    auto saved = rt::block_on(run_restic(repository, std::move(backup)));
    ASSERT_TRUE(saved.success) << describe_restic_failure(saved, "Backing up");
    auto listed = rt::block_on(run_restic(repository, {"snapshots", "--json", "--no-lock"}, std::chrono::seconds(60)));
    // at(0) throws on an empty list, so a missing snapshot ends the test here.
    auto snapshot = parse_snapshot_list(listed.stdout_text).at(0).id;

    auto target = work_ / "restored";
    // The snapshot stores the source under its absolute path. Naming that folder puts its content
    // directly into the target, which the comparison of both trees relies on. The count of 21 is
    // the 20 generated files plus binary.bin.
    auto restored = rt::block_on(restore_restic_snapshot(repository, snapshot, (work_ / "src").string(),
                                                         target.string(), std::nullopt, "r1", sink()));
    EXPECT_EQ(tree(target), tree(work_ / "src"));
    // Files only: restic counts the folders it made as well.
    EXPECT_EQ(restored.files, 21u);
    EXPECT_EQ(restic_restore_message(restored, target.string()),
              "Restored and verified 21 file(s) (" + format_size(restored.bytes) + ") into " + target.string() + ".");
    // A quick restore may send no report at all, so only those that did arrive are checked.
    for (const auto& p : reports) {
        EXPECT_EQ(p.phase, "Restoring");
        EXPECT_FALSE(p.job_id);
        EXPECT_EQ(p.run_id, "r1");
    }

    auto one = work_ / "one-folder";
    // The trailing slash on the folder must make no difference. The three files are binary.bin and
    // the two generated ones in d3.
    auto part = rt::block_on(restore_restic_snapshot(repository, snapshot, (work_ / "src/d3/").string(), one.string(),
                                                     std::nullopt, "r2", {}));
    EXPECT_EQ(part.files, 3u);
    EXPECT_EQ(tree(one), tree(work_ / "src/d3"));

    CancelSource cancel;
    // Cancel is already set when the restore starts, so the outcome does not depend on timing.
    // This restore reports a cancel by throwing, while restore_with_rclone returns a record.
    cancel.set(true);
    EXPECT_EQ(error_text(restore_restic_snapshot(repository, snapshot, std::nullopt, (work_ / "c").string(),
                                                 cancel.signal(), "r3", {})),
              "Restore cancelled. Files already restored are kept.");
    auto wrong = restic_local(work_ / "repo", "wrong");
    // No folder is given, which asks for the whole snapshot; the wrong key must stop it with a
    // message of its own.
    EXPECT_EQ(error_text(restore_restic_snapshot(wrong, snapshot, std::nullopt, (work_ / "w").string(), std::nullopt,
                                                 "r4", {})),
              "Restoring failed: the key does not open this encrypted backup.");
}

TEST_F(RestoreTest, RcloneRestoreKeepsReplacedFilesInTheArchive) {
    test::make_tree(work_ / "backup", 5);
    // The marker and the archived file are bookkeeping of the backup and must not be copied into
    // the restored folder.
    test::write_text(work_ / "backup" / std::string(kRunMarkerName), "{}");
    test::write_text(work_ / "backup" / std::string(kArchiveFolder) / "old.txt", "archived before");
    auto target = work_ / "target";
    // The first file also exists in the backup with other content, so it gets replaced and
    // archived. The second has no counterpart there and must survive, because a restore copies and
    // does not mirror.
    test::write_text(target / "d1/f1.txt", "local edit\n");
    test::write_text(target / "mine.txt", "untouched\n");

    auto ctx = context();
    auto record = rt::block_on(restore_with_rclone(
        RcloneRestore{"run-1", "Restore of Documents", (work_ / "backup").string(), target.string(), std::nullopt}, ctx,
        sink()));
    EXPECT_EQ(record.status, RunStatus::Completed) << record.message;
    EXPECT_EQ(record.trigger, RunTrigger::Restore);
    EXPECT_FALSE(record.job_id);
    // The replaced file counts among the 5 copied ones and once more as archived.
    EXPECT_EQ(record.copied_files, 5u);
    EXPECT_EQ(record.archived_files, 1u);
    EXPECT_EQ(record.message, "Copied 5 files (" + format_size(record.copied_bytes) +
                                  "). 1 existing file(s) it replaced were kept in .ambrel-archive.");
    auto restored = tree(target);
    // A result of 1 proves the file is still there, and taking it out leaves only what the restore
    // brought. The marker is handled the same way on the other side.
    EXPECT_EQ(restored.erase("mine.txt"), 1u);
    auto expected = tree(work_ / "backup");
    EXPECT_EQ(expected.erase(std::string(kRunMarkerName)), 1u);
    EXPECT_EQ(restored, expected) << "the run marker and the source's archive stay behind";

    // Paths are taken relative to the archive folder, so each starts with the folder of the run
    // that replaced the file, followed by the file's old relative path.
    std::vector<fs::path> archived;
    for (const auto& entry : fs::recursive_directory_iterator(target / std::string(kArchiveFolder)))
        if (entry.is_regular_file())
            archived.push_back(fs::relative(entry.path(), target / std::string(kArchiveFolder)));
    ASSERT_EQ(archived.size(), 1u);
    // The first part must parse as a run time. The check after it strips that part and expects the
    // plain "d1/f1.txt".
    EXPECT_TRUE(run_folder_time(archived[0].begin()->string())) << archived[0];
    EXPECT_EQ(archived[0].lexically_relative(*archived[0].begin()), "d1/f1.txt");
    EXPECT_EQ(test::read_file(target / std::string(kArchiveFolder) / archived[0]), "local edit\n");
    ASSERT_FALSE(reports.empty());
    // The first report has to show 0 bytes, so progress begins at the start and not at some later
    // state.
    EXPECT_EQ(reports.front().bytes, 0u);
    EXPECT_EQ(reports.front().phase, "Restoring");

    // Everything already matches, so nothing is copied, nothing is replaced and the sentence about
    // kept files is left out.
    auto again = rt::block_on(restore_with_rclone(
        RcloneRestore{"run-2", "Again", (work_ / "backup").string(), target.string(), std::nullopt}, ctx, {}));
    EXPECT_EQ(again.message, "Copied 0 files (0 B).");

    CancelSource cancel;
    // A context of its own keeps the cancel signal out of ctx, which the last restore uses again.
    auto cancelling = context();
    cancelling.cancel = cancel.signal();
    // The sink sets cancel on the first report, so the restore is certain to have begun. The
    // result is a record with status Cancelled.
    auto cancelled = rt::block_on(restore_with_rclone(
        RcloneRestore{"run-3", "Cancelled", (work_ / "backup").string(), (work_ / "elsewhere").string(), std::nullopt},
        cancelling, [&](const SyncProgress&) { cancel.set(true); }));
    EXPECT_EQ(cancelled.status, RunStatus::Cancelled);
    EXPECT_EQ(cancelled.message, "Restore cancelled. Files already copied are kept.");

    // A source that does not exist gives a Failed record, not an exception. Only the start of the
    // message is compared, as the reason after it comes from the engine.
    auto missing = rt::block_on(restore_with_rclone(
        RcloneRestore{"run-4", "Missing", (work_ / "nothing-here").string(), (work_ / "t4").string(), std::nullopt},
        ctx, {}));
    EXPECT_EQ(missing.status, RunStatus::Failed);
    EXPECT_TRUE(missing.message.starts_with("Restoring failed")) << missing.message;
}

// Each restore keeps what it replaces in an archive folder of its own, never in one that an
// earlier restore of the same second (or of the next ones) already holds.
TEST_F(RestoreTest, EveryRestoreKeepsReplacedFilesInAFolderOfItsOwn) {
    test::make_tree(work_ / "backup", 3);
    auto target = work_ / "target";
    test::write_text(target / "d1/f1.txt", "local edit\n");
    const auto archive = target / std::string(kArchiveFolder);
    // Names for this second and the next four are taken in advance. A restore that merely used the
    // current time would then land in a folder that is already occupied.
    const auto now = unix_now_secs();
    std::vector<std::string> earlier;
    for (int k = 0; k < 5; ++k) {
        earlier.push_back(run_folder_name(now + k));
        // Each folder holds the same relative path the restore is about to archive, with its own
        // number in the text, so writing into any of them would show.
        test::write_text(archive / earlier.back() / "d1/f1.txt", "kept by restore " + std::to_string(k) + "\n");
    }

    auto ctx = context();
    auto record = rt::block_on(restore_with_rclone(
        RcloneRestore{"run-1", "Restore", (work_ / "backup").string(), target.string(), std::nullopt}, ctx, {}));
    EXPECT_EQ(record.status, RunStatus::Completed) << record.message;
    EXPECT_EQ(record.archived_files, 1u);
    // All five earlier copies must still have their own content.
    for (int k = 0; k < 5; ++k)
        EXPECT_EQ(test::read_file(archive / earlier[k] / "d1/f1.txt"), "kept by restore " + std::to_string(k) + "\n");
    std::vector<std::string> folders;
    for (const auto& entry : fs::directory_iterator(archive)) folders.push_back(entry.path().filename().string());
    std::sort(folders.begin(), folders.end());
    ASSERT_EQ(folders.size(), 6u);
    // Run folder names sort by time as text. The new one must come after the latest existing one,
    // not just be unused, so that the order of the folders stays the order of the restores.
    EXPECT_GT(folders.back(), earlier.back());
    EXPECT_TRUE(run_folder_time(folders.back()));
    EXPECT_EQ(test::read_file(archive / folders.back() / "d1/f1.txt"), "local edit\n");
}

TEST_F(RestoreTest, OlderVersionFromAVersionedBucket) {
    auto& moto = test::MotoServer::shared();
    Profile profile;
    profile.id = "moto";
    profile.name = "Moto";
    profile.credential_type = CustomEndpointCredentials{moto.endpoint(), "testing-key", "testing-secret"};
    profile.path_style = true;
    // ASSERT needs a function without a return value and leaves only this lambda, so a failed
    // upload is reported but the test goes on.
    auto put = [&](const std::string& body) {
        auto r = test::boto3_call(moto.endpoint(), "put_object",
                                  {{"Bucket", "versioned-restore"}, {"Key", "docs/report.txt"}, {"Body", body}});
        ASSERT_FALSE(r.contains("error")) << r.dump();
    };
    // Versioning has to be on before the first upload, otherwise the second one would replace it
    // and no older version would be left. The calls are passed as one array, in that order.
    for (const auto& r : test::boto3_calls(
             moto.endpoint(), Json::array({Json{{"call", "create_bucket"}, {"args", {{"Bucket", "versioned-restore"}}}},
                                           Json{{"call", "put_bucket_versioning"},
                                                {"args",
                                                 {{"Bucket", "versioned-restore"},
                                                  {"VersioningConfiguration", {{"Status", "Enabled"}}}}}}})))
        ASSERT_FALSE(r.contains("error")) << r.dump();
    put("first version\n");
    // Version times are whole seconds: the point in time lies strictly between the two uploads.
    auto point = unix_now_secs() + 1;
    while (unix_now_secs() <= point) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // If the first upload falls in second 100, point is 101 and the loop ends at 102, so this
    // version is dated after the point.
    put("second version\n");

    auto ctx = context();
    ctx.remote = s3_remote_for_profile("src", profile);
    auto source = storage_engine_path("src", "versioned-restore", "docs");
    // The same text selects the version and reappears in the message checked below.
    auto at = format_unix_time(point);
    auto old =
        rt::block_on(restore_with_rclone(RcloneRestore{"v1", "Older", source, (work_ / "old").string(), at}, ctx, {}));
    EXPECT_EQ(old.status, RunStatus::Completed) << old.message;
    EXPECT_EQ(test::read_file(work_ / "old/report.txt"), "first version\n");
    // "first version" and its line break make 14 bytes, and a single file is worded in the
    // singular.
    EXPECT_EQ(old.message, "Copied 1 file (14 B) as they were at " + at + ".");

    // Without a time the same source gives the current version. A separate target folder keeps the
    // two restores from replacing each other's file.
    auto now = rt::block_on(
        restore_with_rclone(RcloneRestore{"v2", "Current", source, (work_ / "now").string(), std::nullopt}, ctx, {}));
    EXPECT_EQ(test::read_file(work_ / "now/report.txt"), "second version\n");
}

}  // namespace
}  // namespace av::backup
