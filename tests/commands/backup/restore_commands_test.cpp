// Restores of a bucket folder (moto_server) through rclone into a local folder.
#include "backup_fixture.hpp"
#include "boto3_calls.hpp"
#include "moto_server.hpp"

#include <filesystem>

namespace av::test {
namespace {

namespace fs = std::filesystem;

// Restores a bucket folder into a local folder with sync_restore and checks the files, the
// refusals and the history record. SetUp fills the data bucket and creates the target folder;
// request and local build the arguments of the command. The first test sends its requests as one
// batch, while the second keeps a back end alive so that a restore can be cancelled by its run id.
class RestoreCommandsTest : public BackupCommandsTest {
protected:
    void SetUp() override {
        BackupCommandsTest::SetUp();
        moto.reset();
        boto3_call(moto.endpoint(), "create_bucket", {{"Bucket", "data"}});
        // The nested key makes the restore create a subfolder, and the object under other/ would
        // show up if anything outside the chosen folder were brought along.
        boto3_calls(moto.endpoint(), Json{put("photos/a.txt", "alpha"), put("photos/sub/b.bin", std::string(3000, 'b')),
                                          put("other/c.txt", "not restored")});
        profile_id = add_moto_profile(moto.endpoint());
        // The target has to exist beforehand: a missing folder is refused and not created.
        fs::create_directories(files / "restored");
    }
    static Json put(const std::string& key, const std::string& body) {
        return {{"call", "put_object"}, {"args", {{"Bucket", "data"}, {"Key", key}, {"Body", body}}}};
    }
    // Without a time the field at is left out of the request altogether, not sent as null.
    Json request(const std::string& prefix, const Json& target, const Json& at = nullptr) {
        Json r = {{"profile_id", profile_id}, {"bucket", "data"}, {"prefix", prefix}, {"target", target}};
        if (!at.is_null()) r["at"] = at;
        return {{"request", r}};
    }
    Json local(const fs::path& path) { return {{"kind", "local"}, {"path", path.string()}}; }

    MotoServer& moto = MotoServer::shared();
    std::string profile_id;
};

TEST_F(RestoreCommandsTest, BucketFolderComesBackByteForByte) {
    // Each refused request differs from the good one at the end in a single point: no closing
    // slash, an unreadable time, a missing folder, or a target inside the folder being restored.
    auto run = calls(
        {{"sync_restore", request("photos", local(files / "restored"))},
         {"sync_restore", request("photos/", local(files / "restored"), "yesterday")},
         {"sync_restore", request("photos/", local(files / "absent"))},
         {"sync_restore",
          request("photos/",
                  {{"kind", "storage"}, {"profile_id", profile_id}, {"bucket", "data"}, {"prefix", "photos/sub/"}})},
         {"sync_restore", request("photos/", local(files / "restored"))}},
        true);
    ASSERT_EQ(run.answers.size(), 5u);
    EXPECT_EQ(err_of(run.answers[0]), "Choose a bucket and folder to restore.");
    EXPECT_EQ(err_of(run.answers[1]), "Choose a valid date and time.");
    EXPECT_EQ(err_of(run.answers[2]), "Folder " + (files / "absent").string() +
                                          " is not available. Connect the drive or choose another folder.");
    // photos/sub/ lies within photos/, so the restore would write into the folder it reads from.
    EXPECT_EQ(err_of(run.answers[3]), "Restore into another folder than the one restored.");
    auto run_id = ok_of(run.answers[4]).get<std::string>();
    EXPECT_EQ(run_id.size(), 36u);
    // The restored folder's own prefix is cut from the names: photos/sub/b.bin arrives as
    // sub/b.bin.
    EXPECT_EQ(read_file(files / "restored" / "a.txt"), "alpha");
    EXPECT_EQ(read_file(files / "restored" / "sub" / "b.bin"), std::string(3000, 'b'));
    EXPECT_FALSE(fs::exists(files / "restored" / "c.txt"));

    auto history = ok("sync_list_history");
    // Five requests but one record: a refused restore does not enter the history.
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["id"], run_id);
    EXPECT_EQ(history[0]["name"], "Restore data/photos/");
    EXPECT_EQ(history[0]["trigger"], "restore");
    EXPECT_EQ(history[0]["status"], "completed") << history[0].dump();
}

TEST_F(RestoreCommandsTest, RestoreIsCancelledByItsRunId) {
    InProcessBackEnd back(storage.path());
    // The time has an offset of one hour; the history name checked below gives it in UTC, so
    // 10:30+01:00 becomes 09:30Z.
    auto run_id = back.ok("sync_restore", request("photos/", local(files / "restored"), "2030-03-01T10:30:00+01:00"));
    ASSERT_TRUE(run_id.is_string());
    // The restore may end before the cancel arrives; either way it is gone afterwards.
    auto cancel = back.call("sync_cancel_run", {{"id", run_id}});
    if (!cancel.ok) {
        EXPECT_EQ(cancel.value, "This run has already finished.");
    }
    // Whichever way the cancel went, the run has to be over before its record is read.
    runs::backup_runs(*back.app)->wait_idle();
    EXPECT_EQ(back.err("sync_cancel_run", {{"id", run_id}}), "This run has already finished.");
    auto history = back.ok("sync_list_history");
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["name"], "Restore data/photos/ at 2030-03-01T09:30:00Z");
    // An accepted cancel settles the outcome. If it came too late, the status is left open, as the
    // restore ended by itself.
    if (cancel.ok) {
        EXPECT_EQ(history[0]["status"], "cancelled") << history[0].dump();
    }
}

}  // namespace
}  // namespace av::test
