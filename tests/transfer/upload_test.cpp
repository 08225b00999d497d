// Uploads to moto_server, directly or through the fault proxy, checked with boto3: what arrived is
// the file (size, bytes, and for parts the ETag S3 computes from them), an existing key is never
// replaced, temporary faults are retried, a multipart upload continues after a restart with only
// the missing parts, and a bucket in another region is found once.
#include "log_capture.hpp"
#include "s3_fault_proxy.hpp"
#include "transfer/journal.hpp"
#include "transfer_fixture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>

namespace av::test {
namespace {
namespace fs = std::filesystem;
constexpr std::uint64_t kPartSize = 128 * MiB;
// Two parts: a full one and one of a single MiB.
constexpr std::uint64_t kTwoParts = kPartSize + MiB;

S3FaultProxy::Fault slow_down() { return S3FaultProxy::reply(503, S3FaultProxy::error_xml("SlowDown", "Reduce")); }

class UploadTest : public TransferTest {
protected:
    UploadTest() { make_bucket("upload-bucket"); }

    TransferJob job_for(const std::string& key, const fs::path& file) { return upload_job("upload-bucket", key, file); }

    // Runs one job and expects it to complete.
    void upload(const TransferJob& job) {
        run_one(job);
        ASSERT_EQ(status(job.id), TransferStatus::completed()) << status(job.id).message();
    }

    // The stored object equals the file; `part_size` also checks the multipart ETag.
    void expect_stored(const std::string& key, const fs::path& file, std::uint64_t part_size = 0) {
        auto d = digest("upload-bucket", key, file, part_size);
        EXPECT_EQ(d["size"], fs::file_size(file)) << d.dump();
        EXPECT_EQ(d["sha256"], sha256_of_file(file));
        if (part_size) {
            EXPECT_EQ(d["etag"], d["file_etag"]);
        }
    }

    // How long the manager waits for an answer to a multipart start, listing, completion or check.
    void limit_s3_answers(std::chrono::milliseconds limit) {
        auto timing = manager->timing();
        timing.s3_response = limit;
        manager->set_timing(timing);
    }

    // Uses a proxy in front of moto for profile "p1".
    S3FaultProxy& through_proxy() {
        proxy = std::make_unique<S3FaultProxy>(moto.port());
        add_profile("p1", proxy->endpoint());
        return *proxy;
    }

    // Runs an upload of `file` whose part 2 is refused as busy at every attempt: the job fails
    // and keeps its multipart upload.
    TransferJob upload_kept_after_part_one(S3FaultProxy& p, const fs::path& file) {
        manager->set_part_concurrency(1);
        p.add_rule({.method = "PUT", .path_contains = "partNumber=2", .times = -1, .fault = slow_down()});
        auto job = job_for("big", file);
        run_one(job);
        p.clear_rules();
        return job;
    }

    // A new start of the program after it ended while the job ran (its journal says InProgress),
    // run until nothing is left to do.
    std::shared_ptr<TransferManager> restart_with(const TransferJob& job) {
        rt::block_on(manager->flush_transfer_journal());
        auto jobs = transfer_jobs_from_text(read_file(dir / "transfers.json"));
        EXPECT_EQ(jobs.size(), 1u);
        for (auto& j : jobs) j.status = TransferStatus::in_progress();
        std::ofstream(next / "transfers.json") << transfer_jobs_to_text(jobs);
        auto restarted = std::make_shared<TransferManager>();
        rt::block_on(restarted->restore_transfer_journal(next / "transfers.json"));
        EXPECT_TRUE(restarted->has_pending_transfers());
        start_transfer_queue(restarted, s3, profiles);
        EXPECT_TRUE(wait_for([&] { return restarted->is_idle(); }, std::chrono::minutes(5)));
        EXPECT_EQ(restarted->get_transfer(job.id)->status, TransferStatus::completed())
            << restarted->get_transfer(job.id)->status.message();
        return restarted;
    }

