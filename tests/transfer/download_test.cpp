// Downloads from moto_server (directly or through the fault proxy) and from a fake S3 that stalls:
// the bytes equal what boto3 reads, destinations are never replaced by accident, and nothing
// half-written is ever left behind.
#include "transfer/download.hpp"
#include "http_test_server.hpp"
#include "log_capture.hpp"
#include "s3_fault_proxy.hpp"
#include "s3_test_client.hpp"
#include "transfer/download_file.hpp"
#include "transfer_fixture.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace av::test {
namespace {
namespace fs = std::filesystem;

// Source files are written to dir, beside "out" and not in it, so whatever a test finds in "out"
// was put there by the download or by the test itself.
class DownloadTest : public TransferTest {
protected:
    DownloadTest() {
        make_bucket("data-bucket");
        fs::create_directory(dir / "out");
    }

    // Uploads through boto and not through the code under test. Base64 carries arbitrary bytes
    // inside the call's arguments. The ASSERT leaves only this helper: a failed upload marks the
    // test as failed, but its body goes on.
    void put(const std::string& key, const fs::path& from) {
        std::ifstream in(from, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        auto answer = boto("put_object", {{"Bucket", "data-bucket"}, {"Key", key}, {"Body_b64", base64(bytes.str())}});
        ASSERT_FALSE(answer.contains("error")) << answer.dump();
    }

    // The folder of `to` must exist, since the destination is opened here, before the job is
    // queued. An existing file at `to` does not throw at this point; it shows as a failed status
    // once the job runs. Copies of the job share the one opened destination. A size of 0 means the
    // size is not known yet.
    TransferJob download_job(const std::string& key, const fs::path& to, std::uint64_t size, bool replace = false) {
        auto job = new_transfer_job(TransferType::Download, "p1", "data-bucket", std::nullopt, key, to.string(), size);
        job.download_destination = std::make_shared<const DownloadDestination>(open_download_destination(to, replace));
        return job;
    }

    // Recursive, so a leftover in a subfolder is found too; folders are listed as well as files.
    // Sorted for the same reason as any directory listing: the iteration order is unspecified.
    std::vector<std::string> names_in(const fs::path& folder) {
        std::vector<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(folder)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(DownloadTest, TheFileHoldsWhatBoto3Reads) {
    add_profile("p1");
    // The 3 extra bytes keep the size off a whole number of MiB, so the end of the object is an
    // uneven piece.
    write_pattern_file(dir / "src", 21 * MiB + 3);
    put("data/file.bin", dir / "src");
    auto job = download_job("data/file.bin", dir / "out/file.bin", 0);
    run_one(job);
    ASSERT_EQ(status(job.id), TransferStatus::completed()) << status(job.id).message();
    EXPECT_EQ(sha256_of_file(dir / "out/file.bin"), digest("data-bucket", "data/file.bin")["sha256"]);
    EXPECT_EQ(manager->get_transfer(job.id)->total_bytes, 21 * MiB + 3);  // queued without a size
    EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{"file.bin"});
}

TEST_F(DownloadTest, AnEmptyObjectGivesAnEmptyFile) {
    add_profile("p1");
    boto("put_object", {{"Bucket", "data-bucket"}, {"Key", "empty"}, {"Body", ""}});
    // Here 0 is the true size and also the value for an unknown one. Either way the job must
    // complete and create the file, although no byte arrives to be written.
    auto job = download_job("empty", dir / "out/empty", 0);
    run_one(job);
    ASSERT_EQ(status(job.id), TransferStatus::completed()) << status(job.id).message();
    EXPECT_EQ(fs::file_size(dir / "out/empty"), 0u);
}

TEST_F(DownloadTest, AnExistingFileIsRefusedBeforeAnyByte) {
    add_profile("p1");
    boto("put_object", {{"Bucket", "data-bucket"}, {"Key", "k"}, {"Body", "new"}});
    std::ofstream(dir / "out/k") << "old";
    auto job = download_job("k", dir / "out/k", 3);
    run_one(job);
    // The detail thrown for an occupied destination reaches the status with "IO error: " in front.
    EXPECT_EQ(status(job.id), TransferStatus::failed("IO error: The download destination already exists"));
    std::ifstream in(dir / "out/k");
    std::string text;
    in >> text;
    EXPECT_EQ(text, "old");
    EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{"k"});

    // The same destination with the replace flag set. The first job left "old" in place, so this
    // also shows that the refusal did not stand in the way of a later download.
    auto replacing = download_job("k", dir / "out/k", 3, true);
    run_one(replacing);
    ASSERT_EQ(status(replacing.id), TransferStatus::completed());
    std::ifstream again(dir / "out/k");
    again >> text;
    EXPECT_EQ(text, "new");
}

TEST_F(DownloadTest, AJobFromAnEarlierRunHasNoDestination) {
    add_profile("p1");
    boto("put_object", {{"Bucket", "data-bucket"}, {"Key", "k"}, {"Body", "x"}});
    // Built without download_job, so download_destination stays unset. The path string in the job
    // is not enough to write to: the job fails with a text asking the user to queue it again.
    auto job =
        new_transfer_job(TransferType::Download, "p1", "data-bucket", std::nullopt, "k", (dir / "out/k").string(), 1);
    run_one(job);
    EXPECT_EQ(status(job.id),
              TransferStatus::failed("IO error: Missing download destination. Queue the download again."));
}

TEST_F(DownloadTest, ACutConnectionFailsAndLeavesNothing) {
    S3FaultProxy proxy(moto.port());
    add_profile("p1", proxy.endpoint());
    write_pattern_file(dir / "src", 4 * MiB);
    put("k", dir / "src");
    // Cut with its length announced, cut with no length at all, and a short length announced.
    const S3FaultProxy::Fault faults[] = {S3FaultProxy::truncate_body(MiB), S3FaultProxy::cut_unframed(MiB),
                                          S3FaultProxy::short_length(MiB)};
    for (const auto& fault : faults) {
        // Three faults with two queued sizes make six downloads. With 0 the job brings no expected
        // length of its own, so the break has to be noticed from the answer; with 4 MiB the job's
        // size is there to compare with.
        for (std::uint64_t queued_size : {std::uint64_t{0}, 4 * MiB}) {
            // Tells the six rounds apart in a failure message: the fault kind times ten, plus 1
            // when the size was queued.
            SCOPED_TRACE(static_cast<int>(fault.kind) * 10 + (queued_size > 0));
            proxy.clear_rules();
            // times = -1 applies the fault to each matching request, so asking again for the rest
            // cannot rescue the download.
            proxy.add_rule({.method = "GET", .path_contains = "/data-bucket/k", .times = -1, .fault = fault});
            auto job = download_job("k", dir / "out/k", queued_size);
            run_one(job);
            EXPECT_EQ(status(job.id).kind(), TransferStatus::Kind::Failed);
            EXPECT_TRUE(status(job.id).message().starts_with("S3 error: ")) << status(job.id).message();
            // Also needed by the next round: it downloads to the same name without the replace
            // flag.
            EXPECT_TRUE(names_in(dir / "out").empty());
        }
    }
}

TEST_F(DownloadTest, AWrongRegionIsHealedOnceAndRemembered) {
    S3FaultProxy proxy(moto.port());
    add_profile("p1", proxy.endpoint());
    boto("create_bucket",
         {{"Bucket", "far-bucket"}, {"CreateBucketConfiguration", {{"LocationConstraint", "eu-west-1"}}}});
    boto("put_object", {{"Bucket", "far-bucket"}, {"Key", "k"}, {"Body", "far"}});
    // Only the first GET gets the redirect. The repeat reaches moto, so the job completes only if
    // it asks again after the 301.
    proxy.add_rule({.method = "GET",
                    .path_contains = "/far-bucket/k",
                    .times = 1,
                    .fault = S3FaultProxy::reply(301, S3FaultProxy::error_xml("PermanentRedirect", "Elsewhere"))});
    // Must exist before the job runs to catch the line about region discovery.
    LogCapture log;
    // The job names us-east-1 while the bucket was created in eu-west-1. It is built by hand
    // because download_job is tied to data-bucket and passes no region.
    auto job =
        new_transfer_job(TransferType::Download, "p1", "far-bucket", "us-east-1", "k", (dir / "out/k").string(), 3);
    job.download_destination =
        std::make_shared<const DownloadDestination>(open_download_destination(dir / "out/k", false));
    run_one(job);
    ASSERT_EQ(status(job.id), TransferStatus::completed()) << status(job.id).message();
    EXPECT_TRUE(log.contains("download transfer failed, attempting region discovery: "));
    // The discovered region is kept for this profile and bucket, so a later request can start with
    // the right one.
    EXPECT_EQ(s3->cached_bucket_region(profiles->lookup_profile("p1"), "far-bucket"), "eu-west-1");
}

// A fake S3 whose object sends its head and a first piece of the body, then nothing more.
TEST_F(DownloadTest, AStallInTheBodyGivesTheStallText) {
    HttpTestServer server;
    server.on_any([](const RecordedRequest&) {
        auto reply = HttpReply::text(200, std::string(1000, 'x'));
        // The body goes out 100 bytes at a time, and the pause after a piece lasts until the
        // client hangs up. The client thus sees 100 of the 1000 bytes and then silence on an open
        // connection.
        reply.piece_size = 100;
        reply.piece_delay = kUntilClientLeaves;
        return reply;
    });
    add_profile("p1", server.base_url());
    auto timing = manager->timing();
    // The limit for the response stays far above the one for a body chunk, so it is the 300 ms
    // between chunks that runs out. Nobody has to wait a real minute for it.
    timing.s3_response = std::chrono::seconds(10);
    timing.body_chunk = std::chrono::milliseconds(300);
    manager->set_timing(timing);
    auto job = download_job("k", dir / "out/k", 1000);
    run_one(job);
    // The message is fixed text: it speaks of 60 seconds even though the limit was set to 300 ms
    // here.
    EXPECT_EQ(status(job.id),
              TransferStatus::failed("S3 error: Download stalled for 60 seconds. Check the connection and retry."));
    EXPECT_TRUE(names_in(dir / "out").empty());
}

TEST_F(DownloadTest, CancellingLeavesNoTemporaryFile) {
    add_profile("p1");
    write_pattern_file(dir / "src", 2 * MiB);
    put("k", dir / "src");
    auto job = download_job("k", dir / "out/k", 2 * MiB);
    // 2 MiB at 256 KiB per second take about 8 seconds, which leaves time to see the temporary
    // file and cancel while the download is still running.
    job.bandwidth_limit = 256 * 1024;
    rt::block_on(manager->enqueue_transfers({job}));
    start_transfer_queue(manager, s3, profiles);
    // Waits for the temporary file to appear, so that the cancel meets a download that has
    // something to clean up.
    ASSERT_TRUE(wait_for([&] { return !names_in(dir / "out").empty(); }));
    EXPECT_TRUE(names_in(dir / "out")[0].starts_with(".ambrel-data-"));
    EXPECT_TRUE(manager->cancel_transfer(job.id));
    ASSERT_TRUE(wait_for([&] { return manager->is_idle(); }));
    // Polls instead of looking once, so the test does not depend on the file being gone at the
    // very moment the manager reports idle.
    EXPECT_TRUE(wait_for([&] { return names_in(dir / "out").empty(); }));
    EXPECT_EQ(status(job.id), TransferStatus::cancelled());
}

TEST_F(DownloadTest, CancellingStopsTheRequestInFlightAtOnce) {
    HttpTestServer server;
    server.on_any([](const RecordedRequest&) {
        auto reply = HttpReply::text(200, std::string(1 << 20, 'x'));
        // 1 MiB in pieces of 1024 bytes makes 1024 pieces; at 50 ms each the whole body would take
        // about 51 seconds. The server seeing the client leave within 5 seconds can therefore only
        // come from the cancel.
        reply.piece_size = 1024;
        reply.piece_delay = std::chrono::milliseconds(50);
        return reply;
    });
    add_profile("p1", server.base_url());
    auto job = download_job("k", dir / "out/k", 1 << 20);
    rt::block_on(manager->enqueue_transfers({job}));
    start_transfer_queue(manager, s3, profiles);
    // Cancelling only after some bytes have been counted makes sure the request is in the middle
    // of its body, not still waiting in the queue or connecting.
    ASSERT_TRUE(wait_for([&] { return manager->get_transfer(job.id)->processed_bytes > 0; }));
    EXPECT_TRUE(manager->cancel_transfer(job.id));
    EXPECT_TRUE(server.wait_until([](const auto& requests) { return !requests.empty() && requests[0].client_left; },
                                  std::chrono::seconds(5)));
    ASSERT_TRUE(wait_for([&] { return manager->is_idle(); }));
    EXPECT_TRUE(wait_for([&] { return names_in(dir / "out").empty(); }));
}

TEST_F(DownloadTest, PacedDownloadTakesAtLeastSizeOverLimit) {
    add_profile("p1");
    write_pattern_file(dir / "src", MiB);
    put("k", dir / "src");
    auto job = download_job("k", dir / "out/k", MiB);
    job.bandwidth_limit = 512 * 1024;
    auto started = std::chrono::steady_clock::now();
    run_one(job);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(status(job.id), TransferStatus::completed()) << status(job.id).message();
    // The last piece may go at its own deadline: no sooner than (size - piece) / limit.
    EXPECT_GE(took, std::chrono::milliseconds((MiB - 16384) * 1000 / (512 * 1024)));
}

// Large objects come in ranges, several at once: here ranges of 1 MiB, so that a small object is
// large. The first request asks for the whole object and is read for its first range only.
class RangedDownloadTest : public DownloadTest {
protected:
    static constexpr std::uint64_t kSize = 9 * MiB + 3;  // ten ranges, the last of 3 bytes

