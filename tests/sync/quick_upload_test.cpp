// Quick upload against moto_server: launches batched and queued to a pinned destination or offered
// to the page, the page's commands, and destination browsing.
#include "sync_fixture.hpp"

#include "boto3_calls.hpp"

#include "app/main_window.hpp"
#include "error_text.hpp"
#include "log_capture.hpp"
#include "sync/destination_browsing.hpp"
#include "temp_dir.hpp"
#include "transfer/upload_plan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <thread>

namespace av::test {
namespace {
namespace fs = std::filesystem;

class QuickUploadTest : public SyncTest {
protected:
    QuickUploadTest() {
        add_profile("p1", "", "Work");
        make_bucket("reports");
    }

    // A second launch of the program, as the single-instance path hands it over.
    void second_launch(std::vector<std::string> args, const fs::path& cwd) {
        args.insert(args.begin(), "/usr/bin/ambrel-data");
        on_second_launch(app, args, cwd);
    }

    std::vector<std::string> sorted_keys(const std::string& bucket) {
        auto keys = keys_of(bucket);
        std::sort(keys.begin(), keys.end());
        return keys;
    }
};

TEST_F(QuickUploadTest, TwoLaunchesWithoutDestinationBecomeOneRequestThatSubmitQueuesAndPins) {
    auto a = write_file("a b.txt", "first");
    auto b = write_file("it's $x.txt", "second");
    fs::create_directories(files / "folder");
    write_file("folder/inner.txt", "inner");

    second_launch({"--upload", "a b.txt"}, files);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    second_launch({"--upload", (files / "it's $x.txt").string(), "folder", "a b.txt", "gone.txt"}, files);

    ASSERT_TRUE(eventually([&] { return !events_named("quick-upload-request").empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // nothing else follows the batch
    auto requests = events_named("quick-upload-request");
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request["request_id"].get<std::string>().size(), 36u);
    ASSERT_EQ(request["items"].size(), 3u);  // the repeat and the missing file are left out
    EXPECT_EQ(request["items"][0], (Json{{"path", a.string()}, {"is_dir", false}}));
    EXPECT_EQ(request["items"][1], (Json{{"path", b.string()}, {"is_dir", false}}));
    EXPECT_EQ(request["items"][2], (Json{{"path", (files / "folder").string()}, {"is_dir", true}}));
    EXPECT_EQ(request["files"], 2);
    EXPECT_EQ(request["folders"], 1);
    EXPECT_NE(std::find(shell->calls().begin(), shell->calls().end(), "reveal"), shell->calls().end());

    auto listed = ok("list_quick_upload_requests");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0], request);

    auto count = ok("submit_quick_upload", {{"requestId", request["request_id"]},
                                            {"profileId", "p1"},
                                            {"bucket", "reports"},
                                            {"prefix", "/in/"},
                                            {"pin", true}});
    EXPECT_EQ(count, 3);
    wait_for_transfers();
    EXPECT_EQ(sorted_keys("reports"),
              (std::vector<std::string>{"in/a b.txt", "in/folder/inner.txt", "in/it's $x.txt"}));
    auto pinned = events_named("pinned-destinations-changed");
    ASSERT_EQ(pinned.size(), 1u);
    ASSERT_EQ(pinned[0].size(), 1u);
    EXPECT_EQ(pinned[0][0]["bucket"], "reports");
    EXPECT_EQ(pinned[0][0]["prefix"], "in/");
    EXPECT_EQ(ok("list_quick_upload_requests"), Json::array());
    EXPECT_TRUE(notifications().empty());  // the page tells the user itself

    // The same destination pinned again keeps its id.
    auto pin = ok("pin_destination", {{"profileId", "p1"}, {"bucket", "reports"}, {"prefix", "in"}});
    EXPECT_EQ(pin["id"], pinned[0][0]["id"]);
}

TEST_F(QuickUploadTest, ALaunchToAPinnedDestinationQueuesAndNotifiesOnce) {
    auto pin = ok("pin_destination", {{"profileId", "p1"}, {"bucket", "reports"}, {"prefix", "quick"}});
    write_file("one.txt", "1");
    write_file("two.txt", "2");
    const std::string id = pin["id"];
    second_launch({"--upload", "--dest", id, "one.txt"}, files);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    second_launch({"--upload", "--dest=" + id, "two.txt"}, files);

    ASSERT_TRUE(eventually([&] { return !events_named("quick-upload-queued").empty(); }));
    wait_for_transfers();
    EXPECT_EQ(events_named("quick-upload-queued"),
              (std::vector<Json>{{{"count", 2}, {"profile_id", "p1"}, {"bucket", "reports"}, {"prefix", "quick/"}}}));
    EXPECT_EQ(notifications(), (std::vector<std::pair<std::string, std::string>>{{"Uploading", "2 files queued."}}));
    EXPECT_EQ(sorted_keys("reports"), (std::vector<std::string>{"quick/one.txt", "quick/two.txt"}));
    EXPECT_TRUE(events_named("quick-upload-request").empty());
    // The window is not brought forward for a queued launch.
    auto calls = shell->calls();
    EXPECT_EQ(std::find(calls.begin(), calls.end(), "reveal"), calls.end());

    // With the window focused the event still comes, the notification does not.
    shell->set_focused(true);
    second_launch({"--upload", "--dest", id, "one.txt"}, files);
    ASSERT_TRUE(eventually([&] { return events_named("quick-upload-queued").size() == 2; }));
    EXPECT_EQ(notifications().size(), 1u);
}

TEST_F(QuickUploadTest, LaunchesThatCannotGoToTheirPinAskThePage) {
    LogCapture log;
    write_file("x.txt");
    // A pin that does not exist.
    second_launch({"--upload", "--dest", "0123456789ab", "x.txt"}, files);
    ASSERT_TRUE(eventually([&] { return events_named("quick-upload-request").size() == 1; }));
    EXPECT_TRUE(log.contains("Pinned destination 0123456789ab no longer exists; asking for one"));

    // A pin whose bucket cannot take the upload: its profile was deleted.
    auto pin = ok("pin_destination", {{"profileId", "p1"}, {"bucket", "reports"}, {"prefix", ""}});
    profiles->write([](ProfileManager& m) { m.data().profiles.erase("p1"); });
    second_launch({"--upload", "--dest", pin["id"], "x.txt"}, files);
    ASSERT_TRUE(eventually([&] { return events_named("quick-upload-request").size() == 2; }));
    EXPECT_EQ(notifications(),
              (std::vector<std::pair<std::string, std::string>>{{"Upload not started", "Profile not found: p1"}}));

    // A launch without "--upload" only reveals the window; one whose files all vanished does nothing.
    second_launch({"x.txt"}, files);
    second_launch({"--upload", "vanished.txt"}, files);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(events_named("quick-upload-request").size(), 2u);
    EXPECT_TRUE(log.contains("Skipping " + (files / "vanished.txt").string() + ": it no longer exists"));

    // Requests come back oldest first, each with its own id.
    auto listed = ok("list_quick_upload_requests");
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_LE(listed[0]["created_at"], listed[1]["created_at"]);
    EXPECT_NE(listed[0]["request_id"], listed[1]["request_id"]);
}

TEST_F(QuickUploadTest, ThePageCommandsRefuseWhatTheyCannotDo) {
    auto x = write_file("x.txt");
    // Dropped files: all gone, or one path three times.
    EXPECT_EQ(call("queue_dropped_upload",
                   {{"profileId", "p1"}, {"bucket", "reports"}, {"prefix", ""}, {"paths", {(files / "gone").string()}}})
                  .value,
              "Configuration error: The dropped files are no longer there");
    EXPECT_EQ(ok("queue_dropped_upload", {{"profileId", "p1"},
                                          {"bucket", "reports"},
                                          {"prefix", ""},
                                          {"paths", {x.string(), x.string(), x.string()}}}),
              1);
    EXPECT_TRUE(events_named("quick-upload-queued").empty());

    // A request whose files vanished stays listed; a cancelled one is gone.
    auto y = write_file("y.txt");
    second_launch({"--upload", y.string()}, files);
    ASSERT_TRUE(eventually([&] { return !events_named("quick-upload-request").empty(); }));
    std::string id = events_named("quick-upload-request")[0]["request_id"];
    fs::remove(y);
    Json submit{{"requestId", id}, {"profileId", "p1"}, {"bucket", "reports"}, {"prefix", ""}, {"pin", false}};
    EXPECT_EQ(call("submit_quick_upload", submit).value, "Configuration error: There are no files to upload");
    EXPECT_EQ(ok("list_quick_upload_requests").size(), 1u);
    EXPECT_EQ(ok("cancel_quick_upload", {{"requestId", id}}), true);
    EXPECT_EQ(ok("cancel_quick_upload", {{"requestId", id}}), false);
    EXPECT_EQ(call("submit_quick_upload", submit).value,
              "Configuration error: This upload request is no longer available");

    // Pins: an unknown profile or a bad folder changes nothing; unpinning an unknown id says false.
    EXPECT_EQ(call("pin_destination", {{"profileId", "nobody"}, {"bucket", "reports"}, {"prefix", ""}}).value,
              "Profile not found: nobody");
    EXPECT_EQ(call("pin_destination", {{"profileId", "p1"}, {"bucket", "reports"}, {"prefix", "a/../b"}}).value,
              "Configuration error: \"a/../b\" is not a valid folder path");
    EXPECT_EQ(ok("list_pinned_destinations"), Json::array());
    EXPECT_EQ(ok("unpin_destination", {{"id", "0123456789ab"}}), false);
    EXPECT_TRUE(events_named("pinned-destinations-changed").empty());
    auto pin = ok("pin_destination", {{"profileId", "p1"}, {"bucket", "reports"}, {"prefix", ""}});
    EXPECT_EQ(ok("unpin_destination", {{"id", pin["id"]}}), true);
    EXPECT_EQ(events_named("pinned-destinations-changed").back(), Json::array());
}

// A drop onto a name already there fails unless the user chose to replace it, as a picked file does.
TEST_F(QuickUploadTest, ADroppedFileReplacesAnObjectOfTheSameNameOnlyWhenToldTo) {
    boto("put_object", {{"Bucket", "reports"}, {"Key", "x.txt"}, {"Body", "old"}});
    auto x = write_file("x.txt", "new");
    auto body = [&] { return boto("get_object", {{"Bucket", "reports"}, {"Key", "x.txt"}})["Body_b64"]; };
    auto drop = [&](std::optional<bool> overwrite) {
        Json args{{"profileId", "p1"}, {"bucket", "reports"}, {"prefix", ""}, {"paths", {x.string()}}};
        if (overwrite) args["overwrite"] = *overwrite;
        EXPECT_EQ(ok("queue_dropped_upload", args), 1);
        wait_for_transfers();
    };

    drop(std::nullopt);
    drop(false);
    EXPECT_EQ(body(), "b2xk") << "a drop without the choice replaced the object";
    drop(true);
    EXPECT_EQ(body(), "bmV3");
    auto jobs = transfers->snapshot_transfers();
    ASSERT_EQ(jobs.size(), 3u);
    EXPECT_EQ(std::count_if(jobs.begin(), jobs.end(),
                            [](const TransferJob& job) { return job.plain()->may_replace.has_value(); }),
              1);
}

// A drop the user let replace what the question listed goes in one call; each file replaces only
// the version the question saw under its key: one changed since stays, as does one that appeared
// since under a key that was free, and the question can be asked again.
TEST_F(QuickUploadTest, ADropReplacesOnlyTheVersionsItWasAskedAbout) {
    auto put = [&](const std::string& key, const std::string& body) {
        return boto("put_object", {{"Bucket", "reports"}, {"Key", key}, {"Body", body}})["ETag"];
    };
    auto length = [&](const std::string& key) {
        return boto("head_object", {{"Bucket", "reports"}, {"Key", key}})["ContentLength"];
    };
    Json asked = {{"y.txt", put("y.txt", "old")},
                  {"dir/kept.txt", put("dir/kept.txt", "old")},
                  {"dir/changed.txt", put("dir/changed.txt", "old")}};
    auto y = write_file("y.txt", "new");
    fs::create_directories(files / "dir");
    write_file("dir/kept.txt", "new");
    write_file("dir/changed.txt", "new");
    write_file("dir/appeared.txt", "new");
    auto drop = [&](const Json& versions) {
        EXPECT_EQ(ok("queue_dropped_upload", {{"profileId", "p1"},
                                              {"bucket", "reports"},
                                              {"prefix", ""},
                                              {"paths", {y.string(), (files / "dir").string()}},
                                              {"replaceEtags", versions}}),
                  4);
        wait_for_transfers();
    };
    put("y.txt", "the other writer's");
    put("dir/changed.txt", "the other writer's");
    put("dir/appeared.txt", "the other writer's");
    drop(asked);
    for (const auto& [key, expected] : std::vector<std::pair<std::string, int>>{
             {"y.txt", 18}, {"dir/kept.txt", 3}, {"dir/changed.txt", 18}, {"dir/appeared.txt", 18}})
        EXPECT_EQ(length(key), expected) << key;
    Json again = Json::object();
    for (const char* key : {"y.txt", "dir/kept.txt", "dir/changed.txt", "dir/appeared.txt"})
        again[key] = boto("head_object", {{"Bucket", "reports"}, {"Key", key}})["ETag"];
    drop(again);
    for (const char* key : {"y.txt", "dir/changed.txt", "dir/appeared.txt"}) EXPECT_EQ(length(key), 3) << key;
}

// What a launch or a drop queues is read from the very file that was chosen: a link (or another
// file) planted in its place after the plan is refused, never followed.
TEST(QuickUploadPlan, AChosenFileIsReadWithoutFollowingALinkPlantedLater) {
    TempDir dir;
    const auto chosen = dir / "report.txt";
    const auto secret = dir / "secret.txt";
    std::ofstream(chosen) << "report";
    std::ofstream(secret) << "secret";
    // Kept alive, so no file made later can get the chosen file's inode number again.
    fs::create_hard_link(chosen, dir / "kept");
    auto plan = plan_upload_paths({chosen}, "in/", "reports");
    ASSERT_EQ(plan.size(), 1u);
    ASSERT_TRUE(plan[0].origin);
    auto read_all = [](const UniqueFd& fd) {
        std::string text(64, '\0');
        text.resize(std::size_t(::pread(fd.get(), text.data(), text.size(), 0)));
        return text;
    };
    EXPECT_EQ(read_all(open_upload_source(plan[0].local_path, plan[0].origin.get())), "report");

    fs::remove(chosen);
    fs::create_symlink(secret, chosen);
    EXPECT_EQ(error_of([&] { open_upload_source(plan[0].local_path, plan[0].origin.get()); }),
              "IO error: report.txt is a symbolic link, and links are not followed here");

    fs::remove(chosen);
    std::ofstream(chosen) << "another file";
    EXPECT_EQ(error_of([&] { open_upload_source(plan[0].local_path, plan[0].origin.get()); }),
              "IO error: " + chosen.string() + " was replaced after it was chosen. Choose it again.");
}

TEST_F(QuickUploadTest, DestinationBrowsingListsBucketsAndFolders) {
    for (auto bucket : {"qab", "qa1", "qa.b", "qa-b"}) make_bucket(bucket);
    EXPECT_EQ(ok("list_destination_buckets", {{"profileId", "p1"}}), (Json{"qa-b", "qa.b", "qa1", "qab", "reports"}));
    EXPECT_EQ(call("list_destination_buckets", {{"profileId", "nobody"}}).value, "Profile not found: nobody");

    Json puts = Json::array();
    for (auto key : {"photos/2024/a.jpg", "photos/2023/b.jpg", "photos/top.jpg", "docs/only-files/x.txt", "root.txt"})
        puts.push_back({{"call", "put_object"}, {"args", {{"Bucket", "reports"}, {"Key", key}, {"Body_b64", ""}}}});
    boto3_calls(moto.endpoint(), puts);
    for (auto prefix : {"photos", "/photos/"})
        EXPECT_EQ(ok("list_destination_folders", {{"profileId", "p1"}, {"bucket", "reports"}, {"prefix", prefix}}),
                  (Json{"photos/2023/", "photos/2024/"}));
    EXPECT_EQ(ok("list_destination_folders", {{"profileId", "p1"}, {"bucket", "reports"}, {"prefix", ""}}),
              (Json{"docs/", "photos/"}));
    EXPECT_EQ(
        ok("list_destination_folders", {{"profileId", "p1"}, {"bucket", "reports"}, {"prefix", "docs/only-files"}}),
        Json::array());
    EXPECT_EQ(call("list_destination_folders", {{"profileId", "p1"}, {"bucket", "reports"}, {"prefix", "a//b"}}).value,
              "Configuration error: \"a//b\" is not a valid folder path");
}

TEST_F(QuickUploadTest, AHugeLevelOfFoldersStopsAtFiveThousand) {
    make_bucket("many");
    // One folder past the limit: the sixth page holds it.
    std::vector<std::string> keys;
    for (int i = 0; i <= 5000; ++i) {
        char key[32];
        std::snprintf(key, sizeof key, "f%05d/x", i);
        keys.push_back(key);
    }
    moto.put_objects("many", keys);
    Json folders = ok("list_destination_folders", {{"profileId", "p1"}, {"bucket", "many"}, {"prefix", ""}});
    ASSERT_EQ(folders.size(), 5000u);  // moto serves 1,000 a page: five pages
    EXPECT_EQ(folders.front(), "f00000/");
    EXPECT_EQ(folders.back(), "f04999/");
    EXPECT_TRUE(std::is_sorted(folders.begin(), folders.end()));
}

}  // namespace
}  // namespace av::test