    std::unique_ptr<S3FaultProxy> proxy;
    TempDir next;  // the storage folder of the next start
};

TEST_F(UploadTest, SinglePartUploadsHoldTheFileWithItsContentType) {
    add_profile("p1");
    struct Case {
        const char* key;
        std::uint64_t size;
        const char* content_type;
    };
    for (const Case& c : {Case{"empty.bin", 0, "application/octet-stream"}, Case{"one/byte.txt", 1, "text/plain"},
                          Case{"docs/photo.png", 3 * MiB + 7, "image/png"}}) {
        auto file = dir / ("src-" + std::to_string(c.size));
        write_pattern_file(file, c.size, static_cast<unsigned>(c.size));
        auto job = job_for(c.key, file);
        upload(job);
        expect_stored(c.key, file);
        EXPECT_EQ(digest("upload-bucket", c.key)["content_type"], c.content_type) << c.key;
        EXPECT_EQ(manager->get_transfer(job.id)->processed_bytes, c.size) << c.key;
    }
}

TEST_F(UploadTest, AnExistingKeyIsNeverReplaced) {
    add_profile("p1");
    boto("put_object", {{"Bucket", "upload-bucket"}, {"Key", "taken"}, {"Body", "first"}});
    write_pattern_file(dir / "src", MiB);
    auto job = job_for("taken", dir / "src");
    run_one(job);
    EXPECT_TRUE(
        status(job.id).message().starts_with("S3 error: Single-part upload failed for s3://upload-bucket/taken: "))
        << status(job.id).message();
    EXPECT_EQ(digest("upload-bucket", "taken")["size"], 5);
}

// A taken name is found by a look-up before anything is sent: a server that ignored the write's
// condition would replace the object, and a large file would go whole before the refusal.
TEST_F(UploadTest, ATakenNameIsFoundBeforeAnythingIsSent) {
    auto& p = through_proxy();
    struct Case {
        const char* key;
        std::uint64_t size;
        const char* refused;
    };
    for (const Case& c : {Case{"small-taken", MiB, "Single-part upload failed for"},
                          Case{"large-taken", 110 * MiB, "Could not complete multipart upload for"}}) {
        boto("put_object", {{"Bucket", "upload-bucket"}, {"Key", c.key}, {"Body", "first"}});
        write_pattern_file(dir / "src", c.size);
        auto job = job_for(c.key, dir / "src");
        run_one(job);
        EXPECT_EQ(status(job.id), TransferStatus::failed(std::string("S3 error: ") + c.refused +
                                                         " s3://upload-bucket/" + c.key + ": An object named " + c.key +
                                                         " is already in this folder; nothing was overwritten."));
        EXPECT_EQ(p.count("PUT", std::string("/upload-bucket/") + c.key), 0) << c.key;
        EXPECT_EQ(p.count("POST", std::string("/upload-bucket/") + c.key), 0) << c.key;
        EXPECT_EQ(digest("upload-bucket", c.key)["size"], 5);
    }
}

// The user let the upload replace the version it was asked about, and only that one.
TEST_F(UploadTest, AReplaceTakesOnlyTheVersionItWasAskedAbout) {
    auto& p = through_proxy();
    auto etag_of = [&](const std::string& key) {
        return boto("head_object", {{"Bucket", "upload-bucket"}, {"Key", key}})["ETag"].get<std::string>();
    };
    auto replace = [&](const std::string& key, const std::string& asked) {
        auto job = job_for(key, dir / "src");
        job.kind = PlainTransfer{asked};
        run_one(job);
        return job;
    };
    for (std::uint64_t size : {MiB, 110 * MiB}) {
        SCOPED_TRACE(size);
        const std::string key = "asked-" + std::to_string(size);
        const bool multipart = size >= 100 * MiB;
        write_pattern_file(dir / "src", size);
        boto("put_object",
             {{"Bucket", "upload-bucket"}, {"Key", key}, {"Body", "first"}, {"ContentType", "text/x-kept"}});
        auto job = replace(key, etag_of(key));
        ASSERT_EQ(status(job.id), TransferStatus::completed()) << status(job.id).message();
        expect_stored(key, dir / "src");
        EXPECT_EQ(digest("upload-bucket", key)["content_type"], "text/x-kept");

        // Another writer saved a newer version after the question: it stays.
        const std::string asked = etag_of(key);
        boto("put_object", {{"Bucket", "upload-bucket"}, {"Key", key}, {"Body", "other writer"}});
        const int writes = p.count("PUT", "/upload-bucket/" + key) + p.count("POST", "/upload-bucket/" + key);
        job = replace(key, asked);
        EXPECT_EQ(status(job.id),
                  TransferStatus::failed("S3 error: " +
                                         std::string(multipart ? "Could not complete multipart upload for"
                                                               : "Single-part upload failed for") +
                                         " s3://upload-bucket/" + key + ": The object " + key +
                                         " changed since it was read; nothing was overwritten."));
        EXPECT_EQ(p.count("PUT", "/upload-bucket/" + key) + p.count("POST", "/upload-bucket/" + key), writes);
        EXPECT_EQ(digest("upload-bucket", key)["size"], 12);
    }
}

// moto takes a stale If-Match on CompleteMultipartUpload, so the header itself is checked: the
// completion replaces only the version asked about, or creates the key only while it is free.
TEST_F(UploadTest, ALargeUploadCompletesOnTheConditionOfItsQuestion) {
    auto& p = through_proxy();
    write_pattern_file(dir / "src", 110 * MiB);
    boto("put_object", {{"Bucket", "upload-bucket"}, {"Key", "big-asked"}, {"Body", "first"}});
    const auto asked = boto("head_object", {{"Bucket", "upload-bucket"}, {"Key", "big-asked"}})["ETag"];
    // The other writer saves a newer version while the parts are sent.
    p.add_rule({.method = "POST",
                .path_contains = "/upload-bucket/big-asked",
                .query_has = "uploadId",
                .fault = S3FaultProxy::act_first([this] {
                    boto("put_object", {{"Bucket", "upload-bucket"}, {"Key", "big-asked"}, {"Body", "other"}});
                })});
    struct Case {
        const char* key;
        std::optional<std::string> asked;
        const char* header;
        std::string value;
    };
    for (const Case& c : {Case{"big-asked", asked.get<std::string>(), "If-Match", asked.get<std::string>()},
                          Case{"big-new", std::nullopt, "If-None-Match", "*"}}) {
        auto job = job_for(c.key, dir / "src");
        job.kind = PlainTransfer{c.asked};
        run_one(job);
        std::vector<std::optional<std::string>> conditions;
        for (const auto& r : p.requests())
            if (r.method == "POST" && r.target.find(std::string("/upload-bucket/") + c.key + "?uploadId=") == 0)
                conditions.push_back(http::find_header(r.headers, c.header));
        EXPECT_EQ(conditions, (std::vector<std::optional<std::string>>{c.value})) << c.key;
    }
}

TEST_F(UploadTest, AFileThatIsGoneFailsWithItsPath) {
    add_profile("p1");
    auto job = job_for("k", dir / "missing");
    run_one(job);
    EXPECT_TRUE(status(job.id).message().starts_with("IO error: Cannot read upload file '" +
                                                     (dir / "missing").string() + "': "))
        << status(job.id).message();
}

// Busy answers, cut connections before the server saw the request, and a part that fails once
// more than the client retries by itself: every upload still goes in, exactly as the file.
TEST_F(UploadTest, TemporaryFaultsAreRetriedUntilTheUploadGoesIn) {
    auto& p = through_proxy();
    write_pattern_file(dir / "small", 2 * MiB);
    // Within the three attempts the client makes of one request.
    p.add_rule({.method = "PUT", .path_contains = "/upload-bucket/small", .times = 1, .fault = slow_down()});
    p.add_rule(
        {.method = "PUT", .path_contains = "/upload-bucket/small", .times = 1, .fault = S3FaultProxy::reset_before()});
    upload(job_for("small", dir / "small"));
    expect_stored("small", dir / "small");
    EXPECT_EQ(p.count("PUT", "/upload-bucket/small"), 3);

    write_pattern_file(dir / "big", kTwoParts, 7);
    // Part 1: four busy answers, more than the three attempts of one request. Part 2: a cut connection.
    p.add_rule({.method = "PUT", .path_contains = "partNumber=1", .times = 4, .fault = slow_down()});
    p.add_rule({.method = "PUT", .path_contains = "partNumber=2", .times = 1, .fault = S3FaultProxy::reset_before()});
    LogCapture log;
    upload(job_for("big", dir / "big"));
    expect_stored("big", dir / "big", kPartSize);
    EXPECT_EQ(p.count("PUT", "partNumber=1"), 5);
    EXPECT_EQ(p.count("PUT", "partNumber=2"), 2);
    EXPECT_TRUE(log.contains("Part 1 of s3://upload-bucket/big failed (attempt 1 of 5); retrying in 1s: "));
    EXPECT_FALSE(manager->get_transfer(manager->snapshot_transfers()[0].id)->multipart);
}

// The answer of a write that went in is lost: the repeated conditional write is refused, and the
// object that is there is the file, so the upload counts as done.
TEST_F(UploadTest, AnAnswerLostAfterTheWriteStillCompletes) {
    auto& p = through_proxy();
    write_pattern_file(dir / "src", 3 * MiB);
    p.add_rule(
        {.method = "PUT", .path_contains = "/upload-bucket/lost", .times = 1, .fault = S3FaultProxy::reset_after()});
    upload(job_for("lost", dir / "src"));
    expect_stored("lost", dir / "src");
    EXPECT_EQ(p.count("PUT", "/upload-bucket/lost"), 2);
}

TEST_F(UploadTest, APartAnsweredWithoutETagAbortsTheUpload) {
    auto& p = through_proxy();
    write_pattern_file(dir / "big", kLargeUploadBytes);
    p.add_rule({.method = "PUT", .path_contains = "partNumber=1", .times = -1, .fault = S3FaultProxy::reply(200)});
    auto job = job_for("big", dir / "big");
    run_one(job);
    EXPECT_EQ(
        status(job.id),
        TransferStatus::failed("S3 error: S3 did not return an ETag for multipart part 1 of s3://upload-bucket/big"));
    EXPECT_EQ(p.count("PUT", "partNumber=1"), 1);
    EXPECT_EQ(p.count("DELETE", "uploadId="), 1);
    EXPECT_FALSE(manager->get_transfer(job.id)->multipart);
    EXPECT_EQ(boto("head_object", {{"Bucket", "upload-bucket"}, {"Key", "big"}})["error"], "404");
    EXPECT_EQ(boto("list_multipart_uploads", {{"Bucket", "upload-bucket"}}).value("Uploads", Json::array()).size(), 0u);
}

TEST_F(UploadTest, AStallAfterTheHeadersOfTheStartGivesTheTimeOutText) {
    auto& p = through_proxy();
    limit_s3_answers(std::chrono::seconds(1));
    write_pattern_file(dir / "big", kLargeUploadBytes);
    p.add_rule({.method = "POST",
                .query_has = "uploads",
                .times = 1,
                .fault = S3FaultProxy::stall_after_head(kUntilClientLeaves)});
    auto job = job_for("big", dir / "big");
    run_one(job);
    EXPECT_EQ(status(job.id), TransferStatus::failed(
                                  "S3 error: Starting multipart upload timed out after 1s for s3://upload-bucket/big "
                                  "with no response from S3 (check the endpoint, region, network/proxy, and TLS "
                                  "configuration)"));
    EXPECT_EQ(p.count("PUT", "partNumber="), 0);
}

// The server joins the parts, but its answer comes after the limit: the object then carries the
// ETag the parts make, so the upload is complete. When the request never reached the server, the
// time-out is reported and the upload aborted.
TEST_F(UploadTest, ACompletionAnsweredTooLateCountsOnlyOnceTheObjectIsThere) {
    auto& p = through_proxy();
    // Long enough for moto to join 129 MiB on a busy machine.
    limit_s3_answers(std::chrono::seconds(20));
    write_pattern_file(dir / "big", kTwoParts);
    const auto completion = [](S3FaultProxy::Fault fault) {
        return S3FaultProxy::Rule{.method = "POST", .query_has = "uploadId", .times = 1, .fault = std::move(fault)};
    };

    p.add_rule(completion(S3FaultProxy::delay(kUntilClientLeaves)));
    upload(job_for("late", dir / "big"));
    expect_stored("late", dir / "big", kPartSize);
    EXPECT_EQ(p.count("DELETE", "uploadId="), 0);

    limit_s3_answers(std::chrono::seconds(2));
    auto held = S3FaultProxy::reply(200);
    held.delay = kUntilClientLeaves;
    p.add_rule(completion(held));
    auto job = job_for("never", dir / "big");
    run_one(job);
    EXPECT_EQ(
        status(job.id),
        TransferStatus::failed("S3 error: Completing multipart upload timed out after 2s for s3://upload-bucket/never "
                               "with no response from S3 (check the endpoint, region, network/proxy, and TLS "
                               "configuration)"));
    EXPECT_EQ(p.count("DELETE", "uploadId="), 1);
    EXPECT_EQ(boto("head_object", {{"Bucket", "upload-bucket"}, {"Key", "never"}})["error"], "404");
}

// Every attempt of part 2 is refused as busy: the job fails but keeps its upload; a new start of
// the program lists the parts already there and sends only part 2.
TEST_F(UploadTest, AfterARestartOnlyTheMissingPartsAreSent) {
    auto& p = through_proxy();
    write_pattern_file(dir / "big", kTwoParts, 3);
    auto job = upload_kept_after_part_one(p, dir / "big");
    const auto failed = status(job.id).message();
    EXPECT_TRUE(failed.starts_with("S3 error: Multipart upload failed at part 2 of 2 for s3://upload-bucket/big: "))
        << failed;
    EXPECT_TRUE(failed.ends_with(" 1 of 2 parts are uploaded; retry to continue from there.")) << failed;
    auto saved = manager->get_transfer(job.id)->multipart;
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->completed.size(), 1u);
    EXPECT_EQ(saved->completed[0].number, 1);
    EXPECT_EQ(saved->part_size, kPartSize);

