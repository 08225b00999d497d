// Reporting settings, machine reports and bucket protection against a real S3 server (moto_server).
#include "backup_fixture.hpp"
#include "boto3_calls.hpp"
#include "moto_server.hpp"

#include "backup/plans/machine_reports.hpp"

namespace av::test {
namespace {

// Checks how the reporting settings lead to a status object in a bucket, how the reports of
// several machines are read back as a list, and what is answered about a bucket's versioning and
// object lock. SetUp resets the server, creates the reports bucket and adds a storage profile for
// it, so a test begins without reports. Reports of other machines are written straight to the
// server with boto3 calls and then read through reports_list_machines.
class ReportCommandsTest : public BackupCommandsTest {
protected:
    void SetUp() override {
        BackupCommandsTest::SetUp();
        // The server is shared between tests, so what an earlier one left has to go before the
        // bucket is created again.
        moto.reset();
        boto3_call(moto.endpoint(), "create_bucket", {{"Bucket", "reports"}});
        profile_id = add_moto_profile(moto.endpoint());
    }
    // The prefix goes in as given, so a test can pass one without a closing slash and see it
    // refused.
    Json place(const std::string& prefix) {
        return {{"profile_id", profile_id}, {"bucket", "reports"}, {"prefix", prefix}};
    }
    // Uses the program's own report type, so a planted report has the real format; the fields left
    // at their defaults do not keep it off the list.
    std::string status_text(const std::string& id, const std::string& name) {
        plans::MachineReport r;
        r.machine_id = id;
        r.machine_name = name;
        return json::compact(plans::to_json(r));
    }
    // Describes one call for boto3_calls, which takes an array of them and so can plant many
    // objects at once.
    Json put(const std::string& key, const std::string& body) {
        return {{"call", "put_object"}, {"args", {{"Bucket", "reports"}, {"Key", key}, {"Body", body}}}};
    }

