// The multipart abort guard and part bodies on retry, against moto behind a counting proxy: an
// unfinished upload is aborted exactly once, whether its owner aborts, drops the guard or is
// cancelled mid-part; a completed one never; a part's body is read again from its source.
#include "boto3_calls.hpp"
#include "counting_source.hpp"
#include "eventually.hpp"
#include "log_capture.hpp"
#include "moto_server.hpp"
#include "s3_fault_proxy.hpp"
#include "s3_test_client.hpp"
#include "s3client_fixture.hpp"
#include "temp_dir.hpp"

#include "storage/client.hpp"
#include "storage/multipart.hpp"

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fstream>
#include <thread>

namespace av {
namespace {

using namespace std::chrono_literals;
using test::error_of;
using test::eventually;
using test::run;
using test::S3FaultProxy;

// Passed to the client as its secret key. AbortFailures searches the refusal text and the captured
// log lines for it, so the value must stay one that no expected message contains.
constexpr const char* kSecret = "multipart-secret-key";

// Owns an upload and its guard, and is cancelled while its part is in flight.
rt::awaitable<void> upload_one_part(S3ClientHandle client, std::string bucket, std::string key) {
    // The handle and the strings are taken by value, so the coroutine frame owns them. References
    // to a caller's temporaries could dangle once the coroutine is suspended.
    s3::CreateMultipartUploadRequest create{bucket, key};
    std::string upload_id = co_await client->create_multipart_upload(std::move(create));
    // The guard exists before the part starts. Cancelling upload_part unwinds this frame and
    // destroys the guard while it is still armed, and that is what starts the abort.
    auto guard = new_multipart_abort_guard(client, bucket, key, upload_id);
    s3::UploadPartRequest part{bucket, key, upload_id, 1, std::string("part")};
    co_await client->upload_part(std::move(part));
    // Reached only when the part succeeded; a cancelled or failed part leaves the guard armed.
    guard.disarm();
}

// Gives 0 when the task finishes first and 1 when the timer does. A task that throws early does
// not end the race: the timer then still runs to the limit and the result is 1.
rt::awaitable<std::size_t> race_against(rt::awaitable<void> task, std::chrono::milliseconds limit) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
    // The operator cancels the loser and resumes only after both sides have ended, so a cancelled
    // task has already unwound and dropped its guard when this returns.
    auto result = co_await (std::move(task) || timer.async_wait(boost::asio::use_awaitable));
    co_return result.index();
}

// The client under test talks to moto through the proxy, while the boto3 helpers use moto's own
// endpoint. Setup and checks therefore never show up in the proxy's counts.
class MultipartTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The moto server is shared and not reset here, so a new bucket per test keeps uploads
        // left by one test out of another's open_uploads list.
        bucket = test::fresh_bucket("multipart");
        test::setup_buckets(moto.endpoint(), Json::array({{{"do", "bucket"}, {"name", bucket}}}));
    }

    // Creating an upload is a POST, so it changes neither the DELETE count in aborts() nor the PUT
    // counts of the part tests.
    std::string start_upload(const std::string& key) {
        s3::CreateMultipartUploadRequest create{bucket, key};
        return run(client->create_multipart_upload(std::move(create)));
    }
    // "key upload-id" of the uploads still open, as boto3 lists them.
    Json open_uploads() {
        // One step is sent, so its answer is element 0 of the result, for example ["explicit
        // <upload id>"], or an empty array when nothing is open.
        return test::setup_buckets(moto.endpoint(), Json::array({{{"do", "open_uploads"}, {"bucket", bucket}}}))[0];
    }
    // An abort is the DELETE that carries an uploadId query; deleting an object has none and is
    // not counted.
    int aborts() const { return proxy.count("DELETE", "uploadId="); }

    test::MotoServer& moto = test::MotoServer::shared();
    S3FaultProxy proxy{moto.port()};
    // Only the handle is kept, and the TestS3Client around it ends with this initializer. The
    // member stands after the proxy because it needs the proxy's endpoint, and so it is also
    // destroyed first.
    S3ClientHandle client = std::move(test::TestS3Client(proxy.endpoint(), {"AKID", kSecret}).client);
    std::string bucket;
};

