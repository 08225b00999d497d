// Folder sync against moto_server: the preview's verdicts, the confirmation, the guarded start and
// the jobs that refuse when the file or the object changed after the preview.
#include "boto3_calls.hpp"
#include "s3_fault_proxy.hpp"
#include "sync_fixture.hpp"

#include "commands/sync/folder_sync.hpp"
#include "sync/folder_sync.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <thread>

namespace av::test {
namespace {
namespace fs = std::filesystem;

// Sets up the sync commands, a profile on the test server, a bucket and a local folder. Tests go
// through the commands as the interface would, then look at the jobs, the stored plans or the
// objects on the server.
class FolderSync : public SyncTest {
protected:
    FolderSync() {
        register_folder_sync_commands(registry);
        // The commands and the fixture share this store, so a test can take a plan out directly
        // and inspect it without starting any job.
        app.manage(plans);
        add_profile("p1", moto.endpoint());
        make_bucket("sync");
        fs::create_directories(local);
    }

    // The profile is read at the time of the call, so a derived fixture that changes the field
    // also changes the profile named here.
    Json preview_args(Json options = nullptr) {
        return {{"localPath", local.string()}, {"bucketName", "sync"},         {"bucketRegion", nullptr},
                {"prefix", "dest/"},           {"expectedProfileId", profile}, {"options", std::move(options)}};
    }
    Json preview(Json options = nullptr) { return ok("preview_folder_sync", preview_args(std::move(options))); }
    // Always names p1. A plan previewed under another profile is refused by the store, so this
    // helper serves the tests that stay on p1.
    CommandAnswer start(const Json& preview, bool replace) {
        return call("start_folder_sync",
                    {{"planId", preview["id"]}, {"replaceExisting", replace}, {"expectedProfileId", "p1"}});
    }
    // Creates missing folders of the name and truncates an existing file, so a second call with
    // the same name stands for an edit by the user.
    void write_local(const std::string& name, const std::string& text) {
        fs::create_directories((local / name).parent_path());
        std::ofstream(local / name, std::ios::binary) << text;
    }
    std::map<std::string, std::string> actions(const Json& preview) {
        std::map<std::string, std::string> out;
        for (const auto& e : preview["entries"]) out[e["key"]] = e["action"];
        return out;
    }
    // An object of `size` bytes of `fill` uploaded in a 5 MiB part and the rest: an ETag with "-2".
    void put_in_two_parts(const std::string& key, std::size_t size, char fill) {
        auto upload = boto("create_multipart_upload", {{"Bucket", "sync"}, {"Key", key}});
        // S3 demands at least 5 MiB for every part but the last. The size passed in must not be
        // smaller than this, because size - first is unsigned and would wrap around. 6 MiB gives
        // parts of 5 MiB and 1 MiB.
        const std::size_t first = 5 * 1024 * 1024;
        Json parts = Json::array();
        for (int number : {1, 2}) {
            std::string bytes(number == 1 ? first : size - first, fill);
            auto part = boto("upload_part", {{"Bucket", "sync"},
                                             {"Key", key},
                                             {"UploadId", upload["UploadId"]},
                                             {"PartNumber", number},
                                             {"Body_b64", base64_of(bytes)}});
            // Completion needs the number and ETag of both parts in ascending order, so they are
            // collected as the uploads answer.
            parts.push_back({{"PartNumber", number}, {"ETag", part["ETag"]}});
        }
        boto("complete_multipart_upload", {{"Bucket", "sync"},
                                           {"Key", key},
                                           {"UploadId", upload["UploadId"]},
                                           {"MultipartUpload", {{"Parts", parts}}}});
        // moto keeps no ACL for an object made in parts and answers 500 when asked for it.
        boto("put_object_acl", {{"Bucket", "sync"}, {"Key", key}, {"ACL", "private"}});
    }
    // Each group of up to three bytes becomes four characters: 14 bytes give 4 × (16 / 3) = 20.
    // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator. The
    // length is passed as an int, which is ample for the parts sent here.
    static std::string base64_of(const std::string& bytes) {
        std::string out(4 * ((bytes.size() + 2) / 3), '\0');
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
        return out;
    }
    // Returns a copy of the first job with this key. When there is none it records a failure and
    // returns a default job, so the test goes on and its later checks fail too instead of
    // crashing.
    TransferJob job_for(const std::string& key) {
        for (auto& job : transfers->snapshot_transfers())
            if (job.key == key) return job;
        ADD_FAILURE() << "no job for " << key;
        return {};
    }

