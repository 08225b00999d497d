// The central report on a real S3 server (moto_server).
#include "moto_profiles_fixture.hpp"
#include "runs_fixture.hpp"

#include "backup/plans/machine_reports.hpp"
#include "backup/runs/engine/report.hpp"
#include "backup/runs/restores/restore_tasks.hpp"

namespace av::test {
namespace {

using namespace plans;

// Publishes central reports to a bucket on a local S3 server and compares the objects found there
// with the state kept in the sync store. set_reporting chooses the profile and prefix, a
// publication writes the objects, and keys() and reporting() read back both sides. Publishing
// directly lets a failure reach the test as an exception, while spawn_run_report works in the
// background and needs wait_idle before its results are read.
class ReportTest : public MotoProfilesTest {
protected:
    ReportTest() {
        app.manage(service);
        app.manage(runs);
    }
    // Background work may still use the service and the app, so it has to end before the members
    // are destroyed.
    ~ReportTest() override { runs->wait_idle(); }

    void set_reporting(const std::string& profile_id, const std::string& prefix) {
        service->with_store([&](SyncStore& store) {
            store_save_reporting(store, AmbrelPlace{profile_id, "reports", prefix}, "Office PC");
        });
    }
    Reporting reporting() {
        return service->read([](const SyncData& d) { return d.reporting; });
    }

    // The values are fixed, so calls made at different times yield equal records, and a key
    // computed from a second call matches the one published from the first.
    RunRecord finished_record() {
        RunRecord r;
        r.id = "run-1";
        r.name = "Restore reports/x";
        r.trigger = RunTrigger::Restore;
        r.started_at = 1'800'000'000;
        r.finished_at = 1'800'000'010;
        r.status = RunStatus::Completed;
        r.message = "Done.";
        return r;
    }

    std::vector<std::string> keys() {
        auto listing = boto("list_objects_v2", {{"Bucket", "reports"}});
        std::vector<std::string> out;
        // A listing of an empty bucket carries no "Contents", so the empty array default makes it
        // yield no keys.
        for (const auto& object : listing.value("Contents", Json::array())) out.push_back(object["Key"]);
        return out;
    }

    std::shared_ptr<SyncService> service = std::make_shared<SyncService>(dir.path(), std::nullopt, true);
    std::shared_ptr<runs::BackupRuns> runs = std::make_shared<runs::BackupRuns>(service);
};

TEST_F(ReportTest, NotSetUpWritesNothing) {
    // The bucket exists although reporting isn't set up, so an empty listing proves that nothing
    // was written.
    make_bucket("reports");
    rt::block_on(runs::publish_central_report(app, *service, finished_record()));
    EXPECT_TRUE(keys().empty());
    EXPECT_FALSE(reporting().last_published_at);
}

TEST_F(ReportTest, FinishedRunWritesStatusAndRunObject) {
    auto profile = add_profile("p1");
    make_bucket("reports");
    set_reporting(profile.id, "team/");
    auto record = finished_record();
    runs::spawn_run_report(app, record);
    runs->wait_idle();

    auto machine_id = reporting().machine_id;
    ASSERT_FALSE(machine_id.empty());
    auto place = *reporting().place;
    auto found = keys();
    std::sort(found.begin(), found.end());
    std::vector<std::string> expected = {machine_status_key(place, machine_id),
                                         report_object_key(place, machine_id, record)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected);
    EXPECT_EQ(machine_status_key(place, machine_id), "team/machines/" + machine_id + "/status.json");
    EXPECT_TRUE(reporting().last_published_at);
    EXPECT_FALSE(reporting().last_error);
    // "sync-changed" follows the report.
    bool changed = false;
    for (const auto& [event, payload] : shell->snapshot()) changed = changed || event == "sync-changed";
    EXPECT_TRUE(changed);

    // A scheduled publication writes the status file only, under the same machine id.
    boto("delete_object", {{"Bucket", "reports"}, {"Key", machine_status_key(place, machine_id)}});
    // Without a run record only the status object is written. It was deleted just before, so the
    // bucket goes from one object back to two; a further run object would make three.
    rt::block_on(runs::publish_central_report(app, *service, std::nullopt));
    EXPECT_EQ(reporting().machine_id, machine_id);
    EXPECT_EQ(keys().size(), 2u);
}

TEST_F(ReportTest, StoppedServerIsRecordedAsLastError) {
    auto port = free_loopback_port();
    auto profile = add_profile("down", "http://127.0.0.1:" + std::to_string(port));
    set_reporting(profile.id, "");
    EXPECT_THROW(rt::block_on(runs::publish_central_report(app, *service, finished_record())), AppError);
    auto error = reporting().last_error;
    ASSERT_TRUE(error);
    auto key = report_object_key(*reporting().place, reporting().machine_id, finished_record());
    // Only the start of the message is compared, since the rest is the connection error's own
    // text. The key is the run object's, not the status file's.
    EXPECT_EQ(error->rfind("Could not write " + key + ": ", 0), 0u) << *error;

    // A profile that is gone.
    set_reporting("deleted-profile", "");
    // The store still names a place, but its profile id matches no profile; this error replaces
    // the one recorded above.
    EXPECT_THROW(rt::block_on(runs::publish_central_report(app, *service, std::nullopt)), AppError);
    EXPECT_EQ(reporting().last_error, "The storage profile of this backup no longer exists.");
}

}  // namespace
}  // namespace av::test
