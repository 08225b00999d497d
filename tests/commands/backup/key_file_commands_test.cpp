// Known encrypted backups and their key files, with a real restic repository in a local folder.
#include "backup_fixture.hpp"

#include "backup/engines/restic.hpp"
#include "backup/plans/keys.hpp"
#include "backup/plans/records.hpp"
#include "platform/process/process.hpp"

#include <filesystem>
#include <map>

namespace av::test {
namespace {

namespace fs = std::filesystem;

// Exercises saving, reading and importing key files, and listing, restoring and forgetting
// encrypted backups, on real data in local folders. SetUp makes a restic repository directly with
// the engine, then describes it to the back end through sync.json and puts its key in the keyring.
// The tests then send commands and compare the answers with the files on disk, the keyring and the
// run history. Key, fingerprint, repository password and keyring entry all have to come from the
// same generated key, or the back end could not open the repository.
class KeyFileCommandsTest : public BackupCommandsTest {
protected:
    void SetUp() override {
        BackupCommandsTest::SetUp();
        key = plans::generate_backup_key();
        repository_dir = files / "vault";
        fs::create_directories(files / "docs");
        write_file(files / "docs" / "a.txt", "alpha");
        write_file(files / "docs" / "sub" / "b.bin", binary);
        // The repository must exist before the backup; together the two calls leave exactly one
        // snapshot for the tests to find.
        restic({"init"});
        restic({"backup", "--tag", "ambrel-data", (files / "docs").string()});

        plans::SyncData data;
        plans::Repository repo;
        // The keyring is not part of the storage folder, so the id takes that folder's name to
        // keep this test's entry apart from others.
        repo.id = "repo-" + storage.path().filename().string();
        repo.name = "Docs";
        repo.place = plans::LocalFolder{repository_dir.string()};
        repo.fingerprint = plans::key_fingerprint(key);
        repo.created_at = 1000;
        data.repositories.push_back(repo);
        repository_id = repo.id;
        // Writing the file directly makes the backup known without a plan, which is why its list
        // of plans is empty later.
        write_file(storage / "sync.json", plans::serialize_sync_data(data));
        keyring->store(kKeyringService, "ambrel-data-backup-key-" + repository_id, key);
    }
    // The keyring entry is outside the test's folders, so removing those would not remove it.
    void TearDown() override { keyring->clear(kKeyringService, "ambrel-data-backup-key-" + repository_id); }

    // Runs restic on the test repository and waits for it to end. It returns void because the
    // ASSERT macros need that. A failed one leaves only this helper, but GoogleTest skips the test
    // body after a fatal failure in SetUp.
    void restic(std::vector<std::string> args) {
        auto program = backup::locate_restic();
        ASSERT_TRUE(program) << "restic is not installed";
        process::Command command;
        command.program = program->string();
        command.args = {"--repo", repository_dir.string()};
        command.args.insert(command.args.end(), args.begin(), args.end());
        // restic gets the password derived from the key, not the key itself; the back end has to
        // derive the same one to open the repository. The cache stays in the test's folder, away
        // from the user's own.
        command.env.set = {{"RESTIC_PASSWORD", plans::derive_backup_password(key)},
                           {"RESTIC_CACHE_DIR", (files / "cache").string()}};
        auto output = rt::block_on(process::run(std::move(command)));
        ASSERT_TRUE(output.status.success()) << output.stderr_text;
    }