    const int first_parts = p.count("PUT", "partNumber=1");
    const int starts = p.count("POST", "?uploads");
    const int listings = p.count("GET", "uploadId=");
    LogCapture log;
    auto restarted = restart_with(job);
    EXPECT_TRUE(log.contains("Continuing 1 interrupted multipart upload(s)"));
    EXPECT_TRUE(log.contains("Continuing multipart upload of s3://upload-bucket/big: 1 of 2 parts already uploaded"));
    EXPECT_EQ(p.count("PUT", "partNumber=1"), first_parts);
    EXPECT_EQ(p.count("GET", "uploadId="), listings + 1);
    EXPECT_EQ(p.count("POST", "?uploads"), starts);
    expect_stored("big", dir / "big", kPartSize);
    rt::block_on(restarted->flush_transfer_journal());
    auto after = transfer_jobs_from_text(read_file(next / "transfers.json"));
    ASSERT_EQ(after.size(), 1u);
    EXPECT_FALSE(after[0].multipart);
}

// A file rewritten between the end of the program and its next start, with the same size and its
// modification time put back (as cp -p, rsync -t and tar do): the uploaded part no longer holds
// the file's bytes, so the upload starts again instead of mixing old and new.
TEST_F(UploadTest, AFileRewrittenWithItsTimeRestoredStartsAgainAfterARestart) {
    auto& p = through_proxy();
    const fs::path file = dir / "big";
    write_pattern_file(file, kTwoParts, 3);
    auto job = upload_kept_after_part_one(p, file);
    ASSERT_TRUE(manager->get_transfer(job.id)->multipart);
    const auto old_upload = manager->get_transfer(job.id)->multipart->upload_id;

    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    write_pattern_file(file, kTwoParts, 4);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);

