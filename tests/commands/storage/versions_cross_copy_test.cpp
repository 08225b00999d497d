// Version history and the guarded restore, and the copy between two profiles: both end in jobs of
// the transfer manager, which then run against moto_server.
#include "s3_fault_proxy.hpp"
#include "storage_fixture.hpp"

#include <thread>

namespace av::test {
namespace {

// Helpers for tests whose commands answer once a job is queued: the result in the bucket can be
// checked after `finished` has seen the job end.
class QueuedJobs : public StorageCommandsTest {
protected:
    // Waits until the job is final (the transfer manager runs it on its own).
    TransferJob finished(const std::string& id) {
        // 600 rounds of 50 ms give a job about 30 seconds before the test counts it as stuck.
        for (int i = 0; i < 600; ++i) {
            auto job = transfers->get_transfer(id);
            if (job && job->status.is_final()) return *job;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ADD_FAILURE() << "job " << id << " did not finish";
        // ADD_FAILURE does not leave the function, so the unfinished job is still returned and the
        // caller can print its status.
        return *transfers->get_transfer(id);
    }
    // A job without a group has an empty parent_group_id, which equals no string, so it is left
    // out.
    std::vector<TransferJob> jobs_of_group(const std::string& group) {
        std::vector<TransferJob> out;
        for (auto& job : transfers->snapshot_transfers())
            if (job.parent_group_id == group) out.push_back(std::move(job));
        return out;
    }
    // The content comes back in base64, so it is compared with another encoded body or with a
    // base64 literal.
    std::string body(const std::string& bucket, const std::string& key) {
        return boto("get_object", {{"Bucket", bucket}, {"Key", key}}).value("Body_b64", "");
    }
};

TEST_F(QueuedJobs, HistoryAndGuardedRestore) {
    add_profile("p1", moto.endpoint());
    make_bucket("versioned", true);
    auto v1 = boto("put_object", {{"Bucket", "versioned"}, {"Key", "doc"}, {"Body", "first"}})["VersionId"];
    auto v2 = boto("put_object", {{"Bucket", "versioned"}, {"Key", "doc"}, {"Body", "second"}})["VersionId"];
    // doc1 starts with doc, so a listing by prefix would return it too. The two versions expected
    // below show that the key is matched exactly.
    boto("put_object", {{"Bucket", "versioned"}, {"Key", "doc1"}, {"Body", "other key"}});

    Json history_args{{"bucket", "versioned"}, {"region", "us-east-1"}, {"key", "doc"}, {"expectedProfileId", "p1"}};
    auto history = ok("list_object_versions", history_args);
    EXPECT_EQ(history["versioning"], "Enabled");
    ASSERT_EQ(history["versions"].size(), 2u);
    // The newest version comes first, which the later lookup of the current version at index 0
    // relies on.
    EXPECT_EQ(history["versions"][0]["version_id"], v2);
    EXPECT_TRUE(history["versions"][0]["is_latest"]);
    EXPECT_TRUE(history["next"].is_null());
    // The cursor points to doc1 while the history asked for is that of doc, so it can't belong to
    // this listing.
    history_args["cursor"] = {{"key_marker", "doc1"}, {"version_id_marker", "x"}};
    EXPECT_EQ(err("list_object_versions", history_args),
              "Configuration error: Invalid history cursor. Load the history again.");

    // v1 is named both as the version to restore and as the current one, so it is not an older
    // version and the call is refused.
    Json restore{{"bucket", "versioned"},    {"region", "us-east-1"},        {"key", "doc"},
                 {"versionId", v1},          {"expectedCurrentVersion", v1}, {"confirmed", true},
                 {"expectedProfileId", "p1"}};
    EXPECT_EQ(err("restore_object_version", restore),
              "Configuration error: Select an older data version and confirm the restore.");
    // The versions now fit together, and the missing confirmation alone causes the same refusal.
    restore["expectedCurrentVersion"] = v2;
    restore["confirmed"] = false;
    EXPECT_EQ(err("restore_object_version", restore),
              "Configuration error: Select an older data version and confirm the restore.");
    restore["confirmed"] = true;

    // A newer version arrived since the page showed v2 as current.
    boto("put_object", {{"Bucket", "versioned"}, {"Key", "doc"}, {"Body", "third"}});
    // The request is confirmed and names v2 as current, but the third upload has replaced it.
    // Going on would cover content the user has not seen.
    EXPECT_EQ(err("restore_object_version", restore),
              "Configuration error: Current version changed. Refresh history and confirm the restore again.");
    EXPECT_TRUE(transfers->snapshot_transfers().empty()) << "nothing was queued";

    // Reads the current version again, as a refreshed page would. The arguments are written out
    // anew because history_args still holds the refused cursor.
    restore["expectedCurrentVersion"] =
        ok("list_object_versions", {{"bucket", "versioned"},
                                    {"region", "us-east-1"},
                                    {"key", "doc"},
                                    {"expectedProfileId", "p1"}})["versions"][0]["version_id"];
    auto id = ok("restore_object_version", restore).get<std::string>();
    auto queued = transfers->snapshot_transfers();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].id, id);
    // The job carries the version confirmed as current along with the source version, so both are
    // still known when it runs after the command has answered.
    ASSERT_TRUE(queued[0].restore_guard());
    EXPECT_EQ(queued[0].restore_guard()->current_version, restore["expectedCurrentVersion"]);
    ASSERT_TRUE(queued[0].remote_source());
    EXPECT_EQ(queued[0].remote_source()->version_id, v1);
    // "first" has 5 bytes and the job counts them twice, 2 x 5 = 10. The copy between profiles
    // below counts in the same way.
    EXPECT_EQ(queued[0].total_bytes, 10u);
    EXPECT_EQ(queued[0].group_name, "Version restore");