    // The explicit length 4 keeps the leading zero byte, which would otherwise end the string at
    // once. With the 70000 letters that makes 70004 bytes, including some that are not valid
    // UTF-8.
    const std::string binary = std::string("\0\x01\xff\xfe", 4) + std::string(70000, 'b');
    std::string key;
    fs::path repository_dir;
    std::string repository_id;
};

TEST_F(KeyFileCommandsTest, KeyFileIsSavedPrivateReadWithoutItsKeyAndOpensTheBackupElsewhere) {
    auto key_path = files / "keys" / "docs.key";
    write_file(key_path, "old content");
    // Starts out readable by others, so the 0600 check below proves that saving over an existing
    // file also tightens its mode.
    fs::permissions(key_path, fs::perms(0644));

    // The order matters: the refused saves come before the good one, reading needs the saved file,
    // and the last listing has to show what the save recorded.
    auto run = calls({{"backup_list_repositories", Json::object()},
                      {"backup_save_key_file", {{"repositoryId", repository_id}, {"path", "keys/docs.key"}}},
                      {"backup_save_key_file", {{"repositoryId", "nope"}, {"path", key_path.string()}}},
                      {"backup_save_key_file", {{"repositoryId", repository_id}, {"path", key_path.string()}}},
                      {"backup_read_key_file", {{"path", key_path.string()}}},
                      {"backup_list_snapshots", {{"repositoryId", repository_id}}},
                      {"backup_list_repositories", Json::object()}});
    ASSERT_EQ(run.answers.size(), 7u);
    auto listed = ok_of(run.answers[0]);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["has_key"], true);
    EXPECT_EQ(listed[0]["plans"], Json::array());
    // The relative path is refused although the repository is known.
    EXPECT_EQ(err_of(run.answers[1]), "Choose where to save the key file.");
    EXPECT_EQ(err_of(run.answers[2]), "Encrypted backup not found. Refresh the list.");
    EXPECT_EQ(ok_of(run.answers[3]), Json());
    EXPECT_EQ(mode_of(key_path), 0600u);
    // Parsed with the program's own reader: the file has to hold the key itself and the place of
    // the backup.
    auto file = plans::parse_key_file(read_file(key_path));
    EXPECT_EQ(file.key, key);
    EXPECT_EQ(file.repository.kind, "local");
    EXPECT_EQ(file.repository.path, repository_dir.string());

    auto summary = ok_of(run.answers[4]);
    std::vector<std::string> keys;
    for (const auto& [k, v] : summary.items()) keys.push_back(k);
    // Compares names and order, so a field added to the summary, such as the key, fails here. The
    // search below also catches the key's value inside another field.
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "kind", "endpoint", "bucket", "prefix", "path", "server",
                                              "format", "plain_folder_names", "fingerprint", "created_at"}));
    EXPECT_EQ(summary.dump().find(key), std::string::npos);
    EXPECT_EQ(ok_of(run.answers[5]).size(), 1u);
    // Saving the key file is remembered with the repository as a time.
    EXPECT_TRUE(ok_of(run.answers[6])[0]["key_saved_at"].is_number());

    // Another storage folder without any keyring: the key file makes the backup usable there.
    TempDir elsewhere;
    // Points the session bus at an address without a bus, so the key from the import cannot come
    // from or go to a keyring.
    EnvPairs no_keyring = {{"DBUS_SESSION_BUS_ADDRESS", kNoBusAddress}};
    Json place = {{"kind", "local"}, {"path", repository_dir.string()}};
    auto imported = calls({{"backup_import_key_file", {{"path", key_path.string()}, {"place", place}}},
                           {"backup_import_key_file", {{"path", key_path.string()}, {"place", place}}}},
                          false, no_keyring, &elsewhere.path());
    ASSERT_EQ(imported.answers.size(), 2u);
    auto repo = ok_of(imported.answers[0]);
    EXPECT_EQ(repo["imported"], true);
    // The same key again, with its key kept here, gives the same encrypted backup back.
    EXPECT_EQ(ok_of(imported.answers[1]), repo);
    // A separate call on the same storage folder: the key must have been kept by the import, as no
    // key file is named here.
    auto snapshots =
        calls({{"backup_list_snapshots", {{"repositoryId", repo["id"]}}}}, false, no_keyring, &elsewhere.path());
    ASSERT_EQ(snapshots.answers.size(), 1u);
    EXPECT_EQ(ok_of(snapshots.answers[0]).size(), 1u);

    // Forgetting the backup removes its key from this computer; the key file still opens it.
    EXPECT_EQ(ok("backup_forget_repository", {{"id", repository_id}}), Json());
    EXPECT_EQ(ok("backup_list_repositories"), Json::array());
    // The entry is already gone when TearDown clears it again.
    EXPECT_EQ(secret("backup-key-" + repository_id), std::nullopt);
}