    const int starts = p.count("POST", "?uploads");
    LogCapture log;
    restart_with(job);
    EXPECT_TRUE(log.contains("'" + file.string() + "' changed since its multipart upload began; starting again"));
    EXPECT_FALSE(log.contains("Continuing multipart upload of"));
    EXPECT_EQ(p.count("POST", "?uploads"), starts + 1);
    EXPECT_EQ(p.count("DELETE", "uploadId=" + old_upload), 1);
    expect_stored("big", file, kPartSize);
}

// A file written to while its single request is sent: the request fails before its last bytes,
// so nothing is stored, and the job names the file. A writer that rewrites bytes already sent and
// puts the modification time back is caught by the bytes.
TEST_F(UploadTest, ASinglePartUploadNoticesTheFileChangingWhileItIsSent) {
    add_profile("p1");
    struct Case {
        const char* key;
        bool time_put_back;
        std::uint64_t at;  // where the writer writes
    } cases[] = {{"time-moved", false, 2 * MiB}, {"time-put-back", true, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const fs::path file = dir / c.key;
        write_pattern_file(file, 3 * MiB);
        struct stat before {};
        ASSERT_EQ(::stat(file.c_str(), &before), 0);
        auto job = job_for(c.key, file);
        job.bandwidth_limit = MiB;  // three seconds of sending
        rt::block_on(manager->enqueue_transfers({job}));
        start_transfer_queue(manager, s3, profiles);
        // Bytes on their way: the body has opened the file and noted its size and time.
        ASSERT_TRUE(wait_for([&] {
            auto current = manager->get_transfer(job.id);
            return current && current->processed_bytes > 0;
        }));
        {
            std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
            out.seekp(static_cast<std::streamoff>(c.at));
            out << "written meanwhile";
        }
        struct timespec later[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 10, 0}};
        struct timespec restored[2] = {{0, UTIME_OMIT}, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), c.time_put_back ? restored : later, 0), 0);
        ASSERT_TRUE(wait_for([&] { return manager->is_idle(); }, std::chrono::minutes(2)));
        EXPECT_EQ(status(job.id), TransferStatus::failed("IO error: '" + file.string() +
                                                         "' changed while it was uploading. Upload it again once "
                                                         "nothing is writing to it."));
        EXPECT_EQ(boto("head_object", {{"Bucket", "upload-bucket"}, {"Key", c.key}})["error"], "404");
    }
}