    // Member initialisers run before the constructor's body, so the store and the folder path are
    // ready when the constructor uses them, although they are declared down here.
    std::shared_ptr<SyncPlans> plans = std::make_shared<SyncPlans>();
    fs::path local = dir / "local";
    std::string profile = "p1";
};

// The comparison through a proxy that holds every HEAD a moment, as a distant server would, and
// counts how many are held at once.
class FolderSyncHeads : public FolderSync {
protected:
    // The base constructor has already set up p1 and the bucket. This makes a second profile that
    // reaches the same server through the proxy, activates it, and renames the expected profile so
    // that previews are not refused as made for an inactive one.
    FolderSyncHeads() {
        add_profile("proxied", proxy.endpoint());
        set_active("proxied");
        profile = "proxied";
    }

    // Files 0..count-1 in a few folders: objects equal to the files at i % 3 == 0, of another size
    // at i % 3 == 1, none at i % 3 == 2. The keys in scan order with the action each should get.
    std::vector<std::pair<std::string, std::string>> seed(int count) {
        // Collected and sent as one batch straight to the server, not through the proxy, so
        // seeding does not show up in the proxy's request counts.
        Json puts = Json::array();
        for (int i = 0; i < count; ++i) {
            // Forty files to a folder: number 41 becomes "d1/f41.txt".
            const std::string name = "d" + std::to_string(i / 40) + "/f" + std::to_string(i) + ".txt";
            const std::string text = "file " + std::to_string(i);
            write_local(name, text);
            if (i % 3 == 2) continue;
            // The changed objects get one extra byte, so they differ in size: file 4 holds "file
            // 4" and its object "file 4!".
            puts.push_back(
                {{"call", "put_object"},
                 {"args", {{"Bucket", "sync"}, {"Key", "dest/" + name}, {"Body", i % 3 ? text + "!" : text}}}});
        }
        for (const auto& answer : boto3_calls(moto.endpoint(), puts)) EXPECT_FALSE(answer.contains("error")) << answer;
        std::vector<std::pair<std::string, std::string>> expected;
        // The order comes from a real scan, because sorting the numbers would not give it. The
        // number is then read back from the key: in "dest/d1/f41.txt" the digits after the last
        // "/f" give 41, and 41 % 3 = 2 means no object, hence "New".
        for (const auto& entry : scan_sync_folder(local.string(), "dest/")) {
            const int i = std::stoi(entry.key.substr(entry.key.rfind("/f") + 2));
            expected.emplace_back(entry.key, i % 3 == 0 ? "Unchanged" : i % 3 == 1 ? "Changed" : "New");
        }
        return expected;
    }
    // Holds each HEAD `hold` before the proxy forwards it.
    void hold_heads(std::chrono::milliseconds hold) {
        // A count of -1 keeps the rule in force for all HEADs of the test.
        proxy.add_rule({.method = "HEAD", .times = -1, .fault = S3FaultProxy::act_first([this, hold] {
                                                           {
                                                               // This inner block releases the mutex before the
                                                               // sleep. Holding it while sleeping would let the
                                                               // requests through one by one, and the gauge could
                                                               // never rise above 1.
                                                               std::lock_guard lock(gauge_mutex);
                                                               max_in_flight = std::max(max_in_flight, ++in_flight);
                                                           }
                                                           std::this_thread::sleep_for(hold);
                                                           // The count drops before the request is forwarded,
                                                           // so the gauge covers the holding time and not the
                                                           // server's own answer.
                                                           std::lock_guard lock(gauge_mutex);
                                                           --in_flight;
                                                       })});
    }

