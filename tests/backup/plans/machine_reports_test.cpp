// Machine reports: the rows and texts built from the plan store, their object keys, and reading
// other computers' status files back from a real S3 server (moto_server).
#include "moto_server.hpp"
#include "plan_fixtures.hpp"
#include "s3_test_client.hpp"

#include "backup/plans/machine_reports.hpp"

#include <gtest/gtest.h>

namespace av::plans {
namespace {

using test::local_plan;
using test::local_target;

// Builds an enabled plan as the store would hold it. The target states are rebuilt last because
// they follow from spec.targets; without that step job.targets would have no entry for the tests
// to set a run on.
SyncJob plan_of(std::string id, JobSpec spec) {
    SyncJob job;
    job.id = std::move(id);
    job.spec = std::move(spec);
    job.enabled = true;
    job.created_at = 100;
    rebuild_target_states(job);
    return job;
}

Connection connection(std::string id, std::string name, ConnectionKind kind) {
    return Connection{std::move(id), std::move(name), std::move(kind), 0, 0};
}

TEST(MachineReport, OneRowPerDestinationWithItsRunState) {
    SyncData data;
    auto spec = local_plan("Photos");
    // A second destination with its own engine makes two rows from one plan: they share the plan
    // id and differ in target_id.
    spec.targets.push_back(local_target("b", "/other"));
    spec.targets[1].engine = Engine::Encrypted;
    auto job = plan_of("p1", spec);
    RunRecord running = new_run_record("r1", "p1", "Photos", RunTrigger::Manual, 500, RunStatus::Running, "Copying");
    // The run belongs to the first destination alone, so the second row must show no status rather
    // than borrow this one.
    job.targets[0].last_run = running;
    data.jobs.push_back(job);
    data.reporting.machine_id = "M";

    auto report = build_machine_report(data, "Office PC", 900);
    EXPECT_EQ(report.format, "ambrel-data-machine-status");
    EXPECT_EQ(report.os, "linux x86_64");
    ASSERT_EQ(report.plans.size(), 2u);
    EXPECT_EQ(report.plans[0].id, report.plans[1].id);
    EXPECT_NE(report.plans[0].target_id, report.plans[1].target_id);
    EXPECT_EQ(report.plans[0].last_run_at, 500);  // still running: its start time
    EXPECT_EQ(report.plans[0].last_status, RunStatus::Running);
    EXPECT_EQ(report.plans[1].last_status, std::nullopt);
    EXPECT_EQ(report.plans[1].last_success_at, std::nullopt);
    EXPECT_FALSE(report.plans[1].blocked);
    EXPECT_EQ(report.plans[0].retention, std::nullopt);
    // Without a key to save the value stays absent. The encrypted destination reports false, since
    // no repository is stored for it yet.
    EXPECT_EQ(report.plans[0].key_saved, std::nullopt);
    EXPECT_EQ(report.plans[1].key_saved, false);
    // Each of the two destinations serves as the second copy of the other.
    EXPECT_TRUE(report.plans[0].second_copy);
    EXPECT_TRUE(report.plans[1].second_copy);

    // The repository is matched to the destination by its place, "/other", and a set key_saved_at
    // turns the answer to true.
    Repository repo;
    repo.id = "k";
    repo.place = LocalFolder{"/other"};
    repo.key_saved_at = 700;
    data.repositories.push_back(repo);
    EXPECT_EQ(build_machine_report(data, "x", 0).plans[1].key_saved, true);

    Json written = to_json(report);
    EXPECT_EQ(machine_report_from_json(written), report);
    std::vector<std::string> keys;
    // Walks the written order, since readers get the members in this sequence. This row has no
    // retention and no key state, yet both are among the 21 members and key_saved closes the row.
    for (const auto& [k, v] : written["plans"][0].items()) keys.push_back(k);
    EXPECT_EQ(keys.size(), 21u);
    EXPECT_EQ(keys.front(), "id");
    EXPECT_EQ(keys.back(), "key_saved");
}

// Rows of other computers: the texts may be missing and read as empty, the optional fields as
// absent; every other field must be there.
TEST(MachineReport, RowsReadBackWithTheirRules) {
    PlanReport row;
    row.id = "p";
    row.name = "Photos";
    row.source = "/home/a/Photos";
    MachineReport report;
    report.machine_id = "M";
    report.plans = {row};
    Json written = to_json(report);
    // These 11 members and the 10 required ones below make up the 21 of a full row. Erasing them
    // must give back the same report, because the row left them at their empty defaults.
    for (const char* key : {"target_id", "source_kind", "destination", "destination_kind", "bucket", "prefix",
                            "last_status", "last_run_at", "last_success_at", "retention", "key_saved"})
        written["plans"][0].erase(key);
    EXPECT_EQ(machine_report_from_json(written), report);

    for (const char* key : {"id", "name", "data_kind", "engine", "schedule", "enabled", "created_at", "source",
                            "blocked", "second_copy"}) {
        // A fresh copy for each key, so that one member at a time is missing and the reason can
        // name it.
        Json broken = written;
        broken["plans"][0].erase(key);
        try {
            machine_report_from_json(broken);
            ADD_FAILURE() << key << " was not required";
        } catch (const DecodeFailure& failure) {
            EXPECT_EQ(failure.reason, "missing field `" + std::string(key) + "`");
        }
    }
    // A row that is not an object fails the whole report instead of being dropped from it.
    Json not_a_row = written;
    not_a_row["plans"][0] = "p";
    EXPECT_THROW(machine_report_from_json(not_a_row), DecodeFailure);
}

TEST(MachineReport, ObjectKeysFollowThePrefixAsStored) {
    // 1767323045 is 2026-01-02 03:04:05 UTC, which gives both the 2026/01 folder and the time in
    // the file name. The run id follows the time, so runs of the same second keep separate keys.
    RunRecord run = new_run_record("R", std::nullopt, "x", RunTrigger::Manual, 1767323045, RunStatus::Completed, "");
    EXPECT_EQ(report_object_key(AmbrelPlace{"p", "b", "reports/"}, "M", run),
              "reports/machines/M/runs/2026/01/20260102T030405Z-R.json");
    EXPECT_EQ(machine_status_key(AmbrelPlace{"p", "b", "reports/"}, "M"), "reports/machines/M/status.json");
    EXPECT_EQ(machine_status_key(AmbrelPlace{"p", "b", ""}, "M"), "machines/M/status.json");
    // The prefix is joined as it stands: no slash is added, so a prefix meant as a folder must
    // already end in one.
    EXPECT_EQ(machine_status_key(AmbrelPlace{"p", "b", "reports"}, "M"), "reportsmachines/M/status.json");
}

TEST(MachineReport, RowTexts) {
    SyncData data;
    data.connections.push_back(connection("box", "Box", SftpKind{"h", 22, "u", std::nullopt, std::nullopt}));
    data.connections.push_back(connection("share", "Share", WebdavKind{"https://x", "other", "u"}));
    // Over SFTP a relative path is shown below "~" and an absolute one as it is; over WebDAV the
    // path starts at "/". Connection folders lose their trailing slash, while a bucket prefix
    // keeps it. A connection id that is not in the data gives the plain word "connection" in place
    // of name and kind.
    struct Case {
        Place place;
        const char* text;
    } cases[] = {
        {LocalFolder{"/backup/x"}, "/backup/x"},
        {ConnectionFolder{"box", "backups/"}, "Box (SFTP): ~/backups"},
        {ConnectionFolder{"box", "/srv/backup/"}, "Box (SFTP): /srv/backup"},
        {ConnectionFolder{"box", ""}, "Box (SFTP): ~"},
        {ConnectionFolder{"share", "a/b"}, "Share (WebDAV): /a/b"},
        {ConnectionFolder{"gone", "/x/y/"}, "connection: /x/y/"},
        {AmbrelPlace{"p", "b1", "daily/"}, "b1/daily/"},
    };
    for (const auto& c : cases) EXPECT_EQ(report_place_text(c.place, data), c.text);

    JobSpec db = local_plan("db");
    // An empty database list stands for all of them; once names are set they are listed instead.
    db.source = DatabaseSource{DatabaseEngine::Postgres, "db1", 5432};
    EXPECT_EQ(report_source_text(plan_of("d", db), data), "PostgreSQL db1:5432 (all databases)");
    std::get<DatabaseSource>(db.source).databases = {"a", "b"};
    EXPECT_EQ(report_source_text(plan_of("d", db), data), "PostgreSQL db1:5432 (a, b)");
    JobSpec vm = local_plan("vm");
    ImageSource image;
    // The platform is left at its default, which is where "Kvm" in the text comes from.
    image.machines = {"web1", "web2"};
    vm.source = image;
    EXPECT_EQ(report_source_text(plan_of("v", vm), data), "Kvm web1, web2");
}

TEST(MachineReport, SecondCopies) {
    auto one = plan_of("a", local_plan("a", "/data"));
    // A plan with one destination does not count itself as a second copy, although it is in the
    // list.
    EXPECT_FALSE(has_second_copy(one, one.spec.targets[0], {one}));
    auto same_folder = local_plan("b", "/data");
    // Same source folder with a different destination: each plan is the second copy of the other,
    // whichever one is asked about.
    same_folder.targets[0].destination = LocalFolder{"/elsewhere"};
    auto other = plan_of("b", same_folder);
    EXPECT_TRUE(has_second_copy(one, one.spec.targets[0], {one, other}));
    EXPECT_TRUE(has_second_copy(other, other.spec.targets[0], {one, other}));
    // Another source folder is other data, so this plan adds no copy.
    auto unrelated = plan_of("c", local_plan("c", "/music"));
    EXPECT_FALSE(has_second_copy(one, one.spec.targets[0], {one, unrelated}));
}

// Runs against an S3 server shared by the tests. The client is a member and thus exists before
// SetUp, which empties the server and creates the "reports" bucket that put and the tests write
// to.
class MachineStatusReadTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The reset must come before the bucket is created; otherwise objects of an earlier test
        // could be read here, or the new bucket would be wiped.
        av::test::MotoServer::shared().reset();
        av::test::run_request(s3->create_bucket("reports"));
    }
    void put(const std::string& key, std::string body) {
        s3::PutObjectRequest request;
        request.bucket = "reports";
        request.key = key;
        request.body = std::move(body);
        av::test::run_request(s3->put_object(std::move(request)));
    }
    // Gives a valid report of exactly pad_to bytes when that is longer than the text. The spaces
    // go in before the closing brace, so a padded report can be refused for its size but not for
    // its syntax.
    std::string report_text(const std::string& name, std::size_t pad_to = 0) {
        MachineReport r;
        r.machine_id = name;
        r.machine_name = name;
        std::string text = json::compact(to_json(r));
        if (pad_to > text.size()) text.insert(text.size() - 1, std::string(pad_to - text.size(), ' '));
        return text;
    }
    av::test::TestS3Client s3{av::test::MotoServer::shared().endpoint()};
};

