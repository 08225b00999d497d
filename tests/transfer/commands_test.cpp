// The transfer commands as the page calls them, through the command driver (avcall --events
// --wait-idle), with moto_server as storage and boto3 as the independent check; and what a
// restart does with the journal, including an upload killed in the middle of its parts.
#include "base64.hpp"
#include "boto3_calls.hpp"
#include "moto_profiles_fixture.hpp"
#include "s3_fault_proxy.hpp"
#include "transfer/records.hpp"
#include "transfer_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <fstream>
#include <map>
#include <optional>
#include <set>

namespace av::test {
namespace {
namespace fs = std::filesystem;

// Each test has its own storage directory and one empty bucket on a reset server. The runs of a
// test share storage/data, so the profile and the transfer journal pass from one run to the next,
// and a further run stands for a restart of the program.
class TransferCommandsTest : public ::testing::Test {
protected:
    TransferCommandsTest() {
        // The server is shared between tests, so it is reset before the bucket is made: a bucket
        // of that name from the test before could make the creation fail.
        moto.reset();
        fs::create_directories(storage / "data");
        for (const auto& r :
             boto3_calls(moto.endpoint(),
                         Json::array({Json{{"call", "create_bucket"}, {"args", {{"Bucket", "data-bucket"}}}}})))
            EXPECT_FALSE(r.contains("error")) << r.dump();
        // Answers stand in the order of the calls, so index 1 belongs to get_active_profile. Its
        // id goes into later commands as expectedProfileId, which they compare with the active
        // profile.
        auto run = run_driver(storage / "data", {{"add_profile", moto_profile_args(moto.endpoint())},
                                                 {"get_active_profile", Json::object()}});
        profile_id = run.answers.at(1)["ok"]["id"];
    }

    DriverRun call(const DriverCalls& calls) { return run_driver(storage / "data", calls); }

    // Gives the ok value of one answer. An answer without it fails the test with the driver's log
    // but does not stop it, and the caller gets a null Json; an index past the last answer throws
    // from at().
    Json ok(const DriverRun& run, std::size_t index) {
        EXPECT_TRUE(run.answers.at(index).contains("ok")) << run.answers.at(index).dump() << "\n" << run.log;
        return run.answers.at(index).value("ok", Json());
    }

    // Keeps the order in which the events came, so front() is the first status of the job and
    // back() its last. Callers that take back() directly rely on the job having had at least one
    // update.
    std::vector<Json> updates_of(const DriverRun& run, const std::string& id) {
        std::vector<Json> out;
        for (const auto& e : run.events)
            if (e["event"] == "transfer-update" && e["payload"]["job_id"] == id) out.push_back(e["payload"]);
        return out;
    }

    // Returns the whole head_object reply, from which callers take ETag, ContentType or Metadata;
    // no digest is worked out here.
    Json digest_of(const std::string& key) {
        auto answer = boto3_call(moto.endpoint(), "head_object", {{"Bucket", "data-bucket"}, {"Key", key}});
        return answer;
    }