// A job that kept its multipart upload for a resume takes the upload with it when it goes, by
// remove or by clear: nothing is left on the server for no one to list.
TEST_F(UploadTest, ADroppedJobAbortsTheUploadItKept) {
    add_profile("p1");
    manager->attach_services({s3, profiles});
    auto uploads = [&] {
        return boto("list_multipart_uploads", {{"Bucket", "upload-bucket"}}).value("Uploads", Json::array()).size();
    };
    const std::function<void(TransferManager&, const std::string&)> drops[] = {
        [](TransferManager& m, const std::string& id) { EXPECT_TRUE(m.remove_transfer(id)); },
        [](TransferManager& m, const std::string&) { EXPECT_EQ(m.clear_completed_transfers(), 1u); },
    };
    for (const auto& drop : drops) {
        auto started = boto("create_multipart_upload", {{"Bucket", "upload-bucket"}, {"Key", "kept"}});
        ASSERT_EQ(uploads(), 1u);
        auto job = job_for("kept", dir / "kept");
        job.status = TransferStatus::failed("S3 error: 1 of 2 parts are uploaded; retry to continue from there.");
        job.multipart = MultipartResume{started["UploadId"].get<std::string>(), kPartSize, kTwoParts, 1, {}};
        TempDir storage;
        std::ofstream(storage / "transfers.json") << transfer_jobs_to_text({job});
        rt::block_on(manager->restore_transfer_journal(storage / "transfers.json"));
        drop(*manager, job.id);
        EXPECT_TRUE(wait_for([&] { return uploads() == 0; }));
    }
}

