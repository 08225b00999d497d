// restic against real repositories: a local folder and a bucket of moto_server (restic's own S3
// back end). Creation, opening with the right and a wrong key, backups with their messages, the
// lock of a running backup, cancel, and the snapshot list.
#include "backup/engines/markers.hpp"
#include "backup/engines/remotes.hpp"
#include "base/error.hpp"
#include "engines_fixture.hpp"
#include "moto_server.hpp"
#include "random_bytes.hpp"
#include "unreadable_file.hpp"

#include <chrono>
#include <thread>

namespace av::backup {
using namespace plans;
namespace {
namespace fs = std::filesystem;
using test::EngineTest;

using test::random_bytes;

// Drives a real restic through create_restic_repository, open_restic_repository and run_restic and
// checks the exit codes, output and messages that come back. An invocation from restic_local or
// restic_s3_backend_env names the program, repository and key, and the same calls then work on a
// folder or a bucket. A repository has to be created before anything is saved into it. backup()
// folds restic's JSON messages into a BackupProgress, from which the snapshot id and the counts
// are read once the process has ended.
std::string error_text(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const AppError& err) {
        return err.text();
    }
    return "(no error)";
}

// Pairs the result of the process with the state gathered from its messages. Since stdout is not
// collected, the summary of a backup can only be read from progress.
struct BackupRun {
    ResticOutput output;
    BackupProgress progress;
};

// Runs one backup and blocks until restic ends. Extra arguments go before the source path. A
// failure is not thrown but left in output, so each caller checks success or the exit code itself.
BackupRun backup(const ResticInvocation& inv, const fs::path& source, std::optional<CancelSignal> cancel = {},
                 std::vector<std::string> extra = {}, std::function<void()> on_status = {}) {
    BackupRun run;
    ResticRun r;
    r.args = {"backup", "--json", "-v", "--host", "test-host", "--tag", "ambrel-data"};
    r.args.insert(r.args.end(), extra.begin(), extra.end());
    r.args.push_back(source.string());
    r.collect_stdout = false;
    r.cancel = std::move(cancel);
    // The handler captures run by reference, which holds because block_on returns only after the
    // process is done.
    r.on_message = [&](const Json& message) {
        // The message is always applied first; on_status is called only if that returned true and
        // a callback was given.
        if (apply_backup_message(run.progress, message) && on_status) on_status();
    };
    run.output = rt::block_on(run_restic(inv, std::move(r)));
    return run;
}

TEST_F(EngineTest, LocalRepositoryLifecycle) {
    auto repo = work_ / "repo";
    auto inv = restic_local(repo, "right key");
    EXPECT_FALSE(rt::block_on(open_restic_repository(inv))) << "exit 10: no repository yet";
    rt::block_on(create_restic_repository(inv));
    EXPECT_TRUE(rt::block_on(open_restic_repository(inv)));
    EXPECT_TRUE(fs::is_directory(storage_ / "backup-cache"));

    // A wrong key throws, whereas a repository that does not exist yet gives false. The two must
    // stay distinct, so that a mistyped key is not taken for a place where a repository can be
    // created.
    auto wrong = restic_local(repo, "wrong key");
    EXPECT_EQ(error_text([&] { rt::block_on(open_restic_repository(wrong)); }),
              "Opening the encrypted backup failed: the key does not open this encrypted backup.");

    test::make_tree(work_ / "src", 30);
    auto first = backup(inv, work_ / "src");
    ASSERT_TRUE(first.output.success) << describe_restic_failure(first.output, "Backing up");
    auto id = summary_snapshot_id(first.progress);
    ASSERT_TRUE(id);
    // The full id has 64 hex digits; the short form restic prints for people has 8.
    EXPECT_EQ(id->size(), 64u);
    EXPECT_EQ(summary_count(first.progress, "files_new"), 30u);
    EXPECT_EQ(first.progress.new_paths.size(), 30u);

    // One of the 30 files gets new content, so the second run must count 1 changed and 29
    // unmodified.
    test::write_text(work_ / "src/d0/f0.txt", "changed\n");
    auto second = backup(inv, work_ / "src");
    ASSERT_TRUE(second.output.success);
    EXPECT_EQ(summary_count(second.progress, "files_changed"), 1u);
    EXPECT_EQ(summary_count(second.progress, "files_unmodified"), 29u);
    EXPECT_EQ(second.progress.modified_paths.size(), 1u);

    auto listed = rt::block_on(run_restic(inv, {"snapshots", "--json", "--no-lock"}, std::chrono::seconds(300)));
    ASSERT_TRUE(listed.success);
    auto snapshots = parse_snapshot_list(listed.stdout_text);
    ASSERT_EQ(snapshots.size(), 2u);
    // The parsed list has the newest snapshot first, so the first backup is at index 1.
    EXPECT_EQ(snapshots[1].id, *id);
    EXPECT_EQ(snapshots[0].hostname, "test-host");

    ResticRun forget;
    // Both backups share host and path and therefore form one group. Keeping the last 1 of 2
    // leaves exactly one entry in the remove list of groups[0].
    forget.args = {"forget",  "--json",      "--tag", "ambrel-data", "--group-by", "host,paths",
                   "--prune", "--keep-last", "1"};
    auto pruned = rt::block_on(run_restic(inv, std::move(forget)));
    ASSERT_TRUE(pruned.success) << describe_restic_failure(pruned, "Clean-up");
    auto groups = json::parse_strict(pruned.stdout_text);
    ASSERT_TRUE(groups.is_array());
    EXPECT_EQ(groups[0]["remove"].size(), 1u);
    EXPECT_TRUE(rt::block_on(run_restic(inv, {"check"}, std::chrono::seconds(600))).success);

    // A file nobody can read, root included.
    auto unreadable = work_ / "src/d1/locked.txt";
    test::write_text(unreadable, "secret");
    // The copy keeps repository and key and swaps only the program, so inv still runs the ordinary
    // restic.
    auto blind = inv;
    blind.program = test::program_with_unreadable_file(work_.path(), inv.program, unreadable);
    auto partial = backup(blind, work_ / "src");
    // An unreadable file gives restic's partial exit code, yet a snapshot was written and its id
    // must still be found. The last line of the tail names the file that was skipped.
    EXPECT_EQ(partial.output.exit_code, kResticPartialBackup);
    EXPECT_TRUE(summary_snapshot_id(partial.progress));
    ASSERT_FALSE(partial.output.tail.empty());
    EXPECT_NE(partial.output.tail.back().find("locked.txt"), std::string::npos) << partial.output.tail.back();
}

TEST_F(EngineTest, RunningBackupLocksOutCleanUpAndCancelEndsIt) {
    auto repo = work_ / "repo";
    auto inv = restic_local(repo, "key");
    rt::block_on(create_restic_repository(inv));
    // Random content cannot be shrunk by compression or deduplication. At the limit of 256 KiB/s
    // used below, 16 MiB takes about 64 seconds, which keeps the backup running while the lock is
    // tested.
    test::write_text(work_ / "src/blob.bin", random_bytes(16 * 1024 * 1024));

    CancelSource cancel;
    std::promise<void> status_seen;
    bool signalled = false;
    std::thread runner([&] {
        auto run = backup(inv, work_ / "src", cancel.signal(), {"--limit-upload", "256"}, [&] {
            // A promise may be fulfilled only once and a second set_value would throw, but status
            // messages keep coming. The flag needs no lock because only the runner thread uses it.
            if (!signalled) {
                signalled = true;
                status_seen.set_value();
            }
        });
        EXPECT_TRUE(run.output.cancelled);
        EXPECT_FALSE(summary_snapshot_id(run.progress));
    });
    // Waiting for the first status makes sure the backup is under way before forget competes with
    // it for the repository.
    status_seen.get_future().wait();
    // Pruning needs an exclusive lock, which restic refuses while a running backup holds its
    // shared one.
    auto locked = rt::block_on(run_restic(inv, {"forget", "--prune", "--keep-last", "1"}, std::chrono::seconds(120)));
    EXPECT_EQ(locked.exit_code, kResticLocked);
    EXPECT_EQ(describe_restic_failure(locked, "Clean-up"),
              "Clean-up failed: the encrypted backup is in use by another computer or run. Try again later.");
    auto asked = std::chrono::steady_clock::now();
    cancel.set(true);
    runner.join();
    // Left alone, the throttled backup would go on for about a minute, so ending within 3 seconds
    // shows that cancel stopped it.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3));
    // The killed backup left its lock; unlock clears it.
    EXPECT_TRUE(rt::block_on(run_restic(inv, {"unlock"}, std::chrono::seconds(120))).success);
    EXPECT_TRUE(
        rt::block_on(run_restic(inv, {"forget", "--prune", "--keep-last", "1"}, std::chrono::seconds(120))).success);

    // A timeout of 1 ms cannot be met. It comes back as an unsuccessful output whose last tail
    // line gives the reason, not as an exception.
    auto slow = rt::block_on(run_restic(inv, {"check", "--read-data"}, std::chrono::milliseconds(1)));
    EXPECT_FALSE(slow.success);
    EXPECT_EQ(slow.tail.back(), "the operation timed out");
}

TEST_F(EngineTest, InheritedCredentialsNeverReachRestic) {
    auto repo = work_ / "repo";
    auto inv = restic_local(repo, "key");
    ::setenv("RESTIC_PASSWORD", "wrong", 1);
    ::setenv("RESTIC_REPOSITORY", (work_ / "elsewhere").c_str(), 1);
    // The variables are set in the test's own process, which restic would normally inherit. The
    // repository and key of the invocation must win over them.
    rt::block_on(create_restic_repository(inv));
    ::unsetenv("RESTIC_PASSWORD");
    ::unsetenv("RESTIC_REPOSITORY");
    // restic writes a file named config at the root of a new repository, so it shows which folder
    // was really used.
    EXPECT_TRUE(fs::exists(repo / "config"));
    EXPECT_FALSE(fs::exists(work_ / "elsewhere"));
}

// Path style puts the bucket into the path of the address, so the local server needs no host name
// for each bucket. The region keeps the default of Profile.
Profile moto_profile(const std::string& endpoint) {
    Profile p;
    p.id = "moto";
    p.name = "Moto";
    p.credential_type = CustomEndpointCredentials{endpoint, "testing-key", "testing-secret"};
    p.path_style = true;
    return p;
}

TEST_F(EngineTest, StorageRemotesReachMotoForRcloneAndRestic) {
    auto& moto = test::MotoServer::shared();
    // The slash is added on purpose; the endpoint variable checked below must come out without it.
    auto profile = moto_profile(moto.endpoint() + "/");
    auto ctx = context();
    ctx.remote = s3_remote_for_profile("dst", profile);
    ASSERT_EQ(ctx.remote.env.size(), 10u);
    EXPECT_EQ(ctx.remote.env[1].second, "Other");
    EXPECT_EQ(ctx.remote.env[2].second, moto.endpoint());
    EXPECT_EQ(ctx.remote.env[5].second, "us-east-1");
    // The engines' remote never creates buckets (no_check_bucket); make it with a remote that does.
    auto maker = context();
    maker.remote = s3_remote_for_profile("dst", profile);
    // Position 7 is the no_check_bucket pair. This depends on the order in which
    // s3_remote_for_profile writes its pairs, so a change there has to be followed here.
    maker.remote.env.erase(maker.remote.env.begin() + 7);
    auto made = rt::block_on(run_rclone_for(maker, {"mkdir", "dst:engines-bucket"}, std::chrono::seconds(60)));
    ASSERT_TRUE(made.success) << describe_engine_failure(made, "Creating");

    test::make_tree(work_ / "src", 40);
    auto dst = storage_engine_path("dst", "engines-bucket", "/copies/");
    EXPECT_EQ(dst, "dst:engines-bucket/copies");
    auto out = rt::block_on(run_rclone_for(ctx, rclone_transfer_args((work_ / "src").string(), dst, 0), std::nullopt));
    ASSERT_TRUE(out.success) << describe_engine_failure(out, "Copying");
    auto listing = rt::block_on(rclone_list_files(ctx, dst, {}, false));
    std::vector<std::string> paths;
    for (const auto& [p, s] : *listing) paths.push_back(p);
    EXPECT_EQ(paths.size(), 40u);
    EXPECT_EQ(rt::block_on(verify_copy(ctx, (work_ / "src").string(), dst, paths, VerifyMode::Full)), 0u);

    auto inv = restic_s3_backend_env(test::built_restic(), storage_.path(), profile,
                                     AmbrelPlace{"moto", "engines-bucket", "/repo/"}, "key");
    // The slashes around the prefix are trimmed, so "/repo/" ends up as one plain path part after
    // the bucket.
    EXPECT_EQ(inv.repository, "s3:" + moto.endpoint() + "/engines-bucket/repo");
    EXPECT_EQ(inv.options, (std::vector<std::string>{"-o", "s3.region=us-east-1", "-o", "s3.bucket-lookup=path"}));
    EXPECT_FALSE(rt::block_on(open_restic_repository(inv)));
    rt::block_on(create_restic_repository(inv));
    auto first = backup(inv, work_ / "src");
    ASSERT_TRUE(first.output.success) << describe_restic_failure(first.output, "Backing up");
    EXPECT_EQ(summary_count(first.progress, "files_new"), 40u);

    // Works on a copy, as the refusal must come from the cleared secret alone. It is raised while
    // the remote is being built, before any command runs.
    auto no_secret = profile;
    std::get<CustomEndpointCredentials>(no_secret.credential_type).secret_access_key.clear();
    EXPECT_EQ(error_text([&] { s3_remote_for_profile("dst", no_secret); }),
              "The secret key of profile \"Moto\" is missing. Edit the profile and enter it again.");
    // An endpoint without a scheme gets https, its trailing slash goes, and a prefix of slashes
    // only counts as none, so the repository ends with the bucket.
    auto bare = moto_profile("s3.example.com/");
    bare.region.reset();
    EXPECT_EQ(
        restic_s3_backend_env(test::built_restic(), storage_.path(), bare, AmbrelPlace{"", "b", "//"}, "k").repository,
        "s3:https://s3.example.com/b");
}

}  // namespace
}  // namespace av::backup