    RangedDownloadTest() {
        // This setting outlives the fixture object, unlike the manager's concurrency set next,
        // which is why the destructor has to undo it.
        testing::set_download_range_bytes(MiB);
        manager->set_part_concurrency(4);
        write_pattern_file(dir / "src", kSize);
        put("k", dir / "src");
    }
    // Puts the normal range size back; otherwise tests that run later in the same process would
    // also download in ranges of 1 MiB.
    ~RangedDownloadTest() override { testing::set_download_range_bytes(kDownloadRangeBytes); }

    // The first answer as the server gives it, then `fault` for the ranges of `key`.
    void fault_ranges(S3FaultProxy& proxy, S3FaultProxy::Fault fault, int times, const std::string& key = "k") {
        // A delay of zero changes nothing; the rule is there to use up the first matching GET, the
        // one for the whole object. The second rule then meets the range requests. Swapping the
        // two would put the fault on the first answer.
        proxy.add_rule({.method = "GET",
                        .path_contains = "/data-bucket/" + key,
                        .times = 1,
                        .fault = S3FaultProxy::delay(std::chrono::milliseconds(0))});
        proxy.add_rule({.method = "GET", .path_contains = "/data-bucket/" + key, .times = times, .fault = fault});
    }

    // A copy of the object under a key of its own, so that the rules of one case never meet a
    // request of a failed download before it that was still on its way.
    std::string copy_of_object(int n) {
        // The slash after the number keeps the keys apart for path_contains:
        // "/data-bucket/case1/k" contains neither "/data-bucket/k" nor the path of another case.
        std::string key = "case" + std::to_string(n) + "/k";
        auto answer = boto("copy_object", {{"Bucket", "data-bucket"}, {"Key", key}, {"CopySource", "data-bucket/k"}});
        EXPECT_FALSE(answer.contains("error")) << answer.dump();
        return key;
    }
};

TEST_F(RangedDownloadTest, RangesTogetherHoldTheObject) {
    S3FaultProxy proxy(moto.port());
    add_profile("p1", proxy.endpoint());
    for (std::uint64_t queued_size : {std::uint64_t{0}, kSize}) {
        SCOPED_TRACE(queued_size);
        // The proxy keeps counting across both rounds, so each round compares with the count at
        // its own start.
        auto before = proxy.count("GET", "/data-bucket/k");
        auto job = download_job("k", dir / "out/k", queued_size);
        run_one(job);
        ASSERT_EQ(status(job.id), TransferStatus::completed()) << status(job.id).message();
        EXPECT_EQ(sha256_of_file(dir / "out/k"), sha256_of_file(dir / "src"));
        EXPECT_EQ(manager->get_transfer(job.id)->total_bytes, kSize);
        EXPECT_EQ(manager->get_transfer(job.id)->processed_bytes, kSize);
        // The whole-object request, read for its first range, and one request per other range.
        EXPECT_EQ(proxy.count("GET", "/data-bucket/k") - before, 10);
        // The second round writes to the same name without the replace flag and would be refused
        // if the file stayed.
        fs::remove(dir / "out/k");
    }
}

// One part at a time, or a bandwidth limit: one answer for the whole object. When it breaks off,
// its rest comes as a range, and the file is then checked against the object's MD5 as a whole.
TEST_F(RangedDownloadTest, OneAnswerUnderABandwidthLimitOrOnePart) {
    // The cut comes after 307200 of the object's 9437187 bytes, so the second request has 9129987
    // left to fetch.
    constexpr std::size_t kCut = 300 * 1024;
    // Either a concurrency of 1 or a limit is enough to get a single answer: the "bandwidth limit"
    // case keeps four parts allowed and still expects one request. Its 64 MiB per second are
    // generous enough to cost 9 MiB only about 0.14 seconds. In the last case the substituted rest
    // has exactly the missing length, so no length check can catch it and the MD5 has to.
    struct Case {
        const char* name;
        std::size_t concurrency;
        std::uint64_t limit;
        std::vector<S3FaultProxy::Fault> faults;  // one request each, in turn
        int requests;
        const char* failure;  // nothing: the download completes
    } cases[] = {
        {"one part", 1, 0, {}, 1, nullptr},
        {"bandwidth limit", 4, 64 * MiB, {}, 1, nullptr},
        {"cut, rest asked again", 1, 0, {S3FaultProxy::truncate_body(kCut)}, 2, nullptr},
        {"cut, rest of other bytes",
         1,
         0,
         {S3FaultProxy::truncate_body(kCut), S3FaultProxy::replace_body(std::string(kSize - kCut, 'z'))},
         2,
         "do not match the object's ETag"},
    };
    S3FaultProxy proxy(moto.port());
    add_profile("p1", proxy.endpoint());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        proxy.clear_rules();
        // Each rule serves one request and they apply in the order added: the first fault hits the
        // whole-object answer, the second the request for the rest. Requests beyond the list go
        // through untouched.
        for (const auto& fault : c.faults)
            proxy.add_rule({.method = "GET", .path_contains = "/data-bucket/k", .times = 1, .fault = fault});
        manager->set_part_concurrency(c.concurrency);
        auto before = proxy.count("GET", "/data-bucket/k");
        auto job = download_job("k", dir / "out/k", kSize);
        // A limit of 0 in the table leaves the job's own setting alone.
        if (c.limit) job.bandwidth_limit = c.limit;
        run_one(job);
        EXPECT_EQ(proxy.count("GET", "/data-bucket/k") - before, c.requests);
        if (!c.failure) {
            ASSERT_EQ(status(job.id), TransferStatus::completed()) << status(job.id).message();
            EXPECT_EQ(sha256_of_file(dir / "out/k"), sha256_of_file(dir / "src"));
            fs::remove(dir / "out/k");
        } else {
            EXPECT_EQ(status(job.id).kind(), TransferStatus::Kind::Failed);
            EXPECT_NE(status(job.id).message().find(c.failure), std::string::npos) << status(job.id).message();
            EXPECT_TRUE(names_in(dir / "out").empty());
        }
    }
}

// A range answer that breaks off or falls short is asked again for its rest; one that keeps doing
// so, or answers another place than asked, fails the download and leaves nothing behind.
TEST_F(RangedDownloadTest, BrokenRangesAreAskedAgainOrFailTheDownload) {
    // The body has the full length of a range, but the header places it at the first MiB, which is
    // never among the faulted range requests. Only comparing Content-Range with what was asked
    // reveals this; written without that check, the bytes would land in the wrong place.
    S3FaultProxy::Fault wrong_place_reply = S3FaultProxy::reply(206, std::string(MiB, 'z'));
    wrong_place_reply.headers = {{"Content-Range", "bytes 0-1048575/" + std::to_string(kSize)}};
    // times is 1 where a repeat should succeed and -1 where each repeat meets the same fault. In
    // the "every time" cases an answer still brings 1024 bytes, so a 1 MiB range would need 1024
    // of them; the download has to give up although it makes some progress.
    struct Case {
        const char* name;
        S3FaultProxy::Fault fault;
        int times;
        const char* failure;  // nothing: the download completes
    } cases[] = {
        {"cut once", S3FaultProxy::truncate_body(300 * 1024), 1, nullptr},
        {"cut unframed once", S3FaultProxy::cut_unframed(300 * 1024), 1, nullptr},
        {"short once", S3FaultProxy::short_length(300 * 1024), 1, nullptr},
        {"cut every time", S3FaultProxy::truncate_body(1024), -1, "S3 error: "},
        {"short every time", S3FaultProxy::short_length(1024), -1, "S3 error: "},
        {"another place", wrong_place_reply, -1, "instead of bytes"},
        // The second range, of its own length, with other bytes: only the object's MD5 tells.
        {"other bytes", S3FaultProxy::replace_body(std::string(MiB, 'z')), 1, "do not match the object's ETag"},
    };
    S3FaultProxy proxy(moto.port());
    add_profile("p1", proxy.endpoint());
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Incremented first, so the keys run from case1/k upwards. The copy is made before the
        // rules are set.
        const auto key = copy_of_object(++n);
        proxy.clear_rules();
        fault_ranges(proxy, c.fault, c.times, key);
        auto job = download_job(key, dir / "out/k", kSize);
        run_one(job);
        if (!c.failure) {
            ASSERT_EQ(status(job.id), TransferStatus::completed()) << status(job.id).message();
            EXPECT_EQ(sha256_of_file(dir / "out/k"), sha256_of_file(dir / "src"));
            // Exactly the object's size: bytes from a broken answer and from the request for its
            // rest must not be counted twice.
            EXPECT_EQ(manager->get_transfer(job.id)->processed_bytes, kSize);
            fs::remove(dir / "out/k");
        } else {
            EXPECT_EQ(status(job.id).kind(), TransferStatus::Kind::Failed);
            EXPECT_NE(status(job.id).message().find(c.failure), std::string::npos) << status(job.id).message();
            EXPECT_TRUE(names_in(dir / "out").empty());
        }
    }
}