// The cap on finished jobs drops an old failed job that kept its multipart upload only after the
// upload is aborted: the parts never stay on the server with no job to name them.
TEST_F(UploadTest, TheCapOnFinishedJobsAbortsAKeptUploadBeforeDroppingItsJob) {
    add_profile("p1");
    manager->attach_services({s3, profiles});
    auto uploads = [&] {
        return boto("list_multipart_uploads", {{"Bucket", "upload-bucket"}}).value("Uploads", Json::array()).size();
    };
    auto started = boto("create_multipart_upload", {{"Bucket", "upload-bucket"}, {"Key", "kept"}});
    ASSERT_EQ(uploads(), 1u);
    auto kept = job_for("kept", dir / "kept");
    kept.status = TransferStatus::failed("S3 error: 1 of 2 parts are uploaded; retry to continue from there.");
    kept.multipart = MultipartResume{started["UploadId"].get<std::string>(), kPartSize, kTwoParts, 1, {}};
    kept.finished_at = 1;
    std::vector<TransferJob> stored{kept};
    for (int i = 0; i < 1000; ++i) {
        auto done = job_for("done" + std::to_string(i), dir / "done");
        done.status = TransferStatus::completed();
        done.finished_at = 1000 + i;
        stored.push_back(done);
    }
    TempDir storage;
    std::ofstream(storage / "transfers.json") << transfer_jobs_to_text(stored);
    rt::block_on(manager->restore_transfer_journal(storage / "transfers.json"));

    EXPECT_TRUE(wait_for([&] { return uploads() == 0; })) << "the kept upload is aborted";
    EXPECT_TRUE(wait_for([&] { return !manager->get_transfer(kept.id); })) << "then its job leaves";
    rt::block_on(manager->flush_transfer_journal());
    auto saved = transfer_jobs_from_text(read_file(storage / "transfers.json"));
    EXPECT_EQ(saved.size(), 1000u);
    EXPECT_TRUE(std::none_of(saved.begin(), saved.end(), [&](const auto& j) { return j.id == kept.id; }));
}