TEST_F(MachineStatusReadTest, OversizedForeignAndBrokenReportsAreSkipped) {
    // The limit is inclusive: a report of exactly kMaxMachineStatusBytes is read, and one byte
    // more is skipped.
    put("machines/a/status.json", report_text("a", kMaxMachineStatusBytes));
    put("machines/b/status.json", report_text("b", kMaxMachineStatusBytes + 1));
    // Complete and well formed apart from the format name, so the name alone decides.
    auto foreign = to_json(MachineReport{});
    foreign["format"] = "something-else";
    put("machines/c/status.json", json::compact(foreign));
    put("machines/d/status.json", "not json");
    auto read = [&](const std::string& folder) { return rt::block_on(read_machine_status(*s3, "reports", folder)); };
    auto a = read("machines/a/");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->machine_name, "a");
    EXPECT_FALSE(read("machines/b/"));
    EXPECT_FALSE(read("machines/c/"));
    EXPECT_FALSE(read("machines/d/"));
    // An object that does not exist reads as no report, not as an error.
    EXPECT_FALSE(read("machines/missing/"));

    // One bad folder must not cost the others: of five folders, four give nothing and the report
    // of "a" still arrives.
    auto all = rt::block_on(fetch_machine_statuses(
        *s3, "reports", {"machines/a/", "machines/b/", "machines/c/", "machines/d/", "machines/missing/"}, 2));
    // Ends the test on a wrong count, since all[0] would be out of range on an empty list.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].machine_id, "a");
}

TEST_F(MachineStatusReadTest, PublishWritesTheRunAndTheStatusIndented) {
    MachineReport report;
    report.machine_id = "M";
    report.machine_name = "Office";
    RunRecord run = new_run_record("R", std::nullopt, "x", RunTrigger::Manual, 1767323045, RunStatus::Completed, "ok");
    // The run is passed by pointer and must outlive the call; block_on returns once the publishing
    // is done. Status and run go to separate keys, and both are read back below.
    rt::block_on(publish_machine_report(*s3, AmbrelPlace{"p", "reports", "r/"}, report, &run));
    auto status = av::test::get_body(*s3, "reports", "r/machines/M/status.json");
    EXPECT_EQ(status, json::pretty(to_json(report)));
    EXPECT_NE(status.find("\n  \"format\""), std::string::npos);
    EXPECT_FALSE(av::test::get_body(*s3, "reports", "r/machines/M/runs/2026/01/20260102T030405Z-R.json").empty());
}

}  // namespace
}  // namespace av::plans