TEST_F(RangedDownloadTest, TheObjectChangingMidwayFailsTheDownload) {
    S3FaultProxy proxy(moto.port());
    add_profile("p1", proxy.endpoint());
    // The object is overwritten after the first answer has started and before the next request is
    // passed on. The first range thus belongs to the old object, while the ranges after it meet
    // one of 7 bytes. Mixing the two would give a file that never existed on the server.
    fault_ranges(proxy, S3FaultProxy::act_first([this] {
                     boto("put_object", {{"Bucket", "data-bucket"}, {"Key", "k"}, {"Body", "changed"}});
                 }),
                 1);
    auto job = download_job("k", dir / "out/k", kSize);
    run_one(job);
    // The text tells the user to retry: the job ends as failed and does not start over by itself.
    EXPECT_EQ(status(job.id), TransferStatus::failed("S3 error: The object changed on the server while it was "
                                                     "downloaded. Retry the download."));
    EXPECT_TRUE(names_in(dir / "out").empty());
}

TEST_F(RangedDownloadTest, CancellingStopsEveryRange) {
    S3FaultProxy proxy(moto.port());
    add_profile("p1", proxy.endpoint());
    // The ranges trickle in: only a cancel ends this download in time.
    fault_ranges(proxy, S3FaultProxy::drip(std::chrono::milliseconds(20)), -1);
    auto job = download_job("k", dir / "out/k", kSize);
    rt::block_on(manager->enqueue_transfers({job}));
    start_transfer_queue(manager, s3, profiles);
    // The first answer is not slowed down, so this point comes quickly. By then a full range's
    // worth of bytes has been counted, and the temporary file has content to throw away.
    ASSERT_TRUE(wait_for([&] { return manager->get_transfer(job.id)->processed_bytes >= MiB; }));
    // Four requests mean the whole-object one and at least three ranges, so the cancel has to stop
    // several dripping transfers and not just one.
    ASSERT_TRUE(wait_for([&] { return proxy.count("GET", "/data-bucket/k") >= 4; }));
    EXPECT_TRUE(manager->cancel_transfer(job.id));
    // Idle has to come although the ranges still had most of their bytes to go; one range left
    // running would keep the manager busy or its file in the folder.
    ASSERT_TRUE(wait_for([&] { return manager->is_idle(); }));
    EXPECT_EQ(status(job.id), TransferStatus::cancelled());
    EXPECT_TRUE(wait_for([&] { return names_in(dir / "out").empty(); }));
}

}  // namespace
}  // namespace av::test