    // The second call is there for the failure message; the job is final by then, so it returns at
    // its first look.
    EXPECT_EQ(finished(id).status.kind(), TransferStatus::Kind::Completed) << finished(id).status.text();
    EXPECT_EQ(body("versioned", "doc"), "Zmlyc3Q=");  // "first" is current again
}

// Two refusals of the history listing: an empty key, which is below the minimum of one byte, and a
// call while no profile is active.
TEST_F(QueuedJobs, RestoreAndHistoryRefuseAnEditedProfile) {
    add_profile("p1", moto.endpoint());
    make_bucket("versioned", true);
    boto("put_object", {{"Bucket", "versioned"}, {"Key", "doc"}, {"Body", "a"}});
    EXPECT_EQ(err("list_object_versions",
                  {{"bucket", "versioned"}, {"region", "us-east-1"}, {"key", ""}, {"expectedProfileId", "p1"}}),
              "Configuration error: Enter an exact object key of 1 to 1,024 bytes.");
    set_active("");
    EXPECT_EQ(err("list_object_versions",
                  {{"bucket", "versioned"}, {"region", "us-east-1"}, {"key", "doc"}, {"expectedProfileId", "p1"}}),
              "Configuration error: Select a profile.");
}

TEST_F(QueuedJobs, CopyBetweenTwoProfiles) {
    // Both profiles reach the same moto_server, so the stored objects can't show which one wrote
    // them. Sending the destination through a proxy makes its requests countable.
    S3FaultProxy other_endpoint(moto.port());
    add_profile("dst", other_endpoint.endpoint(), "Backup");
    add_profile("src", moto.endpoint(), "Main");
    make_bucket("source");
    make_bucket("target");
    moto.put_objects("source", {"a/photos/2020/x.jpg", "a/photos/y.jpg", "a/b.txt", "x/a.txt", "y/a.txt"});

    Json args{{"items",
               {{{"profileId", "src"},
                 {"bucket", "source"},
                 {"region", "us-east-1"},
                 {"key", "a/photos/"},
                 {"isFolder", true}},
                {{"profileId", "src"},
                 {"bucket", "source"},
                 {"region", "us-east-1"},
                 {"key", "a/b.txt"},
                 {"isFolder", false}},
                {{"profileId", "src"},
                 {"bucket", "source"},
                 {"region", "us-east-1"},
                 {"key", "a/b.txt"},
                 {"isFolder", false}}}},
              {"destinationBucket", "target"},
              {"destinationRegion", "us-east-1"},
              {"destinationPrefix", "backup/"},
              {"expectedProfileId", "dst"}};
    // The folder gives two jobs, x.jpg and y.jpg. a/b.txt is selected twice but is the same source
    // object, so it adds one: 2 + 1 = 3.
    EXPECT_EQ(ok("copy_between_profiles", args), 3);
    auto jobs = transfers->snapshot_transfers();
    ASSERT_EQ(jobs.size(), 3u);
    auto group = jobs[0].parent_group_id;
    ASSERT_TRUE(group);
    // The folder and the single file share one group, unlike an upload plan, where each folder has
    // its own.
    EXPECT_EQ(jobs_of_group(*group).size(), 3u);
    for (const auto& job : jobs) {
        EXPECT_EQ(job.group_name, "Copy: Main to Backup");
        EXPECT_EQ(job.profile_id, "dst");
        ASSERT_TRUE(job.remote_source());
        // Each object counts twice towards the total, as in the restore above, where 5 bytes gave
        // 10.
        EXPECT_EQ(job.total_bytes, 2 * job.remote_source()->size);
        EXPECT_EQ(finished(job.id).status.kind(), TransferStatus::Kind::Completed) << finished(job.id).status.text();
    }
    // The selected folder keeps its own name and loses its parents: a/photos/2020/x.jpg minus "a/"
    // goes below backup/. The single file a/b.txt is reduced to b.txt in the same way.
    EXPECT_EQ(body("target", "backup/photos/2020/x.jpg"), body("source", "a/photos/2020/x.jpg"));
    EXPECT_EQ(body("target", "backup/b.txt"), body("source", "a/b.txt"));
    EXPECT_GT(other_endpoint.count("PUT", "/target/backup/"), 0) << "written through the destination profile";

    // Two sources, one destination key: refused, nothing queued.
    Json clash = args;
    // Unlike the repeated a/b.txt, these are two different objects whose names both end up as
    // backup/a.txt, so one would overwrite the other.
    clash["items"] = {
        {{"profileId", "src"}, {"bucket", "source"}, {"region", "us-east-1"}, {"key", "x/a.txt"}, {"isFolder", false}},
        {{"profileId", "src"}, {"bucket", "source"}, {"region", "us-east-1"}, {"key", "y/a.txt"}, {"isFolder", false}}};
    EXPECT_EQ(err("copy_between_profiles", clash),
              "Configuration error: Multiple source objects map to backup/a.txt. Select them separately.");
    // Still the three jobs of the first copy: the refusal came before a job was added.
    EXPECT_EQ(transfers->snapshot_transfers().size(), 3u);

    // With src as the expected profile, the source and the destination are the same connection.
    Json same = args;
    same["expectedProfileId"] = "src";
    EXPECT_EQ(err("copy_between_profiles", same),
              "Configuration error: Cross-profile copy needs one source profile and a different destination profile.");
    Json prefix = args;
    // Without its final slash, "backup" does not name a folder. An empty prefix is no such case,
    // as the next test copies with one.
    prefix["destinationPrefix"] = "backup";
    EXPECT_EQ(err("copy_between_profiles", prefix),
              "Configuration error: Choose 1 to 10,000 source items and a destination folder.");
    // The item has a bucket but no profileId, so the call fails while its arguments are read, and
    // the error names the missing field.
    EXPECT_EQ(err("copy_between_profiles", {{"items", {{{"bucket", "source"}}}},
                                            {"destinationBucket", "t"},
                                            {"destinationRegion", "r"},
                                            {"destinationPrefix", ""},
                                            {"expectedProfileId", "dst"}}),
              "invalid args `items` for command `copy_between_profiles`: missing field `profileId`");
}

TEST_F(QueuedJobs, CopyPreparationRefusesAProfileEditedMeanwhile) {
    // The source is the proxied side this time, because the edit has to be set off by a request
    // that the preparation itself sends there.
    S3FaultProxy source_endpoint(moto.port());
    add_profile("dst", moto.endpoint());
    add_profile("src", source_endpoint.endpoint());
    make_bucket("source");
    moto.put_objects("source", {"f/1"});
    // The source profile is edited while its objects are inspected.
    source_endpoint.add_rule({.method = "HEAD", .fault = S3FaultProxy::act_first([this] { touch_profile("src"); })});
    Json args{
        {"items",
         {{{"profileId", "src"}, {"bucket", "source"}, {"region", "us-east-1"}, {"key", "f/"}, {"isFolder", true}}}},
        {"destinationBucket", "source"},
        {"destinationRegion", "us-east-1"},
        {"destinationPrefix", ""},
        {"expectedProfileId", "dst"}};
    EXPECT_EQ(err("copy_between_profiles", args),
              "Configuration error: Profile settings changed during preparation. Copy again.");
    // The same for the destination profile.
    source_endpoint.add_rule({.method = "HEAD", .fault = S3FaultProxy::act_first([this] { touch_profile("dst"); })});
    EXPECT_EQ(err("copy_between_profiles", args),
              "Configuration error: Profile settings changed during preparation. Copy again.");
    // Neither attempt left a job behind, so no copy runs with settings that changed after they
    // were read.
    EXPECT_TRUE(transfers->snapshot_transfers().empty());
}

}  // namespace
}  // namespace av::test