    MotoServer& moto = MotoServer::shared();
    std::string profile_id;
};

TEST_F(ReportCommandsTest, SettingsArePublishedUnderTheMachineFolder) {
    // The order matters: the first two calls run while no settings exist, the next two are
    // refused, and the fifth is the one that saves. Without settings a publish answers null, while
    // the listing is an error.
    auto run = calls({{"reports_publish_now", Json::object()},
                      {"reports_list_machines", Json::object()},
                      {"backup_save_reporting", {{"place", place("reports")}, {"machineName", "x"}}},
                      {"backup_save_reporting", {{"place", place("r/")}, {"machineName", std::string(301, 'a')}}},
                      {"backup_save_reporting", {{"place", place("r/")}, {"machineName", "  Office PC  "}}},
                      {"reports_publish_now", Json::object()},
                      {"backup_get_settings", Json::object()},
                      {"reports_list_machines", Json::object()}});
    ASSERT_EQ(run.answers.size(), 8u);
    EXPECT_EQ(ok_of(run.answers[0]), Json());
    EXPECT_EQ(err_of(run.answers[1]), "Choose the reports folder first.");
    // The folder "reports" lacks the closing slash that "r/" has in the later calls. The name
    // refused next has 301 characters, one above the limit.
    EXPECT_EQ(err_of(run.answers[2]), "Choose a bucket and folder for the reports.");
    EXPECT_EQ(err_of(run.answers[3]), "Computer name: use at most 300 characters on one line.");
    auto saved = ok_of(run.answers[4]);
    // The blanks around the name are trimmed before it is stored.
    EXPECT_EQ(saved["machine_name"], "Office PC");
    // The request carries no id, so the program supplies it; it names this machine's folder in the
    // bucket below.
    auto machine_id = saved["machine_id"].get<std::string>();
    EXPECT_EQ(machine_id.size(), 36u);
    auto published = ok_of(run.answers[5]);
    ASSERT_TRUE(published.is_number()) << published;
    auto settings = ok_of(run.answers[6]);
    // The time answered by the publish must be the very one kept in the settings.
    EXPECT_EQ(settings["reporting"]["last_published_at"], published);
    EXPECT_FALSE(settings["host_name"].get<std::string>().empty());
    auto machines = ok_of(run.answers[7]);
    ASSERT_EQ(machines.size(), 1u);
    EXPECT_EQ(machines[0]["machine_name"], "Office PC");

    // Reads the object from the server itself. The key is the chosen prefix "r/", then machines/,
    // the machine id and status.json.
    auto object = boto3_call(moto.endpoint(), "get_object",
                             {{"Bucket", "reports"}, {"Key", "r/machines/" + machine_id + "/status.json"}});
    ASSERT_TRUE(object.contains("Body_b64")) << object;
    EXPECT_EQ(object["ContentType"], "application/json");
}

TEST_F(ReportCommandsTest, ForeignAndOversizedReportsAreSkippedAndNamesSortedWithoutCase) {
    // With an empty prefix the reports lie at the top of the bucket, so the keys below begin with
    // machines/. An empty computer name is accepted too.
    ok("backup_save_reporting", {{"place", place("")}, {"machineName", ""}});
    auto foreign = plans::to_json(plans::MachineReport{});
    // The rest of the report stays valid, so the format alone decides that it is skipped.
    foreign["format"] = "other";
    std::string big = status_text("big", "big");
    // The blanks go in before the closing brace, so the text stays valid JSON and just its length
    // is wrong. A text of 200 bytes would get the limit plus 1 minus 200 blanks and end exactly
    // one byte over the limit.
    big.insert(big.size() - 1, std::string(plans::kMaxMachineStatusBytes + 1 - big.size(), ' '));
    boto3_calls(moto.endpoint(), Json{put("machines/1/status.json", status_text("1", "Bravo")),
                                      put("machines/2/status.json", status_text("2", "alpha")),
                                      put("machines/3/status.json", json::compact(foreign)),
                                      put("machines/4/status.json", "{not json"), put("machines/5/status.json", big)});
    auto machines = ok("reports_list_machines");
    // Two of five remain: the foreign, the unreadable and the oversized report drop out without
    // failing the command.
    ASSERT_EQ(machines.size(), 2u) << machines.dump().substr(0, 500);
    // By byte value "Bravo" would come first, since capital letters sort before small ones.
    EXPECT_EQ(machines[0]["machine_name"], "alpha");
    EXPECT_EQ(machines[1]["machine_name"], "Bravo");
}

TEST_F(ReportCommandsTest, AtMostFiveHundredComputersAreRead) {
    ok("backup_save_reporting", {{"place", place("many/")}, {"machineName", ""}});
    Json puts = Json::array();
    for (int i = 0; i < 600; ++i) {
        // The ids run from 1000 to 1599, all four digits long, so their order as text is also
        // their order as numbers.
        auto id = std::to_string(1000 + i);
        puts.push_back(put("many/machines/" + id + "/status.json", status_text(id, "m" + id)));
    }
    boto3_calls(moto.endpoint(), puts);
    // The hundred reports beyond the limit are left out without an error.
    EXPECT_EQ(ok("reports_list_machines").size(), 500u);
}

TEST_F(ReportCommandsTest, BucketProtectionNeverFails) {
    boto3_call(moto.endpoint(), "create_bucket", {{"Bucket", "plain"}});
    boto3_call(moto.endpoint(), "create_bucket", {{"Bucket", "locked"}, {"ObjectLockEnabledForBucket", true}});
    boto3_call(moto.endpoint(), "create_bucket", {{"Bucket", "paused"}});
    // Versioning is switched on first and then suspended, which S3 reports differently from a
    // bucket where it was never set.
    boto3_call(moto.endpoint(), "put_bucket_versioning",
               {{"Bucket", "paused"}, {"VersioningConfiguration", {{"Status", "Enabled"}}}});
    boto3_call(moto.endpoint(), "put_bucket_versioning",
               {{"Bucket", "paused"}, {"VersioningConfiguration", {{"Status", "Suspended"}}}});
    auto run = calls({{"sync_bucket_protection", {{"profileId", profile_id}, {"bucket", "plain"}}},
                      {"sync_bucket_protection", {{"profileId", profile_id}, {"bucket", "locked"}}},
                      {"sync_bucket_protection", {{"profileId", profile_id}, {"bucket", "paused"}}},
                      {"sync_bucket_protection", {{"profileId", profile_id}, {"bucket", "no-such-bucket"}}},
                      {"sync_bucket_protection", {{"profileId", "nope"}, {"bucket", "plain"}}}});
    ASSERT_EQ(run.answers.size(), 5u);
    // S3 gives no status for a bucket whose versioning was never set; the command turns that into
    // "Disabled".
    EXPECT_EQ(ok_of(run.answers[0]), (Json{{"bucket", "plain"}, {"versioning", "Disabled"}, {"object_lock", false}}));
    // Versioning was not asked for when this bucket was made: S3 switches it on together with
    // object lock.
    EXPECT_EQ(ok_of(run.answers[1]), (Json{{"bucket", "locked"}, {"versioning", "Enabled"}, {"object_lock", true}}));
    EXPECT_EQ(ok_of(run.answers[2])["versioning"], "Suspended");
    // A bucket that cannot be examined still gets an ok answer, with "Unknown" in it. An unknown
    // profile is an error, because there is no server to ask.
    auto missing = ok_of(run.answers[3]);
    EXPECT_EQ(missing["versioning"], "Unknown");
    EXPECT_EQ(err_of(run.answers[4]), "Profile not found: nope");
}

}  // namespace
}  // namespace av::test