TEST_F(MultipartTest, ACompletedUploadIsNeverAborted) {
    // The slash, the non-ASCII letter, the space and the plus sign each need care in a URL. The
    // part, the completion and the later boto3 read must all arrive at the same key.
    const std::string key = "done/ü a+b";
    std::string id = start_upload(key);
    {
        auto guard = new_multipart_abort_guard(client, bucket, key, id);
        EXPECT_TRUE(guard.armed());
        s3::UploadPartRequest part{bucket, key, id, 1, std::string("only part")};
        std::string etag = run(client->upload_part(std::move(part)));
        s3::CompleteMultipartUploadRequest complete{bucket, key, id, {{1, etag}}};
        run(client->complete_multipart_upload(std::move(complete)));
        // Disarming comes after the completion has succeeded. If completing threw, the guard would
        // leave the scope armed and the upload would still be aborted.
        guard.disarm();
        EXPECT_FALSE(guard.armed());
        run(abort_multipart_upload(guard));  // nothing left to abort
    }
    // Read with boto3 straight from moto, so the check depends on neither the client under test
    // nor the proxy.
    Json read = test::boto3_call(moto.endpoint(), "get_object", {{"Bucket", bucket}, {"Key", key}});
    EXPECT_EQ(test::unbase64(read["Body_b64"].get<std::string>()), "only part");
    run(client->list_buckets());  // a later request: a stray abort would have gone out by now
    EXPECT_EQ(aborts(), 0);
}

TEST_F(MultipartTest, AnExplicitAbortSendsOneRequest) {
    std::string id = start_upload("explicit");
    // Seeing the upload open first gives the empty list further down its meaning: the abort
    // removed it.
    EXPECT_EQ(open_uploads(), Json::array({"explicit " + id}));
    {
        auto guard = new_multipart_abort_guard(client, bucket, "explicit", id);
        run(abort_multipart_upload(guard));
        EXPECT_FALSE(guard.armed());
        run(abort_multipart_upload(guard));  // returns at once
    }
    run(client->list_buckets());
    // Three places could have sent a request: the first abort, the second call and the guard's
    // destructor. Only the first did, because it left the guard disarmed.
    EXPECT_EQ(aborts(), 1);
    EXPECT_EQ(open_uploads(), Json::array());
    s3::ListPartsRequest parts{bucket, "explicit", id};
    try {
        run(client->list_parts(std::move(parts)));
        ADD_FAILURE() << "the aborted upload is still there";
    } catch (const s3::S3Failure& f) {
        EXPECT_EQ(f.code(), "NoSuchUpload");
    }
}

TEST_F(MultipartTest, AGuardReleasedArmedAbortsOnceInTheBackground) {
    std::string id = start_upload("dropped");
    {
        auto guard = new_multipart_abort_guard(client, bucket, "dropped", id);
        auto moved = std::move(guard);  // the moved-from guard is disarmed
        EXPECT_FALSE(guard.armed());
        EXPECT_TRUE(moved.armed());
    }
    // The test holds nothing it could wait on for the background abort, so it polls. Both
    // conditions are needed, since the request can be counted before moto has dropped the upload.
    EXPECT_TRUE(eventually([&] { return aborts() == 1 && open_uploads().empty(); }));
    run(client->list_buckets());
    // Both guard objects have been destroyed by now. Had the move left the source armed, two
    // aborts would have been counted.
    EXPECT_EQ(aborts(), 1);
}

TEST_F(MultipartTest, CancellingTheOwnerMidPartAbortsOnceInTheBackground) {
    // The owner creates its upload well within the limit; its part is held back far longer.
    proxy.add_rule({.method = "PUT", .query_has = "partNumber", .fault = S3FaultProxy::delay(8000ms)});
    auto started = std::chrono::steady_clock::now();
    // Index 1 means the 1500 ms timer won while the part was still held back.
    EXPECT_EQ(run(race_against(upload_one_part(client, bucket, "cancelled"), 1500ms)), 1u);
    // The part is delayed by 8000 ms, so ending in under 6000 ms shows that cancellation cut the
    // request short instead of waiting for its answer.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 6000ms);
    EXPECT_TRUE(eventually([&] { return aborts() == 1 && open_uploads().empty(); }));
    // Cancellation must not be taken for a failure worth retrying, which would send the part a
    // second time.
    EXPECT_EQ(proxy.count("PUT", "partNumber"), 1);
}