    S3FaultProxy proxy{moto.port()};
    std::mutex gauge_mutex;
    int in_flight = 0;
    int max_in_flight = 0;
};

// Runs the whole path once, from preview through refusal and confirmation to finished jobs, with a
// file for each verdict that comparing can give.
TEST_F(FolderSync, PreviewSortsFilesAndStartReplacesKeepingAttributes) {
    for (int i = 0; i < 47; ++i) write_local("new/" + std::to_string(i) + ".txt", "new " + std::to_string(i));
    write_local("same.txt", "same content");
    write_local("changed.txt", "local text");
    // The object has the same size but other bytes, and it was uploaded in parts, so its ETag is
    // not the MD5 of its content. Neither size nor ETag can settle the question, which makes it
    // "Unverified" and not "Changed".
    write_local("parts.bin", std::string(6 * 1024 * 1024, 'p'));
    boto("put_object", {{"Bucket", "sync"}, {"Key", "dest/same.txt"}, {"Body", "same content"}});
    boto("put_object", {{"Bucket", "sync"},
                        {"Key", "dest/changed.txt"},
                        {"Body", "remote text that is longer"},
                        {"ContentType", "text/csv"},
                        {"Metadata", {{"owner", "ana"}}},
                        {"Tagging", "team=blue"}});
    put_in_two_parts("dest/parts.bin", 6 * 1024 * 1024, 'q');
    boto("put_object", {{"Bucket", "sync"}, {"Key", "dest/remote-only.txt"}, {"Body", "x"}});
    boto("put_object", {{"Bucket", "sync"}, {"Key", "dest/folder/"}, {"Body", ""}});

    auto p = preview();
    EXPECT_EQ(p["new_files"], 47);
    EXPECT_EQ(p["unchanged_files"], 1);
    EXPECT_EQ(p["changed_files"], 1);
    EXPECT_EQ(p["unverified_files"], 1);
    EXPECT_EQ(p["remote_only_files"], 1) << "the folder marker is not counted";
    // 47 new, one unchanged, one changed and one unverified make 50. Objects that exist only on
    // the server are counted but get no entry.
    EXPECT_EQ(p["entries"].size(), 50u);
    auto a = actions(p);
    EXPECT_EQ(a["dest/same.txt"], "Unchanged");
    EXPECT_EQ(a["dest/changed.txt"], "Changed");
    EXPECT_EQ(a["dest/parts.bin"], "Unverified");

    // A start refused for lack of confirmation must leave the plan in the store: the next call
    // uses the same id and succeeds.
    auto refused = start(p, false);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "Configuration error: Confirm replacement of existing objects before syncing.");
    auto started = start(p, true);
    ASSERT_TRUE(started.ok) << started.value.dump();
    // 47 new files, the changed one and the unverified one. The unchanged file gets no job.
    EXPECT_EQ(started.value, 49);
    // The successful start used up the plan, so a double click cannot queue the same uploads
    // twice.
    auto again = start(p, true);
    EXPECT_EQ(again.value, "Configuration error: Preview expired or was already used. Preview again.");