TEST_F(KeyFileCommandsTest, SnapshotComesBackByteForByteWholeOrOneFolder) {
    auto snapshots = ok("backup_list_snapshots", {{"repositoryId", repository_id}});
    ASSERT_EQ(snapshots.size(), 1u) << snapshots;
    auto snapshot_id = snapshots[0]["id"].get<std::string>();
    // A null root asks for the whole snapshot, and a path asks for that folder only.
    auto request = [&](const std::string& id, const fs::path& target, const Json& root) {
        return Json{
            {"request",
             {{"repository_id", repository_id}, {"snapshot_id", id}, {"root", root}, {"target", target.string()}}}};
    };
    auto docs = (files / "docs").string();
    // Four cases: the whole snapshot, one folder into a target whose parent does not exist yet, a
    // well-formed id that no snapshot has, and a relative target.
    auto run = calls({{"backup_restore_snapshot", request(snapshot_id, files / "whole", nullptr)},
                      {"backup_restore_snapshot", request(snapshot_id, files / "folder" / "here", docs + "/sub")},
                      {"backup_restore_snapshot", request("0123456789abcdef", files / "unknown", nullptr)},
                      {"backup_restore_snapshot", request(snapshot_id, "relative", nullptr)}},
                     true);
    ASSERT_EQ(run.answers.size(), 4u);
    std::vector<std::string> run_ids;
    // The first three answers are run ids. The unknown snapshot is among them: its id has a valid
    // form, so the failure shows only in the history record.
    for (std::size_t i = 0; i < 3; ++i) run_ids.push_back(ok_of(run.answers[i]).get<std::string>());
    EXPECT_EQ(err_of(run.answers[3]), "Choose an empty folder to restore into.");

    // restic puts a whole snapshot under the saved absolute path; a folder's files at the target.
    EXPECT_EQ(read_file(files / "whole" / fs::relative(files / "docs" / "a.txt", "/")), "alpha");
    // Taking the path relative to "/" drops its leading slash; joining an absolute path with
    // operator/ would discard the "whole" folder in front of it.
    EXPECT_EQ(read_file(files / "whole" / fs::relative(files / "docs" / "sub" / "b.bin", "/")), binary);
    EXPECT_EQ(read_file(files / "folder" / "here" / "b.bin"), binary);
    // a.txt lies beside "sub", not in it, so restoring only "sub" must leave it out.
    EXPECT_FALSE(fs::exists(files / "folder" / "here" / "a.txt"));

    // Keyed by run id, so the checks do not depend on the order of the history.
    std::map<std::string, Json> records;
    for (const auto& r : ok("sync_list_history")) records[r["id"].get<std::string>()] = r;
    // Three records for four requests: the one refused for its target started no run.
    ASSERT_EQ(records.size(), 3u);
    const auto& whole = records[run_ids[0]];
    EXPECT_EQ(whole["name"], "Restore Docs (snapshot " + snapshot_id.substr(0, 8) + ")");
    EXPECT_EQ(whole["trigger"], "restore");
    EXPECT_EQ(whole["status"], "completed") << whole;
    EXPECT_EQ(records[run_ids[1]]["status"], "completed") << records[run_ids[1]];
    const auto& unknown = records[run_ids[2]];
    // The name shows the first eight characters of the id, here 01234567 out of 0123456789abcdef.
    EXPECT_EQ(unknown["name"], "Restore Docs (snapshot 01234567)");
    EXPECT_EQ(unknown["status"], "failed") << unknown;
    EXPECT_TRUE(unknown["message"].get<std::string>().starts_with("Restoring failed")) << unknown;
}

TEST_F(KeyFileCommandsTest, SnapshotIdsThatAreNoIdsAreRefusedBeforeTheEngineRuns) {
    // An option in place of an id would run a command of the caller's choosing in the engine.
    auto marker = files / "ran";
    // After the option come a short option, an id that is too short, one with a "g" that is no hex
    // digit, one of 65 characters where a full id has 64, and an empty one.
    const std::string ids[] = {
        "--password-command=touch " + marker.string(), "-h", "abc", "0123456789abcdeg", std::string(65, 'a'), ""};
    // Gives each request its own unused target, t0 to t5, so only the id can be the reason for the
    // refusal.
    int n = 0;
    for (const auto& id : ids) {
        Json request = {{"repository_id", repository_id},
                        {"snapshot_id", id},
                        {"root", nullptr},
                        {"target", (files / ("t" + std::to_string(n++))).string()}};
        EXPECT_EQ(err("backup_restore_snapshot", {{"request", request}}), "Choose a snapshot to restore.") << id;
    }
    // The marker would exist if the first id had reached restic as an option and its command had
    // run.
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(ok("sync_list_history"), Json::array());
}

}  // namespace
}  // namespace av::test