TEST_F(MultipartTest, AbortFailures) {
    // Refused: the full text names the upload and the object, never the secret.
    auto guard = new_multipart_abort_guard(client, bucket, "k", "no-such-upload");
    // No upload with this ID was ever started, so the server itself refuses the abort.
    std::string refused = error_of([&] { run(abort_multipart_upload(guard)); });
    EXPECT_TRUE(refused.starts_with("S3 error: Failed to abort multipart upload no-such-upload for s3://" + bucket +
                                    "/k: The multipart upload is no longer on the server."))
        << refused;
    EXPECT_EQ(refused.find(kSecret), std::string::npos);

    // Too slow: the time limit's own text.
    std::string id = start_upload("slow");
    proxy.add_rule({.method = "DELETE", .times = -1, .fault = S3FaultProxy::delay(3000ms)});
    auto slow = new_multipart_abort_guard(client, bucket, "slow", id);
    // The delay is ten times the 300 ms limit passed here, so the limit runs out well before an
    // answer can arrive.
    EXPECT_EQ(error_of([&] { run(abort_multipart_upload(slow, 300ms)); }),
              "S3 error: Aborting multipart upload " + id + " timed out after 60 seconds");
    // A timed-out abort disarms the guard as well, so destroying it at the end of the test starts
    // no second attempt.
    EXPECT_FALSE(slow.armed());
    // Without this the background abort below would be held back by the same delay rule.
    proxy.clear_rules();

    // In the background a failure is only logged.
    test::LogCapture log;
    { auto dropped = new_multipart_abort_guard(client, bucket, "k", "no-such-upload"); }
    // The line is the background prefix followed by the same refusal text that an explicit abort
    // throws, so a change to either wording shows up here.
    const std::string expected =
        "[error] [ambrel_data_lib::s3::multipart] Best-effort abort failed for multipart "
        "upload no-such-upload at s3://" +
        bucket +
        "/k: S3 error: Failed to abort multipart "
        "upload no-such-upload for s3://" +
        bucket + "/k: The multipart upload is no longer on the server.";
    EXPECT_TRUE(eventually([&] { return log.contains(expected); }));
    for (const auto& line : log.lines()) EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
}

TEST_F(MultipartTest, PartBodiesAreReadAgainFromTheirSourceOnRetry) {
    // 5 MiB is the smallest size S3 accepts for a part that is not the last, so this part can be
    // followed by a second, tiny one.
    const std::string first(5 * 1024 * 1024, 'f');
    test::TempDir dir;
    // "head-" is 5 bytes, hence the offset 5 below. Bytes of the head or tail in the object would
    // reveal a wrong range. The temporary stream closes at the end of the statement, so the file
    // is complete before it is read.
    std::ofstream(dir / "source", std::ios::binary) << "head-" << first << "-tail";
    // Shared with the request, so the test can still read the rewind count after the upload.
    auto second = std::make_shared<test::CountingSource>("the second part");
    std::string id = start_upload("retried");

    // The server takes each part, then the answer is lost: the retry sends the whole part again.
    for (const char* part : {"partNumber=1&", "partNumber=2&"})
        proxy.add_rule({.method = "PUT", .path_contains = part, .fault = S3FaultProxy::reset_after()});
    s3::UploadPartRequest file_part{bucket, "retried", id, 1, http::FileRange{dir / "source", 5, first.size()}};
    std::string e1 = run(client->upload_part(std::move(file_part)));
    s3::UploadPartRequest source_part{bucket, "retried", id, 2, second};
    std::string e2 = run(client->upload_part(std::move(source_part)));
    // Two parts with two attempts each: the first answer to each part is lost, the second arrives.
    EXPECT_EQ(proxy.count("PUT", "partNumber"), 4);
    // The retry can only send the whole text again if the source was taken back to its start.
    EXPECT_GE(second->rewinds, 1);

    s3::ListPartsRequest list{bucket, "retried", id};
    auto parts = run(client->list_parts(std::move(list)));
    // Four requests leave two parts, because sending the same part number again replaces the
    // earlier one.
    ASSERT_EQ(parts.parts.size(), 2u);
    EXPECT_EQ(parts.parts[0].size, static_cast<std::int64_t>(first.size()));
    EXPECT_EQ(parts.parts[1].size, 15);
    s3::CompleteMultipartUploadRequest complete{bucket, "retried", id, {{1, e1}, {2, e2}}};
    run(client->complete_multipart_upload(std::move(complete)));
    Json read = test::boto3_call(moto.endpoint(), "get_object", {{"Bucket", bucket}, {"Key", "retried"}});
    // A plain comparison inside EXPECT_TRUE keeps a mismatch from printing two strings of over 5
    // MiB.
    EXPECT_TRUE(test::unbase64(read["Body_b64"].get<std::string>()) == first + "the second part");
}

}  // namespace
}  // namespace av