    wait_for_transfers();
    for (const auto& job : transfers->snapshot_transfers()) {
        EXPECT_EQ(job.status, TransferStatus::completed()) << job.key << " " << job.status.message();
        EXPECT_EQ(job.group_name, "Folder sync");
        EXPECT_EQ(job.parent_group_id, p["id"]);
    }
    // The replacement carries the new content, the 10 bytes of "local text", but keeps the content
    // type, metadata and tags of the object it replaced. A plain upload would have dropped the
    // metadata and tags.
    auto head = boto("head_object", {{"Bucket", "sync"}, {"Key", "dest/changed.txt"}});
    EXPECT_EQ(head["ContentType"], "text/csv");
    EXPECT_EQ(head["Metadata"], (Json{{"owner", "ana"}}));
    EXPECT_EQ(head["ContentLength"], 10);
    auto tags = boto("get_object_tagging", {{"Bucket", "sync"}, {"Key", "dest/changed.txt"}});
    EXPECT_EQ(tags["TagSet"], Json::parse(R"([{"Key":"team","Value":"blue"}])"));
}

// A listed ETag that spells the file's MD5 says nothing of how the object is kept: the HEAD
// decides, and a copy encrypted with a KMS key cannot be proven equal.
TEST_F(FolderSync, EncryptedObjectsAreJudgedByTheirHead) {
    // ETags include their double quotes, so the expected value does as well.
    const std::string text = "same content", md5 = "\"793953ee398d864ec40252df9554c3e6\"";
    for (const char* name : {"kms.txt", "aes.txt"}) write_local(name, text);
    boto("put_object",
         {{"Bucket", "sync"}, {"Key", "dest/kms.txt"}, {"Body", text}, {"ServerSideEncryption", "aws:kms"}});
    boto("put_object",
         {{"Bucket", "sync"}, {"Key", "dest/aes.txt"}, {"Body", text}, {"ServerSideEncryption", "AES256"}});
    // Checks the premise of the test: in the listing both objects look identical to the local
    // file, so any difference in the verdicts has to come from the HEAD.
    for (const auto& object : boto("list_objects_v2", {{"Bucket", "sync"}, {"Prefix", "dest/"}})["Contents"])
        ASSERT_EQ(object["ETag"], md5) << object;

    auto p = preview();
    auto a = actions(p);
    EXPECT_EQ(a["dest/kms.txt"], "Unverified");
    EXPECT_EQ(a["dest/aes.txt"], "Unchanged");
    // Taken from the store directly to see what would be uploaded. The AES256 object was proven
    // equal and is absent, while the KMS one is planned and carries the ETag seen, which guards
    // its replacement.
    auto plan = plans->take(p["id"], "p1", true);
    ASSERT_EQ(plan.uploads.size(), 1u);
    EXPECT_EQ(plan.uploads[0].key, "dest/kms.txt");
    EXPECT_EQ(plan.uploads[0].source.expected_etag, md5);
}

TEST_F(FolderSync, JobsRefuseWhatChangedAfterThePreview) {
    // Both files start out as changed, each in its own way: "before" and "remote" are six bytes
    // each and differ in content, while "mine" and "old" differ in size.
    write_local("edited.txt", "before");
    write_local("theirs.txt", "mine");
    boto("put_object", {{"Bucket", "sync"}, {"Key", "dest/edited.txt"}, {"Body", "remote"}});
    boto("put_object", {{"Bucket", "sync"}, {"Key", "dest/theirs.txt"}, {"Body", "old"}});
    auto p = preview();
    EXPECT_EQ(p["changed_files"], 2);

    // With the size unchanged, a check of the size alone would let this edit through, so the job
    // has to compare the content.
    write_local("edited.txt", "after!");  // same size, other bytes
    boto("put_object", {{"Bucket", "sync"}, {"Key", "dest/theirs.txt"}, {"Body", "another writer"}});
    // The start succeeds, as it does not look at the files or objects again. The refusals come
    // from the jobs when they run.
    ASSERT_TRUE(start(p, true).ok);
    wait_for_transfers();

    EXPECT_EQ(job_for("dest/edited.txt").status.message(),
              "IO error: Local file changed since preview. Preview the folder again before syncing.");
    EXPECT_EQ(job_for("dest/theirs.txt").status.message(),
              "IO error: Destination changed since preview. Preview again.");
    // The body comes back in base64 and decodes to "another writer", so the refused job has not
    // overwritten it.
    auto body = boto("get_object", {{"Bucket", "sync"}, {"Key", "dest/theirs.txt"}});
    EXPECT_EQ(body["Body_b64"], "YW5vdGhlciB3cml0ZXI=") << "the other writer's bytes stay";
}

TEST_F(FolderSync, FiltersSkippingAndProfileGuards) {
    write_local("keep.txt", "k");
    write_local("skip.log", "s");
    write_local("there.txt", "local");
    boto("put_object", {{"Bucket", "sync"}, {"Key", "dest/there.txt"}, {"Body", "remote"}});
    boto("put_object", {{"Bucket", "sync"}, {"Key", "dest/skip.log"}, {"Body", "r"}});

    // skip.log and there.txt both have an object on the server. The first is held back by the
    // include pattern, the second because skip_existing leaves existing objects alone whatever
    // their content.
    auto p = preview({{"include", {"*.txt"}}, {"skip_existing", true}});
    auto a = actions(p);
    EXPECT_EQ(a["dest/keep.txt"], "New");
    EXPECT_EQ(a["dest/skip.log"], "Filtered");
    EXPECT_EQ(a["dest/there.txt"], "Skipped");
    EXPECT_EQ(p["remote_only_files"], 0) << "a filtered file still accounts for its object";
    EXPECT_EQ(p["filtered_files"], 1);
    EXPECT_EQ(p["skipped_files"], 1);

    // The prefix lacks its closing slash. Region and options are left out as well, and the call
    // still gets as far as the check of the prefix.
    auto wrong =
        call("preview_folder_sync",
             {{"localPath", local.string()}, {"bucketName", "sync"}, {"prefix", "dest"}, {"expectedProfileId", "p1"}});
    EXPECT_EQ(wrong.value, "Configuration error: Sync destination must be a folder prefix");
    auto other =
        call("preview_folder_sync",
             {{"localPath", local.string()}, {"bucketName", "sync"}, {"prefix", "dest/"}, {"expectedProfileId", "p2"}});
    EXPECT_EQ(other.value, "Configuration error: The active profile changed. Copy or select the items again.");

    // A profile edited after the preview: the queued job refuses to run on stale checks.
    auto fresh = preview();
    // The profile keeps its id but not its settings, so the start still accepts the plan. The
    // change is noticed by the job, which compares against what the preview recorded.
    touch_profile("p1");
    ASSERT_TRUE(start(fresh, true).ok);
    wait_for_transfers();
    EXPECT_EQ(job_for("dest/keep.txt").status.message(),
              "Configuration error: Sync profile settings changed or the app restarted. Create a fresh preview.");
}

// Speed must not alter the result: requests that finish in any order still have to give the same
// verdicts, in scan order, as comparing one by one.
TEST_F(FolderSyncHeads, ManyExistingObjectsGetTheSameVerdictsWithSeveralHeadsInFlight) {
    auto expected = seed(150);
    // Long enough that requests sent together are held at the same moment and show up in the
    // gauge.
    hold_heads(std::chrono::milliseconds(20));
    auto p = preview();
    EXPECT_EQ(p["unchanged_files"], 50);
    EXPECT_EQ(p["changed_files"], 50);
    EXPECT_EQ(p["new_files"], 50);
    EXPECT_EQ(p["remote_only_files"], 0);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& e : p["entries"]) got.emplace_back(e["key"], e["action"]);
    EXPECT_EQ(got, expected) << "entries in scan order";
    // Of 150 files the 50 new ones have no object, so they need no HEAD. The remaining 100 take
    // one each.
    EXPECT_EQ(proxy.count("HEAD"), 100) << "one HEAD per existing object";
    {
        std::lock_guard lock(gauge_mutex);
        EXPECT_GT(max_in_flight, 1) << "the HEADs overlap";
        // Eight is the most the comparison may have open at once.
        EXPECT_LE(max_in_flight, 8);
        EXPECT_EQ(in_flight, 0) << "nothing is left in flight after the answer";
    }