    MotoServer& moto = MotoServer::shared();
    TempDir storage;
    std::string profile_id;
};

TEST_F(TransferCommandsTest, AnUploadAndItsDownloadRunToTheEnd) {
    // The upload below passes totalBytes as 0 while the file holds 5 * 1,048,576 + 1 = 5,242,881
    // bytes, so the size in the events can't have come from the caller.
    write_pattern_file(storage / "file.bin", 5 * MiB + 1);
    auto up = call({{"queue_upload",
                     {{"bucketName", "data-bucket"},
                      {"key", "dir/file.bin"},
                      {"localPath", (storage / "file.bin").string()},
                      {"totalBytes", 0},
                      {"expectedProfileId", profile_id}}}});
    std::string id = ok(up, 0);
    // Start-up announces the plan store ("sync-changed"); the upload's first event is its addition.
    auto first = std::find_if(up.events.begin(), up.events.end(),
                              [](const Json& e) { return e["event"].get<std::string>().starts_with("transfer-"); });
    // Fatal, because the next lines dereference the iterator.
    ASSERT_NE(first, up.events.end());
    EXPECT_EQ((*first)["event"], "transfer-added");
    EXPECT_EQ((*first)["payload"]["total_bytes"], 5 * MiB + 1);  // read from the file
    auto updates = updates_of(up, id);
    // Fatal, because updates[1] is read below. Progress can add further updates between InProgress
    // and Completed, so the count is a lower bound and the end is taken from back().
    ASSERT_GE(updates.size(), 3u);
    EXPECT_EQ(updates.front()["status"], "Pending");
    EXPECT_EQ(updates[1]["status"], "InProgress");
    EXPECT_EQ(updates.back()["status"], "Completed");
    EXPECT_EQ(updates.back()["processed_bytes"], 5 * MiB + 1);

    fs::create_directory(storage / "out");
    auto down = call({{"queue_download",
                       {{"bucketName", "data-bucket"},
                        {"key", "dir/file.bin"},
                        {"localPath", (storage / "out/file.bin").string()},
                        {"totalBytes", 5 * MiB + 1},
                        {"overwrite", false},
                        {"expectedProfileId", profile_id}}},
                      {"list_transfers", Json::object()}});
    EXPECT_EQ(updates_of(down, ok(down, 0)).back()["status"], "Completed");
    EXPECT_EQ(sha256_of_file(storage / "out/file.bin"), sha256_of_file(storage / "file.bin"));
    // A separate run, so the two jobs are read back from what the earlier runs left on disk:
    // finished transfers outlive the program that ran them.
    auto listed = call({{"list_transfers", Json::object()}});
    auto list = ok(listed, 0);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["transfer_type"], "Download");  // newest first
}

// All seven calls go into one run. The closing list_transfers must be empty, which shows that a
// refused command leaves no job behind, not even a failed one.
TEST_F(TransferCommandsTest, GuardsRefuseBeforeAnythingIsQueued) {
    auto run = call({{"queue_upload",
                      {{"bucketName", "data-bucket"},
                       {"key", "k"},
                       {"localPath", "/tmp/../etc/passwd"},
                       {"totalBytes", 0},
                       {"expectedProfileId", profile_id}}},
                     {"queue_upload",
                      {{"bucketName", "data-bucket"},
                       {"key", "k"},
                       {"localPath", "/tmp/x"},
                       {"totalBytes", 0},
                       {"expectedProfileId", "other"}}},
                     {"queue_download",
                      {{"bucketName", "data-bucket"},
                       {"key", "k"},
                       {"localPath", "bare-name"},
                       {"totalBytes", 0},
                       {"overwrite", false},
                       {"expectedProfileId", profile_id}}},
                     {"set_transfer_bandwidth", {{"bytesPerSecond", 65535}}},
                     {"retry_transfer", {{"jobId", "unknown"}}},
                     {"cancel_transfer", {{"jobId", "unknown"}}},
                     {"list_transfers", Json::object()}});
    EXPECT_EQ(run.answers[0]["err"], "IO error: Invalid path: contains parent directory reference");
    EXPECT_EQ(run.answers[1]["err"],
              "Configuration error: The active profile changed. Copy or select the items again.");
    // The path bare-name has no directory part, so it doesn't say where the download should go.
    EXPECT_EQ(run.answers[2]["err"], "IO error: Choose a download directory");
    // The lowest limit other than 0 is 64 KiB/s, which is 64 * 1024 = 65,536 bytes per second;
    // 65,535 is the value just below it.
    EXPECT_EQ(run.answers[3]["err"],
              "Configuration error: Bandwidth must be unlimited (0), or 64 to 1,048,576 KiB/s per transfer.");
    // An unknown job id is no error for either command: the retry answers ok with null, the
    // cancellation ok with false.
    EXPECT_EQ(run.answers[4]["ok"], Json());
    EXPECT_EQ(run.answers[5]["ok"], false);
    EXPECT_EQ(run.answers[6]["ok"], Json::array());
}

TEST_F(TransferCommandsTest, FolderUploadAndFolderDownloadWithFolderMarkers) {
    // Each file holds its own relative name, so after the download the content tells which object
    // ended up at which path.
    for (const char* name : {"photos/2024/a.jpg", "photos/2024/b.jpg", "photos/c.txt"}) {
        fs::create_directories((storage / name).parent_path());
        std::ofstream(storage / name) << name;
    }
    auto up = call({{"set_transfer_concurrency", {{"maxConcurrency", 5}}},
                    {"queue_folder_upload",
                     {{"bucketName", "data-bucket"},
                      {"prefix", "up/"},
                      {"localPath", (storage / "photos").string()},
                      {"expectedProfileId", profile_id}}}});
    // The command answers with the number of files it queued, here the three below photos,
    // subfolders included.
    EXPECT_EQ(ok(up, 1), 3);
    // A set, so the three added events fold into one entry; comparing the whole set also shows
    // that no file was put into another group. The group is named after the destination prefix,
    // without the folder's own name.
    std::set<std::string> groups;
    for (const auto& e : up.events)
        if (e["event"] == "transfer-added") groups.insert(e["payload"]["group_name"].get<std::string>());
    EXPECT_EQ(groups, std::set<std::string>{"s3://data-bucket/up/"});
    // Markers the program makes for folders: empty objects whose keys end in "/".
    boto3_calls(moto.endpoint(),
                Json::array({Json{{"call", "put_object"},
                                  {"args", {{"Bucket", "data-bucket"}, {"Key", "up/photos/"}, {"Body", ""}}}},
                             Json{{"call", "put_object"},
                                  {"args", {{"Bucket", "data-bucket"}, {"Key", "up/photos/empty/"}, {"Body", ""}}}}}));

    // The folder the user chose exists; the objects go into a new folder inside it.
    fs::create_directories(storage / "got");
    auto down = call({{"queue_folder_download",
                       {{"bucketName", "data-bucket"},
                        {"prefix", "up/photos/"},
                        {"localPath", (storage / "got/photos").string()},
                        {"expectedProfileId", profile_id}}}});
    // Five objects lie below the prefix, but the two empty markers are not counted as files, which
    // leaves three.
    EXPECT_EQ(ok(down, 0), 3);
    EXPECT_EQ(read_file(storage / "got/photos/2024/a.jpg"), "photos/2024/a.jpg");
    EXPECT_EQ(read_file(storage / "got/photos/c.txt"), "photos/c.txt");

    // Odd keys that are legal Linux names download; a key ending in "/" that holds bytes is no
    // marker and no file: it alone is skipped, and named by a failed job of the group.
    for (const char* key : {"up/photos/odd/", "up/photos/x//y.txt", "up/photos/C:evil", "up/photos/back\\slash"})
        boto3_call(moto.endpoint(), "put_object", {{"Bucket", "data-bucket"}, {"Key", key}, {"Body", key}});
    auto again = call({{"queue_folder_download",
                        {{"bucketName", "data-bucket"},
                         {"prefix", "up/photos/"},
                         {"localPath", (storage / "again").string()},
                         {"expectedProfileId", profile_id}}}});
    // The three files from before plus x//y.txt, C:evil and back\slash make six. The key odd/ is
    // not in this number, although it gets a job of its own, as the check of by_key shows.
    EXPECT_EQ(ok(again, 0), 6);
    // The doubled slash of the key becomes a single one on disk, so x//y.txt lands in the folder
    // x.
    EXPECT_EQ(read_file(storage / "again/x/y.txt"), "up/photos/x//y.txt");
    EXPECT_EQ(read_file(storage / "again/C:evil"), "up/photos/C:evil");
    EXPECT_EQ(read_file(storage / "again/back\\slash"), "up/photos/back\\slash");
    // Both folder downloads carry the same group name, so three of the keys occur in two jobs. The
    // map folds them by key; the two statuses looked up below belong to keys that were stored
    // after the first download.
    std::map<std::string, Json> by_key;
    auto listed = call({{"list_transfers", Json::object()}});
    for (const auto& job : ok(listed, 0))
        if (job["group_name"] == "s3://data-bucket/up/photos/") by_key[job["key"]] = job["status"];
    // Six queued files and the skipped odd/ make seven keys.
    EXPECT_EQ(by_key.size(), 7u);
    EXPECT_EQ(by_key["up/photos/odd/"], Json({{"Failed", "Skipped: this key cannot be a file name in the folder."}}));
    EXPECT_EQ(by_key["up/photos/C:evil"], "Completed");
}

// An upload onto a taken name is refused unless the user allowed the replacement: then it replaces
// the object it finds, keeping its settings, and a new name is created as usual. A refused upload
// retried with the replacement allowed goes through; a folder upload carries the choice to each file.
TEST_F(TransferCommandsTest, AnUploadReplacesATakenNameOnlyWhenAllowed) {
    for (const auto& r : boto3_calls(
             moto.endpoint(),
             Json::array({Json{{"call", "put_object"},
                               {"args",
                                {{"Bucket", "data-bucket"},
                                 {"Key", "kept.txt"},
                                 {"Body", "old"},
                                 {"ContentType", "text/x-kept"},
                                 {"Metadata", {{"owner", "accounts"}}}}}},
                          Json{{"call", "put_object"},
                               {"args", {{"Bucket", "data-bucket"}, {"Key", "refused.txt"}, {"Body", "old"}}}},
                          Json{{"call", "put_object"},
                               {"args", {{"Bucket", "data-bucket"}, {"Key", "docs/a.txt"}, {"Body", "old"}}}}})))
        ASSERT_FALSE(r.contains("error")) << r.dump();
    std::ofstream(storage / "new.txt") << "new";
    fs::create_directories(storage / "docs");
    std::ofstream(storage / "docs/a.txt") << "new a";
    std::ofstream(storage / "docs/b.txt") << "new b";
    // With nullopt the overwrite argument is left out altogether instead of being sent as false,
    // so refused.txt tests what the command does by default.
    auto upload = [&](const std::string& key, std::optional<bool> overwrite) {
        Json args = {{"bucketName", "data-bucket"},
                     {"key", key},
                     {"localPath", (storage / "new.txt").string()},
                     {"totalBytes", 0},
                     {"expectedProfileId", profile_id}};
        if (overwrite) args["overwrite"] = *overwrite;
        return std::pair<std::string, Json>{"queue_upload", args};
    };
    // The empty prefix puts the folder at the top of the bucket, so the local docs/a.txt meets the
    // existing key docs/a.txt, while docs/b.txt is new.
    auto first = call({upload("refused.txt", std::nullopt),
                       upload("kept.txt", true),
                       upload("fresh.txt", true),
                       {"queue_folder_upload",
                        {{"bucketName", "data-bucket"},
                         {"prefix", ""},
                         {"localPath", (storage / "docs").string()},
                         {"overwrite", true},
                         {"expectedProfileId", profile_id}}}});
    // Kept for the retry in a later run. Queueing itself succeeds and gives an id; the refusal
    // comes as the final status of the job.
    const std::string refused = ok(first, 0);
    // A failed status is an object with the message under Failed, whereas the other statuses
    // compared here are plain strings.
    EXPECT_EQ(
        updates_of(first, refused).back()["status"],
        Json({{"Failed",
               "S3 error: Single-part upload failed for s3://data-bucket/refused.txt: An object named refused.txt "
               "is already in this folder; nothing was overwritten."}}));
    EXPECT_EQ(updates_of(first, ok(first, 1)).back()["status"], "Completed");
    EXPECT_EQ(updates_of(first, ok(first, 2)).back()["status"], "Completed");
    EXPECT_EQ(ok(first, 3), 2);

    // The body comes back as base64 text. A reply without one turns into an empty string, which
    // matches none of the contents expected below.
    auto body = [&](const std::string& key) {
        auto got = boto3_call(moto.endpoint(), "get_object", {{"Bucket", "data-bucket"}, {"Key", key}});
        return unbase64(got.value("Body_b64", ""));
    };
    EXPECT_EQ(body("refused.txt"), "old");
    EXPECT_EQ(body("kept.txt"), "new");
    EXPECT_EQ(body("fresh.txt"), "new");
    EXPECT_EQ(body("docs/a.txt"), "new a");
    EXPECT_EQ(body("docs/b.txt"), "new b");
    auto kept = digest_of("kept.txt");
    // The upload said nothing of type or metadata, so both values can only have been carried over
    // from the object it replaced.
    EXPECT_EQ(kept["ContentType"], "text/x-kept") << kept;
    EXPECT_EQ(kept["Metadata"], Json({{"owner", "accounts"}})) << kept;

    // The retry names just the job: bucket, key and local path come from the stored job, which
    // this new run has read from the data directory. The answer is the id under which the retried
    // transfer reports its updates.
    auto retried = call({{"retry_transfer", {{"jobId", refused}, {"overwrite", true}}}});
    const std::string again = ok(retried, 0);
    EXPECT_EQ(updates_of(retried, again).back()["status"], "Completed");
    EXPECT_EQ(body("refused.txt"), "new");
}

// A file the user let replace the version the question showed replaces that version only: a newer
// one saved since by another writer stays, and the name can be asked about again.
TEST_F(TransferCommandsTest, AReplaceTakesOnlyTheVersionItWasAskedAbout) {
    // Writes the object from outside the program and returns its ETag, which stands for the
    // version. Each put sets the content type too, so finding text/x-kept after an upload shows
    // that the replacement preserved it.
    auto put = [&](const std::string& body) {
        auto r = boto3_call(
            moto.endpoint(), "put_object",
            {{"Bucket", "data-bucket"}, {"Key", "asked.txt"}, {"Body", body}, {"ContentType", "text/x-kept"}});
        return r["ETag"].get<std::string>();
    };
    const std::string asked = put("old");
    std::ofstream(storage / "new.txt") << "new";
    // Passes replaceEtag and no overwrite flag: the ETag alone is the permission to replace, and
    // it holds for that version.
    auto upload = [&](const std::string& etag) {
        return std::pair<std::string, Json>{"queue_upload",
                                            {{"bucketName", "data-bucket"},
                                             {"key", "asked.txt"},
                                             {"localPath", (storage / "new.txt").string()},
                                             {"totalBytes", 0},
                                             {"replaceEtag", etag},
                                             {"expectedProfileId", profile_id}}};
    };
    auto body = [&] {
        auto got = boto3_call(moto.endpoint(), "get_object", {{"Bucket", "data-bucket"}, {"Key", "asked.txt"}});
        return unbase64(got.value("Body_b64", ""));
    };

    auto first = call({upload(asked)});
    EXPECT_EQ(updates_of(first, ok(first, 0)).back()["status"], "Completed");
    EXPECT_EQ(body(), "new");
    EXPECT_EQ(digest_of("asked.txt")["ContentType"], "text/x-kept");

    // Read after the program's own upload, so it belongs to the body "new". The put that follows
    // gives the object another ETag, and the upload below then arrives with an outdated one.
    const std::string seen = digest_of("asked.txt")["ETag"];
    put("the other writer's");
    auto second = call({upload(seen)});
    const std::string refused = ok(second, 0);
    EXPECT_EQ(updates_of(second, refused).back()["status"],
              Json({{"Failed",
                     "S3 error: Single-part upload failed for s3://data-bucket/asked.txt: The object asked.txt changed "
                     "since it was read; nothing was overwritten."}}));
    // The status alone would not prove that the refusal came before the write, so the stored body
    // is read as well.
    EXPECT_EQ(body(), "the other writer's");

    // Asked again about the version there now, the retry replaces it.
    auto again = call({{"retry_transfer", {{"jobId", refused}, {"replaceEtag", digest_of("asked.txt")["ETag"]}}}});
    EXPECT_EQ(updates_of(again, ok(again, 0)).back()["status"], "Completed");
    EXPECT_EQ(body(), "new");
}

// The question before a folder replaces reads, in one look-up, the version of every object below
// the folder's destination (a file's look-up reads its own key); a folder upload given those
// versions lets each file replace only the version seen: one changed since stays, one that appeared
// since under a key that was free stays, and a file under a free key is created.
TEST_F(TransferCommandsTest, AFolderReplacesOnlyTheVersionsTheQuestionRead) {
    auto put = [&](const std::string& key, const std::string& body) {
        auto r = boto3_call(moto.endpoint(), "put_object", {{"Bucket", "data-bucket"}, {"Key", key}, {"Body", body}});
        return r["ETag"].get<std::string>();
    };
    auto body = [&](const std::string& key) {
        auto got = boto3_call(moto.endpoint(), "get_object", {{"Bucket", "data-bucket"}, {"Key", key}});
        return unbase64(got.value("Body_b64", ""));
    };
    put("up/docs/kept.txt", "old");
    put("up/docs/changed.txt", "old");
    put("up/docs/deep/kept.txt", "old");
    put("up/docs.txt", "old");
    put("up/docsx/other.txt", "old");
    fs::create_directories(storage / "docs/deep");
    // The local folder has two files without an object at the time of the question: appeared.txt,
    // whose key another writer takes before the upload, and fresh.txt, whose key stays free.
    for (const char* name : {"kept.txt", "changed.txt", "appeared.txt", "fresh.txt", "deep/kept.txt"})
        std::ofstream(storage / "docs" / name) << "new";
    auto look_up = [&](const std::string& key, bool folder) {
        return std::pair<std::string, Json>{
            "read_taken_versions",
            {{"bucketName", "data-bucket"}, {"key", key}, {"folder", folder}, {"expectedProfileId", profile_id}}};
    };
    // A folder is given without its closing slash and marked by the folder flag. The four look-ups
    // cover a folder and a file that exist, then a file and a folder that don't.
    auto asked = call({look_up("up/docs", true), look_up("up/docs.txt", false), look_up("up/none.txt", false),
                       look_up("up/none", true)});
    // An object that maps each key to its ETag. It goes unchanged into replaceEtags below, so the
    // keys must be full bucket keys and not paths relative to the folder.
    const Json versions = ok(asked, 0);
    std::set<std::string> keys;
    for (const auto& [key, etag] : versions.items()) keys.insert(key);
    EXPECT_EQ(keys, (std::set<std::string>{"up/docs/kept.txt", "up/docs/changed.txt", "up/docs/deep/kept.txt"}));
    EXPECT_EQ(ok(asked, 1), Json({{"up/docs.txt", digest_of("up/docs.txt")["ETag"]}}));
    // A free name answers with an empty object, not with an error or null; a look-up that fails is
    // told apart from it by an err answer.
    EXPECT_EQ(ok(asked, 2), Json::object());
    EXPECT_EQ(ok(asked, 3), Json::object());

    // These two writes fall between the question and the upload. The first makes the ETag held for
    // changed.txt outdated; the second takes a key for which versions has no entry.
    put("up/docs/changed.txt", "the other writer's");
    put("up/docs/appeared.txt", "the other writer's");
    auto up = call({{"queue_folder_upload",
                     {{"bucketName", "data-bucket"},
                      {"prefix", "up/"},
                      {"localPath", (storage / "docs").string()},
                      {"replaceEtags", versions},
                      {"expectedProfileId", profile_id}}}});
    // All five files are queued, including the two that will be refused: the versions are compared
    // when each file is uploaded, so one conflict doesn't hold back the rest.
    EXPECT_EQ(ok(up, 0), 5);
    auto listed = call({{"list_transfers", Json::object()}});
    std::map<std::string, Json> status;
    for (const auto& job : ok(listed, 0)) status[job["key"]] = job["status"];
    for (const auto& [key, expected] :
         std::vector<std::pair<std::string, std::string>>{{"up/docs/kept.txt", "new"},
                                                          {"up/docs/deep/kept.txt", "new"},
                                                          {"up/docs/fresh.txt", "new"},
                                                          {"up/docs/changed.txt", "the other writer's"},
                                                          {"up/docs/appeared.txt", "the other writer's"}})
        EXPECT_EQ(body(key), expected) << key;
    // The two refusals differ. A key with an entry in versions fails because its ETag no longer
    // matches; a key without one is handled as an upload to a free name and fails because the name
    // is taken.
    EXPECT_EQ(status["up/docs/changed.txt"],
              Json({{"Failed",
                     "S3 error: Single-part upload failed for s3://data-bucket/up/docs/changed.txt: The object "
                     "changed.txt changed since it was read; nothing was overwritten."}}));
    EXPECT_EQ(status["up/docs/appeared.txt"],
              Json({{"Failed",
                     "S3 error: Single-part upload failed for s3://data-bucket/up/docs/appeared.txt: An object named "
                     "appeared.txt is already in this folder; nothing was overwritten."}}));
}

// A name whose look-up fails is not taken for free: the question hears the failure.
TEST_F(TransferCommandsTest, ALookUpThatFailsIsReported) {
    // The proxy stands in front of moto_server and answers the chosen requests itself. A file's
    // look-up is a HEAD and a folder's is a GET with list-type in the query, so it takes one rule
    // for each to make both fail with 403.
    S3FaultProxy proxy(moto.port());
    proxy.add_rule({.method = "HEAD", .times = -1, .fault = S3FaultProxy::reply(403, "")});
    proxy.add_rule({.method = "GET", .query_has = "list-type", .times = -1, .fault = S3FaultProxy::reply(403, "")});
    auto run = call({{"add_profile", moto_profile_args(proxy.endpoint(), "proxy", false)}});
    std::string proxied = ok(run, 0)["id"];
    auto look_up = [&](bool folder) {
        return std::pair<std::string, Json>{
            "read_taken_versions",
            {{"bucketName", "data-bucket"}, {"key", "up/docs"}, {"folder", folder}, {"expectedProfileId", proxied}}};
    };
    // The new profile's id is known only after the run that added it, so the switch needs a second
    // run. It comes first there, since the look-ups expect that profile to be the active one.
    auto asked = call({{"set_active_profile", {{"id", proxied}}}, look_up(false), look_up(true)});
    // An empty object here would read as a free name, and the user would not be asked before a
    // replacement.
    EXPECT_EQ(asked.answers.at(1), Json({{"err", "S3 error: Retry head failed: service error"}}));
    EXPECT_EQ(asked.answers.at(2), Json({{"err", "S3 error: Retry folder listing failed: S3 error: service error"}}));
}

// A folder past the listing's own limits is refused at once: another region would not list less.
TEST_F(TransferCommandsTest, AFolderPastTheListingLimitsIsListedOnce) {
    S3FaultProxy proxy(moto.port());
    // Every page holds one key and claims that more follow, with tokens t0, t1 and so on. There
    // are 101 pages, one more than the limit, so a request too many would get a normal answer and
    // show up in the count below.
    for (int page = 0; page < 101; ++page) {
        auto body = "<ListBucketResult><Contents><Key>big/" + std::to_string(page) +
                    "</Key><Size>1</Size></Contents><IsTruncated>true</IsTruncated><NextContinuationToken>t" +
                    std::to_string(page) + "</NextContinuationToken></ListBucketResult>";
        proxy.add_rule(
            {.method = "GET", .query_has = "list-type", .times = 1, .fault = S3FaultProxy::reply(200, body)});
    }
    auto run = call({{"add_profile", moto_profile_args(proxy.endpoint(), "proxy", false)}});
    std::string proxied = ok(run, 0)["id"];
    auto listed = call({{"set_active_profile", {{"id", proxied}}},
                        {"queue_folder_download",
                         {{"bucketName", "data-bucket"},
                          {"prefix", "big/"},
                          {"localPath", (storage / "big").string()},
                          {"expectedProfileId", proxied}}}});
    EXPECT_EQ(listed.answers[1]["err"],
              "Configuration error: Folder exceeds 100 listing pages. Select a smaller prefix.");
    // Exactly 100 means that the listing stopped at the limit without asking for page 101, and
    // also that it was not started over.
    EXPECT_EQ(proxy.count("GET", "list-type"), 100);
    // A request for the bucket's location would be the sign that the refusal had been taken for a
    // wrong region.
    EXPECT_EQ(proxy.count("GET", "location"), 0);
}

TEST_F(TransferCommandsTest, AtMostFiveRunAndTheyStartInQueueOrder) {
    fs::create_directories(storage / "many");
    // Twelve files against a limit of five, so at least seven have to wait for a place and the
    // order of starting can be observed.
    for (int i = 0; i < 12; ++i) write_pattern_file(storage / "many" / ("f" + std::to_string(i)), 3 * MiB, i);
    auto run = call({{"set_transfer_concurrency", {{"maxConcurrency", 5}}},
                     {"queue_folder_upload",
                      {{"bucketName", "data-bucket"},
                       {"prefix", ""},
                       {"localPath", (storage / "many").string()},
                       {"expectedProfileId", profile_id}}}});
    EXPECT_EQ(ok(run, 1), 12);
    // The events are replayed in the order they came: added and started collect job ids, while
    // running holds the jobs between their first InProgress and their Completed.
    std::vector<std::string> added, started;
    std::set<std::string> running;
    std::size_t most = 0;
    for (const auto& e : run.events) {
        const auto& p = e["payload"];
        if (e["event"] == "transfer-added") {
            added.push_back(p["id"]);
            continue;
        }
        if (e["event"] != "transfer-update") continue;  // start-up announces the plan store too
        std::string id = p["job_id"];
        // InProgress can be reported more than once for a job, so it counts as a start only while
        // the id is not in running. Without that check, progress updates would enter started again
        // and spoil the comparison with added.
        if (p["status"] == "InProgress" && !running.count(id)) {
            running.insert(id);
            started.push_back(id);
        } else if (p["status"] == "Completed") {
            running.erase(id);
        }
        // Measured after every update, so most ends as the highest number of jobs that ran side by
        // side.
        most = std::max(most, running.size());
    }
    EXPECT_EQ(started, added);
    // An upper bound and not an exact count, because quick uploads may finish before five of them
    // overlap.
    EXPECT_LE(most, 5u);
    // Only Completed takes an id out, so a job that started and then failed would still be here.
    EXPECT_TRUE(running.empty());
}

TEST_F(TransferCommandsTest, ARestartFailsInterruptedJobsAndSetsADamagedJournalAside) {
    auto download = new_transfer_job(TransferType::Download, profile_id, "data-bucket", std::nullopt, "k", "/tmp/k", 1);
    // The journal is written by hand in place of a killed program. The download is marked as
    // running and the upload keeps the status it was created with, so the restart is tested on two
    // different states.
    download.status = TransferStatus::in_progress();
    auto upload = new_transfer_job(TransferType::Upload, profile_id, "data-bucket", std::nullopt, "k", "/tmp/k", 1);
    std::ofstream(storage / "data/transfers.json") << transfer_jobs_to_text({download, upload});
    auto run = call({{"list_transfers", Json::object()}});
    std::map<std::string, Json> by_id;
    for (const auto& j : ok(run, 0)) by_id[j["id"]] = j;
    EXPECT_EQ(by_id[download.id]["status"]["Failed"],
              "Interrupted when the app closed. Queue the download again to choose its destination.");
    EXPECT_EQ(by_id[upload.id]["status"]["Failed"],
              "Interrupted when the app closed. Check the destination before retrying; existing objects will not be "
              "replaced.");
    // A job failed by the restart also gets its end time, like one that ended while the program
    // ran.
    EXPECT_TRUE(by_id[upload.id]["finished_at"].is_number());
    // This is one more run, so the refusal rests on what the journal says about the download and
    // not on memory from the run before.
    auto retry = call({{"retry_transfer", {{"jobId", download.id}}}});
    EXPECT_EQ(retry.answers[0]["err"],
              "Configuration error: Queue this download again to choose its destination after restarting.");

    // Replaces the good journal with text that breaks off inside its first object, so parsing
    // fails.
    std::ofstream(storage / "data/transfers.json") << "[{broken";
    auto damaged = call({{"list_transfers", Json::object()}});
    EXPECT_EQ(ok(damaged, 0), Json::array());
    // The name of the preserved file goes on after "invalid-" with a part the test can't know, so
    // the log is searched for the beginning of the path.
    EXPECT_NE(damaged.log.find("Invalid transfer journal preserved at " + (storage / "data").string() +
                               "/transfers.invalid-"),
              std::string::npos)
        << damaged.log;
    // The damaged text has been moved away and a fresh, empty journal is in its place, so the next
    // start reads a valid file.
    EXPECT_EQ(read_file(storage / "data/transfers.json"), "[]");
}

TEST_F(TransferCommandsTest, ADownloadKilledMidwayLeavesNoPartialFileAfterTheRestart) {
    write_pattern_file(storage / "file.bin", 4 * MiB);
    auto up = call({{"queue_upload",
                     {{"bucketName", "data-bucket"},
                      {"key", "file.bin"},
                      {"localPath", (storage / "file.bin").string()},
                      {"totalBytes", 0},
                      {"expectedProfileId", profile_id}}}});
    ok(up, 0);
    fs::create_directories(storage / "out");
    // Another program's file of the same form is none of ours.
    const auto stranger = storage / "out/.ambrel-data-00000000-0000-4000-8000-000000000000";
    std::ofstream(stranger) << "not ours";
    // Looks for a temporary download file that already has bytes. An empty one doesn't count,
    // since it would not show that the transfer was under way, and the stranger is left out by its
    // path because its name has the same beginning.
    auto partial = [&]() -> std::optional<fs::path> {
        for (const auto& e : fs::directory_iterator(storage / "out"))
            if (e.path() != stranger && e.path().filename().string().starts_with(".ambrel-data-") && e.file_size() > 0)
                return e.path();
        return std::nullopt;
    };
    {
        // At 65,536 bytes per second the 4 MiB take 4,194,304 / 65,536 = 64 seconds, which leaves
        // ample time to kill the program between the first bytes and the end.
        BackgroundDriver driver(storage / "data", {{"set_transfer_bandwidth", {{"bytesPerSecond", 65536}}},
                                                   {"queue_download",
                                                    {{"bucketName", "data-bucket"},
                                                     {"key", "file.bin"},
                                                     {"localPath", (storage / "out/file.bin").string()},
                                                     {"totalBytes", 4 * MiB},
                                                     {"overwrite", false},
                                                     {"expectedProfileId", profile_id}}}});
        ASSERT_TRUE(wait_for([&] { return partial().has_value(); }, std::chrono::minutes(1)));
        driver.kill();
    }
    // Proves that the kill left a partial file behind. Without this, its absence after the restart
    // would say nothing about the cleaning up.
    ASSERT_TRUE(partial());

    // Listing the transfers is just a reason to start the program; the partial file is removed
    // without any command that asks for it.
    auto restarted = call({{"list_transfers", Json::object()}});
    EXPECT_FALSE(partial()) << restarted.log;
    EXPECT_TRUE(fs::exists(stranger));
    EXPECT_FALSE(fs::exists(storage / "out/file.bin"));
    auto listed = ok(restarted, 0);
    // Fatal, because listed[0] is read next. The list has the newest job first, so that is the
    // download and not the upload that prepared the object.
    ASSERT_GE(listed.size(), 1u);
    EXPECT_EQ(listed[0]["status"]["Failed"],
              "Interrupted when the app closed. Queue the download again to choose its destination.");
}

TEST_F(TransferCommandsTest, AnUploadKilledAfterTwoPartsContinuesWithTheMissingOnes) {
    // With parts of 128 MiB this makes three: 128 + 128 + 44 = 300.
    const std::uint64_t size = 300 * MiB;
    write_pattern_file(storage / "big.bin", size);
    const auto journal = storage / "data/transfers.json";
    // Polls the journal while the other program is still writing it. A file that is missing or
    // can't be parsed at that moment throws, which counts as zero parts, so the wait simply tries
    // again.
    auto completed_parts = [&]() -> std::size_t {
        try {
            for (const auto& job : transfer_jobs_from_text(read_file(journal)))
                if (job.multipart) return job.multipart->completed.size();
        } catch (const std::exception&) {}
        return 0;
    };
    {
        // Paced, so that the third part is still on its way when the program dies.
        BackgroundDriver driver(storage / "data", {{"set_transfer_bandwidth", {{"bytesPerSecond", 40 * MiB}}},
                                                   {"queue_upload",
                                                    {{"bucketName", "data-bucket"},
                                                     {"key", "big.bin"},
                                                     {"localPath", (storage / "big.bin").string()},
                                                     {"totalBytes", size},
                                                     {"expectedProfileId", profile_id}}}});
        // At 40 MiB per second the whole file takes 300 / 40 = 7.5 seconds and the last 44 MiB
        // about 1.1 seconds; the kill has to fall within that last stretch.
        ASSERT_TRUE(wait_for([&] { return completed_parts() >= 2; }, std::chrono::minutes(2)));
        driver.kill();
    }
    // Read again after the kill. A finished upload no longer has its multipart record, as the end
    // of this test checks, so completed_parts would give 0 and the test would stop here instead of
    // passing without a resumed upload.
    ASSERT_EQ(completed_parts(), 2u) << "the upload ended before the program was killed";

    // No command is sent: starting on the same data directory is enough to continue the upload,
    // and the driver waits until the transfers are idle.
    auto resumed = call({});
    EXPECT_NE(resumed.log.find("Continuing 1 interrupted multipart upload(s)"), std::string::npos) << resumed.log;
    // The server's list of parts decides: the third may have reached it just before the kill,
    // after the journal last recorded two.
    const std::string continuing = "Continuing multipart upload of s3://data-bucket/big.bin: ";
    EXPECT_TRUE(resumed.log.find(continuing + "2 of 3 parts already uploaded") != std::string::npos ||
                resumed.log.find(continuing + "3 of 3 parts already uploaded") != std::string::npos)
        << resumed.log;
    auto stored = boto3_call(moto.endpoint(), "head_object", {{"Bucket", "data-bucket"}, {"Key", "big.bin"}});
    EXPECT_EQ(stored["ContentLength"], size);
    // The ETag of a multipart object depends on where the parts were cut, so the file's own is
    // worked out with the same 128 MiB. Matching ETags show that the resumed upload kept the
    // original part size, and the sha256 shows that the bytes are right.
    auto d = object_digest(moto.endpoint(), "data-bucket", "big.bin", storage / "big.bin", 128 * MiB);
    EXPECT_EQ(d["sha256"], sha256_of_file(storage / "big.bin"));
    EXPECT_EQ(d["etag"], d["file_etag"]);
    auto jobs = transfer_jobs_from_text(read_file(journal));
    // The upload went on as the same single job; the restart did not add a second one beside it.
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].status, TransferStatus::completed());
    // The multipart record is dropped on completion, so the next start finds nothing to continue.
    EXPECT_FALSE(jobs[0].multipart);
}

}  // namespace
}  // namespace av::test