// A wrong region is found through the bucket's location once; when the location is the region
// already used, the first error stands.
TEST_F(UploadTest, AnUploadIsRepeatedOnceInTheBucketsOwnRegion) {
    auto& p = through_proxy();
    boto("create_bucket",
         {{"Bucket", "far-bucket"}, {"CreateBucketConfiguration", {{"LocationConstraint", "eu-west-1"}}}});
    write_pattern_file(dir / "src", MiB);
    const auto moved = S3FaultProxy::reply(301, S3FaultProxy::error_xml("PermanentRedirect", "Elsewhere"));
    struct Case {
        const char* bucket;
        bool completes;
    };
    for (const Case& c : {Case{"far-bucket", true}, Case{"upload-bucket", false}}) {
        p.add_rule({.method = "PUT", .path_contains = std::string("/") + c.bucket + "/k", .times = 1, .fault = moved});
        LogCapture log;
        auto job =
            new_transfer_job(TransferType::Upload, "p1", c.bucket, "us-east-1", "k", (dir / "src").string(), MiB);
        run_one(job);
        EXPECT_TRUE(
            log.contains("Upload failed using configured region Some(\"us-east-1\"); checking the bucket region "
                         "once before returning the error: "))
            << c.bucket;
        if (c.completes) {
            EXPECT_EQ(status(job.id), TransferStatus::completed()) << status(job.id).message();
            EXPECT_EQ(digest(c.bucket, "k")["size"], MiB);
        } else {
            EXPECT_TRUE(
                status(job.id).message().starts_with("S3 error: Single-part upload failed for s3://upload-bucket/k: "))
                << status(job.id).message();
        }
    }
}

}  // namespace
}  // namespace av::test