    // The plan keeps the files to upload in scan order, each changed one with the ETag it saw.
    auto plan = plans->take(p["id"], "proxied", true);
    // Lets the loop below look up the verdict for each planned key.
    const std::map<std::string, std::string> action_of(got.begin(), got.end());
    std::vector<std::string> planned, wanted;
    for (const auto& upload : plan.uploads) {
        planned.push_back(upload.key);
        // An ETag is present exactly for the changed files. A new file has none, since there was
        // no object to see.
        EXPECT_EQ(upload.source.expected_etag.has_value(), action_of.at(upload.key) == "Changed") << upload.key;
    }
    for (const auto& [key, action] : expected)
        if (action != "Unchanged") wanted.push_back(key);
    EXPECT_EQ(planned, wanted);
}

// Two HEADs fail, the earlier one in scan order answered later: the preview names the earlier.
TEST_F(FolderSyncHeads, TheFirstFailureInScanOrderEndsThePreview) {
    // Of 90 files 30 are changed, so positions 10 and 25 in the list exist and lie well apart in
    // scan order.
    auto expected = seed(90);
    std::vector<std::string> compared;
    for (const auto& [key, action] : expected)
        if (action == "Changed") compared.push_back(key);
    const std::string early = compared[10], late = compared[25];
    // A successful answer without an ETag and a refusal give different error texts, so the message
    // shows which of the two failures was reported.
    auto no_etag = S3FaultProxy::reply(200);
    auto refused = S3FaultProxy::reply(403);
    // The second case swaps the faults. Without it, a preview that simply preferred one kind of
    // error would pass.
    struct Case {
        const char* name;
        S3FaultProxy::Fault early_fault, late_fault;
        std::string error;
    } cases[] = {
        {"refused, then no ETag", refused, no_etag, "S3 error: Cannot compare " + early + ": service error"},
        {"no ETag, then refused", no_etag, refused,
         "S3 error: Destination has no ETag; safe replacement is unavailable"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the rules of the previous case, which would otherwise still answer for the same
        // two keys.
        proxy.clear_rules();
        // The later key fails at once and the earlier one 300 ms after, so the order of arrival is
        // the reverse of the scan order.
        c.early_fault.delay = std::chrono::milliseconds(300);
        // Both rules for single keys are added ahead of the general hold, which matches every
        // HEAD. The full key is used, with its ".txt", so no other file's request matches.
        proxy.add_rule({.method = "HEAD", .path_contains = early, .times = -1, .fault = c.early_fault});
        proxy.add_rule({.method = "HEAD", .path_contains = late, .times = -1, .fault = c.late_fault});
        hold_heads(std::chrono::milliseconds(5));
        // The proxy's log runs on through both cases, so the requests of this case are those after
        // this position.
        const auto before = proxy.requests().size();
        auto answer = call("preview_folder_sync", preview_args());
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, c.error);
        auto logged = proxy.requests();
        const std::vector<S3FaultProxy::Logged> heads(logged.begin() + static_cast<std::ptrdiff_t>(before),
                                                      logged.end());
        // The failure at position 25 arrives first but must not cancel earlier files that are
        // still to be compared, because one of them could hold the failure that has to be
        // reported.
        for (std::size_t i = 0; i < 10; ++i)
            EXPECT_TRUE(std::any_of(
                heads.begin(), heads.end(),
                [&](const auto& r) { return r.method == "HEAD" && r.target.find(compared[i]) != std::string::npos; }))
                << "every file before the failing one was compared: " << compared[i];
    }
}