namespace av::test {
namespace {

// Covers backups whose files are encrypted one by one, so it does without the restic repository of
// the fixture above.
class EncryptedFilesRestoreTest : public BackupCommandsTest {};

TEST_F(EncryptedFilesRestoreTest, CurrentFilesComeBackByteForByte) {
    fs::create_directories(files / "source" / "sub");
    write_file(files / "source" / "a.txt", "alpha");
    write_file(files / "source" / "sub" / "b.bin", std::string(5000, 'b'));
    // A local destination that is not there reads as a drive not connected: the run is skipped.
    fs::create_directories(files / "vault");
    Json plan = local_plan("Secret", files / "source", {files / "vault"});
    // Encryption is chosen per target; the plan's only destination is switched to it before the
    // plan is saved.
    plan["targets"][0]["encrypt_files"] = true;
    Json job = ok("sync_save_job", {{"spec", plan}});
    auto started = calls({{"sync_run_job", {{"id", job["id"]}}}}, true);
    // Nothing was imported: the run itself has to register the encrypted backup.
    auto repositories = ok("backup_list_repositories");
    ASSERT_EQ(repositories.size(), 1u) << started.log;
    EXPECT_EQ(repositories[0]["format"], "files");
    EXPECT_EQ(repositories[0]["plans"], Json{"Secret"});
    // The folder and its marker carry the plan's name, which another computer's import shows.
    EXPECT_EQ(repositories[0]["name"], "Secret");
    EXPECT_EQ(Json::parse(read_file(files / "vault" / ".ambrel-encrypted.json"))["name"], "Secret");
    auto repository_id = repositories[0]["id"];

    auto points = ok("backup_list_snapshots", {{"repositoryId", repository_id}});
    ASSERT_GE(points.size(), 1u);
    // The current files are offered as a restore point with an empty id, which for this format is
    // a valid choice, unlike for a restic snapshot.
    EXPECT_EQ(points[0]["id"], "");
    EXPECT_EQ(points[0]["summary"]["total_files_processed"], 2);
    // 5 bytes of "alpha" plus 5000 of b.bin, so the sizes are those of the original files, not of
    // the encrypted ones.
    EXPECT_EQ(points[0]["summary"]["total_bytes_processed"], 5005);

    write_file(files / "busy" / "x", "x");
    // Three refusals, then a restore: a relative target, a folder that already holds a file, an
    // archive path as the version, and last a new nested folder. The last request also carries an
    // extra field and no root, and must still be accepted.
    auto run =
        calls({{"backup_restore_snapshot",
                {{"request", {{"repository_id", repository_id}, {"snapshot_id", ""}, {"target", "relative/dir"}}}}},
               {"backup_restore_snapshot",
                {{"request",
                  {{"repository_id", repository_id}, {"snapshot_id", ""}, {"target", (files / "busy").string()}}}}},
               {"backup_restore_snapshot",
                {{"request",
                  {{"repository_id", repository_id},
                   {"snapshot_id", ".ambrel-archive/2024-03-01_093000_7"},
                   {"target", (files / "other").string()}}}}},
               {"backup_restore_snapshot",
                {{"request",
                  {{"repository_id", repository_id},
                   {"snapshot_id", ""},
                   {"target", (files / "back" / "here").string()},
                   {"comment", 1}}}}}},
              true);
    ASSERT_EQ(run.answers.size(), 4u);
    EXPECT_EQ(err_of(run.answers[0]), "Choose an empty folder to restore into.");
    EXPECT_EQ(err_of(run.answers[1]), "Choose an empty folder to restore into, so no file there is overwritten.");
    EXPECT_EQ(err_of(run.answers[2]), "Choose a version to restore.");
    EXPECT_TRUE(ok_of(run.answers[3]).is_string()) << run.answers[3];
    // The files land directly under the target, without the source's absolute path that a whole
    // restic snapshot brings along.
    EXPECT_EQ(read_file(files / "back" / "here" / "a.txt"), "alpha");
    EXPECT_EQ(read_file(files / "back" / "here" / "sub" / "b.bin"), std::string(5000, 'b'));
    EXPECT_EQ(ok("sync_list_history", {{"jobId", job["id"]}})[0]["status"], "completed");
}

}  // namespace
}  // namespace av::test
