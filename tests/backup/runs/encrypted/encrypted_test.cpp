// Encrypted destinations end to end against real restic, rclone, moto_server and sshd: a first run
// makes the key, the record and the repository (or the marker), the second opens them, and the key
// file saved on one computer is imported on another, whose restore gives back the same bytes.
#include "backup/engines/engines_fixture.hpp"
#include "backup/engines/restore.hpp"
#include "backup/runs/steps/place_remote.hpp"
#include "encrypted_fixture.hpp"

#include <algorithm>

namespace av::test {
namespace {
using namespace plans;

// Runs each TEST_P once per kind of place; the parameter goes straight to place(), so the test
// bodies hold nothing that depends on the kind.
class EncryptedPlaces : public EncryptedRunsTest, public ::testing::WithParamInterface<std::string> {
protected:
    // The crypt remote of an encrypted-files place with its key, as a run lays it over the place.
    backup::RcloneContext crypt_context(Computer& computer, const Place& where, const std::string& key) {
        // Both rclone passwords are derived from the key alone. That is why a context built on
        // computer two from the imported key can read what computer one wrote. The crypt layer is
        // put over the place's own remote, and its configuration then replaces that remote's, so
        // callers address "ambrelcrypt:" instead of the path.
        auto engine = backup::locate_rclone(computer.service->data_dir());
        auto base = rt::block_on(runs::place_remote("dst", app, *computer.service, engine, where, true));
        auto derived = derive_files_passwords(key);
        base.remote = rt::block_on(backup::crypt_remote_config(base.path, std::move(base.remote), engine,
                                                               {derived.first, derived.second}, false));
        return runs::rclone_context_for(*computer.service, engine, std::move(base), std::nullopt);
    }
};

// Computer one backs up twice and saves its key file; computer two, which shares none of its
// records or keys, imports the file and restores the second snapshot.
TEST_P(EncryptedPlaces, SnapshotsRoundTripThroughAKeyFile) {
    auto where = place(GetParam(), "snapshots");
    auto first = snapshot_run(one, where);
    ASSERT_EQ(first.status, RunStatus::Completed) << first.message;
    auto known = one.repositories();
    // An assertion that stops the test, because known[0] is read from here on.
    ASSERT_EQ(known.size(), 1u);
    EXPECT_EQ(known[0].place, where);
    EXPECT_EQ(known[0].format, RepositoryFormat::Snapshots);
    EXPECT_FALSE(known[0].imported);
    ASSERT_TRUE(one.has_key(known[0].id));
    EXPECT_EQ(known[0].fingerprint, key_fingerprint(one.key(known[0].id)));

    // The new text also differs in length from "file 0", and it is the only change among 26 files,
    // hence the single copied file below.
    write_file(work / "src/d0/f0.txt", "changed on the second run\n");
    auto second = snapshot_run(one, where);
    ASSERT_EQ(second.status, RunStatus::Completed) << second.message;
    EXPECT_EQ(second.copied_files, 1u);
    // Whole records are compared, so a second entry, a new id or a new key fingerprint would all
    // show up here.
    EXPECT_EQ(one.repositories(), known) << "the second run opens what the first made";

    auto key_file = save_key_file(one, known[0]);
    // The file holds the key, so only its owner may read or write it. The mask drops special bits
    // such as setuid before the comparison.
    EXPECT_EQ(fs::status(key_file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // Shows that the two stores really are apart: the id known to computer one means nothing to
    // computer two until the import.
    EXPECT_EQ(error_of(runs::open_backup_repository(app, *two.service, known[0].id)),
              "Encrypted backup not found. Refresh the list.");
    // Taken right before the import, so the check below counts its one event and not those of
    // earlier steps.
    auto events = sync_changed_events();
    auto imported = rt::block_on(runs::import_key_file(app, *two.service, key_file.string(), import_place(where)));
    EXPECT_EQ(sync_changed_events(), events + 1);
    EXPECT_TRUE(imported.imported);
    EXPECT_TRUE(imported.key_saved_at);
    // For a bucket the choice held only the profile, so equality here means bucket and prefix were
    // filled in from the key file.
    EXPECT_EQ(imported.place, where);
    EXPECT_EQ(imported.fingerprint, known[0].fingerprint);

    // Opened by the id of the record that the import made on computer two, with the key from that
    // computer's own secrets.
    auto opened = rt::block_on(runs::open_backup_repository(app, *two.service, imported.id));
    auto restored = work / "restored";
    auto files =
        rt::block_on(backup::restore_restic_snapshot(opened.repository, *second.snapshot_id, (work / "src").string(),
                                                     restored.string(), std::nullopt, "restore-1", {}));
    EXPECT_EQ(files.files, 26u) << "files only, not the folders restic made";
    // The source has not changed since the second run, so it can stand for the content of that
    // snapshot. Paths are compared relative to each root, so the files must lie directly below
    // `restored`, not below their old absolute path.
    EXPECT_EQ(file_tree(restored), file_tree(work / "src"));
}

// The preparation makes only the key, the record and the marker. The test copies the files itself
// through the crypt remote, then lets computer two open the place with the imported key and
// restore them.
TEST_P(EncryptedPlaces, EncryptedFilesRoundTripThroughAKeyFile) {
    auto where = place(GetParam(), "files");
    // Of the two flags, the first lets the call create what is missing, as a run does, while false
    // only opens what is known. The second asks for plain folder names, as used for database
    // dumps.
    auto first = rt::block_on(runs::prepare_encrypted_files("Documents", app, *one.service, where, true, false));
    EXPECT_EQ(first.record.format, RepositoryFormat::Files);
    EXPECT_FALSE(first.record.plain_folder_names);
    auto marker = rt::block_on(runs::read_files_marker(app, *one.service, where));
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->fingerprint, key_fingerprint(first.key));

    auto writer = crypt_context(one, where, first.key);
    auto copied = rt::block_on(backup::run_rclone_for(
        writer, backup::rclone_transfer_args((work / "src").string(), "ambrelcrypt:", 0), std::nullopt));
    ASSERT_TRUE(copied.success) << backup::describe_engine_failure(copied, "Copying");

    // The folder now holds files, which would refuse a new backup, but the place is already known,
    // so the same record and key come back.
    auto second = rt::block_on(runs::prepare_encrypted_files("Documents", app, *one.service, where, true, false));
    EXPECT_EQ(second.record, first.record);
    EXPECT_EQ(second.key, first.key);

    auto imported = rt::block_on(
        runs::import_key_file(app, *two.service, save_key_file(one, first.record).string(), import_place(where)));
    EXPECT_EQ(imported.format, RepositoryFormat::Files);
    // With creation switched off this succeeds only because the import stored the record and the
    // key on computer two.
    auto opened = rt::block_on(runs::prepare_encrypted_files("Documents", app, *two.service, where, false, false));
    EXPECT_EQ(opened.key, first.key);
    auto reader = crypt_context(two, where, opened.key);
    auto restored = work / "restored";
    auto record = rt::block_on(backup::restore_with_rclone(
        backup::RcloneRestore{"restore-1", "Documents", "ambrelcrypt:", restored.string(), std::nullopt}, reader, {}));
    EXPECT_EQ(record.status, RunStatus::Completed) << record.message;
    // The marker lies unencrypted in the same folder as the encrypted files, so this also checks
    // that it does not turn up among the restored ones.
    EXPECT_EQ(file_tree(restored), file_tree(work / "src"));
}

// Three kinds times two tests give six runs, each with a fixture of its own.
INSTANTIATE_TEST_SUITE_P(Places, EncryptedPlaces, ::testing::Values("local", "sftp", "storage"));

// Three refusals, each for another reason, come first; the checks after them show that no record
// and no key was left behind by any of them.
TEST_F(EncryptedRunsTest, SnapshotDestinationsThatAreNotOursAreRefusedAndNothingIsStored) {
    // For a local place this only builds the path; the file written next creates the folder and
    // makes it non-empty.
    auto busy = place("local", "busy");
    write_file(work / "busy/notes.txt", "someone else's\n");
    auto refused = snapshot_run(one, busy);
    EXPECT_EQ(refused.status, RunStatus::Failed);
    EXPECT_EQ(refused.message, "The folder " + (work / "busy").string() +
                                   " already holds files. Choose an empty folder for a new encrypted backup.");

    auto foreign = place("local", "foreign");
    // Made by calling restic directly with the password "other", so computer one has neither a
    // record nor a key for it and has to find out from the repository itself.
    auto other =
        backup::restic_env(backup::require_restic(), work.path(), (work / "foreign").string(), {}, "other", {}, {});
    rt::block_on(backup::create_restic_repository(other));
    auto wrong_key = snapshot_run(one, foreign);
    EXPECT_EQ(wrong_key.status, RunStatus::Failed);
    EXPECT_EQ(wrong_key.message, "The folder " + (work / "foreign").string() +
                                     " already holds an encrypted backup made with another key (on another computer, "
                                     "or before Ambervault was reinstalled). Import its key file under Restore, or "
                                     "choose another folder.");

    // Only a refused key reads as "another key": a bucket that is not there says so, at once.
    auto started = std::chrono::steady_clock::now();
    // The profile exists and only the bucket does not, so this fails while opening the place. The
    // time limit catches a run that keeps retrying, and only the start of the message is compared
    // because the rest is the engine's wording.
    auto unreachable = snapshot_run(one, AmbrelPlace{"moto", "no-such-bucket", "x"});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    EXPECT_EQ(unreachable.status, RunStatus::Failed);
    EXPECT_TRUE(unreachable.message.starts_with("Could not open no-such-bucket/x: ")) << unreachable.message;

    EXPECT_TRUE(one.repositories().empty());
    // The raw file is searched because has_key needs a repository id, and without a record there
    // is none to ask for. A key saved before the refusal would show up here under its name prefix.
    EXPECT_EQ(read_file(one.dir / "secrets.json").find("backup-key-"), std::string::npos) << "no key was stored";

    // The same folder gets another message when creation is switched off: opening looks for a
    // known record and does not get as far as comparing keys.
    EXPECT_EQ(error_of(runs::prepare_encrypted_backup("Documents", app, *one.service, foreign, false)),
              "No encrypted backup is known in this folder on this computer. Import its key file first.");
    Connection drive{"drive-1", "My drive", OnedriveKind{"ann@example.com", "d", "personal", "OneDrive", false}, 0, 0};
    // Saved first because the place carries only the connection's id; its kind, which is the
    // reason for the refusal, comes from the store.
    one.save_connection(drive);
    EXPECT_EQ(snapshot_run(one, ConnectionFolder{"drive-1", "/backups"}).message,
              "Encrypted backups go to a server (SFTP, SMB, WebDAV, FTPS), a folder or object storage, not to OneDrive "
              "or Google Drive.");
}

// The run engine tells the step what it knows: a repository it made in the same run holds nothing
// to compare with, and the run records name the snapshot that the next run compares with. Only
// without a record is the repository asked.
TEST_F(EncryptedRunsTest, TheRunEngineNamesTheSnapshotToCompareWith) {
    fs::create_directories(work / "noted");
    // Started in place of restic and given the real program, it notes the command of each start,
    // so the test can tell which questions a run put to the repository.
    test::NotedStarts noted(work / "noted", av::test::binary_dir() / "ambrel-restic", 1);
    ::setenv("AMBREL_RESTIC", noted.program().c_str(), 1);
    // Sorted, so the expected lists say which commands ran and how often, but nothing about their
    // order. Each call covers only the starts since the one before.
    auto sorted_starts = [&noted] {
        auto started = noted.take();
        std::sort(started.begin(), started.end());
        return started;
    };
    auto where = place("local", "compared");
    auto first = snapshot_run(one, where);
    ASSERT_EQ(first.status, RunStatus::Completed) << first.message;
    // The list has "init" but no "snapshots": a repository made in this run is not asked for an
    // earlier snapshot.
    EXPECT_EQ(sorted_starts(), (std::vector<std::string>{"backup", "cat", "cat", "check", "init"}));
    // snapshot_run leaves the history alone, so the test stores the record. Its snapshot id is
    // what the second run compares with.
    one.service->with_store([&](SyncStore& store) { store_put_run_record(store, first); });

    write_file(work / "src/d0/f0.txt", "changed on the second run\n");
    auto second = snapshot_run(one, where);
    ASSERT_EQ(second.status, RunStatus::Completed) << second.message;
    EXPECT_EQ(second.copied_files, 1u) << "compared with the first snapshot";
    // The number of files in the snapshot compared with: all 26 of the first run, although only
    // one is copied now.
    EXPECT_EQ(second.guard->destination_files, 26u);
    // No "snapshots" here, since the history already named the snapshot to compare with, and no
    // "init", since the repository is known.
    EXPECT_EQ(sorted_starts(), (std::vector<std::string>{"backup", "cat", "check", "forget"}));

    // The history without it: the repository names the snapshot.
    one.service->with_store([&](SyncStore& store) { store.update([](SyncData& data) { data.history.clear(); }); });
    // make_tree put f1.txt into d1 (1 % 5), so this adds a file instead of changing one;
    // copied_files counts new files as well.
    write_file(work / "src/d0/f1.txt", "changed on the third run\n");
    auto third = snapshot_run(one, where);
    ASSERT_EQ(third.status, RunStatus::Completed) << third.message;
    EXPECT_EQ(third.copied_files, 1u);
    // One start more than in the second run: "snapshots", which finds the snapshot that the
    // history no longer names.
    EXPECT_EQ(sorted_starts(), (std::vector<std::string>{"backup", "cat", "check", "forget", "snapshots"}));
}

// Once a place has a record, a run may only open it. Each step takes away something that the
// record relies on and expects a message of its own, with no new repository.
TEST_F(EncryptedRunsTest, KnownSnapshotDestinations) {
    auto where = place("local", "known");
    ASSERT_EQ(snapshot_run(one, where).status, RunStatus::Completed);
    // A copy, so it can be compared with the stored record after the failed run.
    auto record = one.repositories().at(0);

    // Emptied (a drive swapped, a share mounted elsewhere): never silently started afresh.
    fs::remove_all(work / "known");
    auto missing = snapshot_run(one, where);
    EXPECT_EQ(missing.status, RunStatus::Failed);
    EXPECT_EQ(missing.message, "The encrypted backup that was here is missing: " + (work / "known").string() +
                                   " holds no backup now. Connect the drive or server that holds it, or choose "
                                   "another folder. To start a new encrypted backup here, take this folder out of the "
                                   "plan, forget the old backup under Restore, then add the folder again.");
    // restic writes "config" at the top of a repository when it creates one, so its absence shows
    // that no "init" took place.
    EXPECT_FALSE(fs::exists(work / "known" / "config")) << "no new repository";
    EXPECT_EQ(one.repositories().at(0), record);

    fs::remove_all(work / "known");
    // Now the folder holds files that are not a backup. The message differs from the one for an
    // unknown place, and from the one for a folder that holds nothing.
    write_file(work / "known/other.txt", "x");
    EXPECT_EQ(snapshot_run(one, where).message, "The folder " + (work / "known").string() +
                                                    " has files but no encrypted backup. Choose an empty folder.");

    // other.txt is still there without a repository, yet the message is about the key: a missing
    // key is noticed before the folder's content is judged.
    one.service->secrets().delete_secret(plans::backup_key_name(record.id));
    EXPECT_EQ(snapshot_run(one, where).message,
              "The key of this encrypted backup is not on this computer. Import its key file under Restore.");

    // This place is known too, but as encrypted files. The two formats do not share a folder, so
    // the snapshot run is refused.
    auto files = place("local", "files-here");
    rt::block_on(runs::prepare_encrypted_files("Documents", app, *one.service, files, true, false));
    EXPECT_EQ(snapshot_run(one, files).message,
              "The folder " + (work / "files-here").string() +
                  " holds encrypted files. Choose another folder for encrypted snapshots.");

    // A preparation that fails after the user cancelled reads as cancelled.
    auto ctx = run_context(one, where, Engine::Encrypted);
    ctx.cancel->set(true);
    auto cancelled = rt::block_on(runs::run_encrypted_destination((work / "src").string(), ctx, false));
    EXPECT_EQ(cancelled.status, RunStatus::Cancelled);
    EXPECT_EQ(cancelled.message, "Cancelled.");
}

// Covers what the marker file decides: when it is written again, when it refuses a key, and which
// kinds of content may not share a folder.
TEST_F(EncryptedRunsTest, EncryptedFilesMarkers) {
    auto where = place("local", "marked");
    auto made = rt::block_on(runs::prepare_encrypted_files("Documents", app, *one.service, where, true, false));
    auto marker_file = work / "marked" / std::string(runs::kFilesMarkerName);
    ASSERT_TRUE(fs::exists(marker_file));

    // A deleted marker comes back with the next run, not with a listing.
    fs::remove(marker_file);
    // With creation off the call still succeeds from the stored record and key, but it writes
    // nothing to the place.
    rt::block_on(runs::prepare_encrypted_files("Documents", app, *one.service, where, false, false));
    EXPECT_FALSE(fs::exists(marker_file));
    rt::block_on(runs::prepare_encrypted_files("Documents", app, *one.service, where, true, false));
    EXPECT_EQ(parse_files_marker(read_file(marker_file))->fingerprint, made.record.fingerprint);

    // A marker with unreadable content counts as another key's and not as a missing one, so it is
    // refused instead of being written anew.
    write_file(marker_file, "not a marker");
    EXPECT_EQ(
        error_of(runs::prepare_encrypted_files("Documents", app, *one.service, where, true, false)),
        "The folder " + (work / "marked").string() +
            " holds files encrypted with another key. Choose another folder, or import that key file under Restore.");
    // The marker is still unreadable here, yet the answer is about the dumps: the kind of content
    // is compared with the record before the marker is looked at.
    EXPECT_EQ(error_of(runs::prepare_encrypted_files("Dumps", app, *one.service, where, true, true)),
              "The folder " + (work / "marked").string() +
                  " holds encrypted files of a folder or server. Choose another folder for the database dumps.");

    auto dumps = place("local", "dumps");
    rt::block_on(runs::prepare_encrypted_files("Dumps", app, *one.service, dumps, true, true));
    // New records go to the end of the list, so back() is the one just made.
    EXPECT_TRUE(one.repositories().back().plain_folder_names);
    // The same rule the other way round: a folder made for dumps is refused for the files of a
    // folder or server.
    EXPECT_EQ(error_of(runs::prepare_encrypted_files("Documents", app, *one.service, dumps, true, false)),
              "The folder " + (work / "dumps").string() + " holds encrypted database dumps. Choose another folder.");

    auto foreign = place("local", "foreign");
    // Computer one has no record of this folder, so the fingerprint in the marker is the only sign
    // that another key was used there.
    write_file(work / "foreign" / std::string(runs::kFilesMarkerName),
               files_marker_json(new_files_marker("X", "AAAA-BBBB-CCCC", false)));
    EXPECT_EQ(error_of(runs::prepare_encrypted_files("Documents", app, *one.service, foreign, true, false)),
              "The folder " + (work / "foreign").string() +
                  " already holds files encrypted with another key (on another computer, or before Ambervault was "
                  "reinstalled). Import its key file under Restore, or choose another folder.");

    // An empty marker file is no marker; the folder then is not empty.
    auto blank = place("local", "blank");
    write_file(work / "blank" / std::string(runs::kFilesMarkerName), " \n");
    EXPECT_FALSE(rt::block_on(runs::read_files_marker(app, *one.service, blank)));
    EXPECT_EQ(error_of(runs::prepare_encrypted_files("Documents", app, *one.service, blank, true, false)),
              "The folder " + (work / "blank").string() +
                  " already holds files. Choose an empty folder for encrypted files.");
    EXPECT_EQ(
        error_of(runs::prepare_encrypted_files("Documents", app, *one.service, place("local", "new"), false, false)),
        "No encrypted files are known in this folder on this computer. Import their key file first.");
    // Only "marked" and "dumps" have records; the refused calls for "foreign", "blank" and "new"
    // left none.
    EXPECT_EQ(one.repositories().size(), 2u);
}

// Goes through the answers of an import: key already here, key lost, unusable choice, nothing
// found, another key known, and a bucket.
TEST_F(EncryptedRunsTest, KeyFileImportRules) {
    auto where = place("local", "snap");
    ASSERT_EQ(snapshot_run(one, where).status, RunStatus::Completed);
    auto record = one.repositories().at(0);
    auto key_file = save_key_file(one, record).string();

    auto events = sync_changed_events();
    // The returned record equals the old one, so it is not marked as imported, and no event is
    // sent because nothing was written.
    auto again = rt::block_on(runs::import_key_file(app, *one.service, key_file, where));
    EXPECT_EQ(again, record) << "a key already here changes nothing";
    EXPECT_EQ(sync_changed_events(), events);

    // Keyring lost: the record keeps its id and becomes imported.
    one.service->secrets().delete_secret(plans::backup_key_name(record.id));
    auto restored = rt::block_on(runs::import_key_file(app, *one.service, key_file, where));
    EXPECT_EQ(restored.id, record.id);
    EXPECT_TRUE(restored.imported);
    EXPECT_TRUE(one.has_key(record.id));

    // The key file names a local folder, so the choice has to be a complete place: a relative path
    // or a storage place without a bucket is turned down with the same words.
    EXPECT_EQ(error_of(runs::import_key_file(app, *two.service, key_file, LocalFolder{"relative/snap"})),
              "Choose the folder that holds the encrypted backup.");
    EXPECT_EQ(error_of(runs::import_key_file(app, *two.service, key_file, AmbrelPlace{"moto", "", ""})),
              "Choose the folder that holds the encrypted backup.");
    EXPECT_EQ(error_of(runs::import_key_file(app, *two.service, key_file, place("local", "elsewhere"))),
              "No encrypted backup was found in " + (work / "elsewhere").string() +
                  ". Check that you chose the right place.");

    // Another key already known at the place is refused before any engine runs.
    auto other_where = place("local", "other");
    // Computer two makes its own backup here with its own key, so the place already has a record
    // whose fingerprint differs from that of the key file.
    ASSERT_EQ(snapshot_run(two, other_where).status, RunStatus::Completed);
    EXPECT_EQ(error_of(runs::import_key_file(app, *two.service, key_file, other_where)),
              "Another key is already saved for this folder on this computer.");

    // A bucket key file takes its bucket and prefix from the file, the profile from the choice.
    auto bucket = AmbrelPlace{"moto", "backups", "bucket-snap"};
    ASSERT_EQ(snapshot_run(one, bucket).status, RunStatus::Completed);
    auto bucket_record = one.repositories().back();
    // The chosen bucket and prefix are wrong on purpose; the place checked below shows that only
    // the profile was taken from the choice.
    auto from_bucket = rt::block_on(runs::import_key_file(app, *two.service, save_key_file(one, bucket_record).string(),
                                                          AmbrelPlace{"moto", "another-bucket", "elsewhere"}));
    EXPECT_EQ(from_bucket.place, Place(bucket));
    // Refused although computer two imported this very key a moment ago: a bucket's key file needs
    // a storage place as the choice, known key or not.
    EXPECT_EQ(error_of(runs::import_key_file(app, *two.service, save_key_file(one, bucket_record).string(), where)),
              "Choose the storage profile of the bucket.");

    EXPECT_EQ(error_of(runs::import_key_file(app, *two.service, (work / "missing.ambrelkey").string(), where)),
              "The key file could not be opened.");
}

// Without a marker the import has to judge by the files themselves, whether this key can decrypt
// any of them. With one, the marker's fingerprint decides.
TEST_F(EncryptedRunsTest, EncryptedFilesImportWithoutMarker) {
    auto where = place("local", "files");
    auto made = rt::block_on(runs::prepare_encrypted_files("Documents", app, *one.service, where, true, false));
    auto key_file = save_key_file(one, made.record).string();
    auto marker_file = work / "files" / std::string(runs::kFilesMarkerName);

    // Only the marker: nothing this key decrypts yet.
    fs::remove(marker_file);
    EXPECT_EQ(error_of(runs::import_key_file(app, *two.service, key_file, where)),
              "No encrypted files of this key were found in " + (work / "files").string() +
                  ". Check that you chose the right place.");

    // The crypt layer goes straight over the local path, which needs no remote of its own, so the
    // base configuration is empty. Copying this way writes encrypted files but no marker, the
    // state the next import has to deal with.
    auto engine = backup::locate_rclone(one.service->data_dir());
    auto derived = derive_files_passwords(made.key);
    backup::RcloneContext writer{engine, {}, {}, {}, {}};
    writer.remote = rt::block_on(
        backup::crypt_remote_config((work / "files").string(), {}, engine, {derived.first, derived.second}, false));
    auto copied = rt::block_on(backup::run_rclone_for(
        writer, backup::rclone_transfer_args((work / "src").string(), "ambrelcrypt:", 0), std::nullopt));
    ASSERT_TRUE(copied.success) << backup::describe_engine_failure(copied, "Copying");

    auto imported = rt::block_on(runs::import_key_file(app, *two.service, key_file, where));
    EXPECT_EQ(imported.fingerprint, made.record.fingerprint);
    ASSERT_TRUE(fs::exists(marker_file)) << "the marker is put back";
    EXPECT_EQ(parse_files_marker(read_file(marker_file))->fingerprint, made.record.fingerprint);

    // The encrypted files in the folder still belong to this key and only the marker disagrees, so
    // the refusal below shows that the marker outranks them.
    write_file(marker_file, files_marker_json(new_files_marker("X", "AAAA-BBBB-CCCC", false)));
    // A fresh computer is needed because computer two now has the record and key of this place,
    // and a key already there is answered without a change.
    Computer three;
    EXPECT_EQ(error_of(runs::import_key_file(app, *three.service, key_file, where)),
              "The files in " + (work / "files").string() +
                  " were encrypted with another key. Choose the key file of this folder.");
}

}  // namespace
}  // namespace av::test