// The limit is 120 seconds plus 25 ms for each HEAD: 10,000 of them add 250,000 ms and give
// 370,000 ms. With none the base remains, which leaves time for the listing.
TEST(FolderSyncLimits, TheComparisonLimitGrowsWithItsHeads) {
    using std::chrono::milliseconds;
    struct Case {
        std::size_t heads;
        milliseconds limit;
    } cases[] = {{0, milliseconds(120000)}, {1, milliseconds(120025)}, {10000, milliseconds(370000)}};
    for (const auto& c : cases) EXPECT_EQ(comparison_time_limit(c.heads), c.limit) << c.heads;
    // 10,000 HEADs of 200 ms, 8 at a time, fit.
    EXPECT_GT(comparison_time_limit(10000), milliseconds(10000 / 8 * 200));
}

TEST(SyncPlansStore, KeepsFourForFifteenMinutesAndHandsEachOutOnce) {
    // The store reads the time through the callback, and the lambda refers to this variable, so
    // moving it forward ages the stored plans without waiting.
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    SyncPlans plans([&] { return now; });
    auto plan = [](std::string id, std::uint64_t changed) {
        SyncPlan p;
        p.profile_id = "p1";
        p.preview.id = std::move(id);
        p.preview.changed_files = changed;
        return p;
    };
    // Plans are stored a second apart so that their ages differ and it is clear which one is the
    // oldest. The fifth pushes out plan0.
    for (int i = 0; i < 5; ++i) {
        plans.store(plan("plan" + std::to_string(i), 0));
        now += std::chrono::seconds(1);
    }
    EXPECT_THROW(plans.take("plan0", "p1", false), AppError) << "the oldest of five was evicted";
    EXPECT_EQ(plans.take("plan1", "p1", false).preview.id, "plan1");

    // plan1 has just been taken, so this joins plan2, plan3 and plan4 as the fourth and evicts
    // nothing.
    plans.store(plan("changes", 1));
    // A plan that changes objects needs the confirmation. Neither this refusal nor the one for the
    // wrong profile below uses the plan up, since it is still handed out further on.
    try {
        plans.take("changes", "p1", false);
        ADD_FAILURE();
    } catch (const AppError& e) {
        EXPECT_EQ(e.text(), "Configuration error: Confirm replacement of existing objects before syncing.");
    }
    try {
        plans.take("changes", "p2", true);
        ADD_FAILURE();
    } catch (const AppError& e) {
        EXPECT_EQ(e.text(), "Configuration error: Profile changed or preview expired. Preview again.");
    }
    // At 899 seconds the plan is one second short of fifteen minutes and still valid.
    now += std::chrono::seconds(899);
    EXPECT_EQ(plans.take("changes", "p1", true).preview.id, "changes");
    plans.store(plan("late", 0));
    // Exactly 900 seconds is already too old, so the limit itself is excluded. An expired plan
    // gives the same text as a wrong profile.
    now += std::chrono::seconds(900);
    try {
        plans.take("late", "p1", true);
        ADD_FAILURE();
    } catch (const AppError& e) {
        EXPECT_EQ(e.text(), "Configuration error: Profile changed or preview expired. Preview again.");
    }
}

}  // namespace
}  // namespace av::test
