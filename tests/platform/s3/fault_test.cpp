// Failures no real server shows on demand, made by the fault proxy in front of moto_server:
// throttling sequences, resets, cut bodies, bad XML, 200-with-Error, slow answers, redirects.
#include "log_capture.hpp"
#include "moto_server.hpp"
#include "s3_fault_proxy.hpp"
#include "s3_test_client.hpp"

#include "base/logging.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/s3/s3.hpp"

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

namespace av::s3 {
namespace {

using test::failure_of;
using test::MotoServer;
using test::run_request;
using test::S3FaultProxy;
using std::chrono::milliseconds;

// Drives the client through a proxy that spoils chosen answers, and checks the result together
// with the number of requests the proxy saw. A rule picks requests by method and by text in the
// query, and spoils as many as its times says, or goes on without end at -1; requests no rule
// takes go on to moto. Rules are added after the requests that prepare a test, or they would hit
// those too. Counts run from the making of the proxy, so the fixture's own PUTs are in them. The
// moto server is shared and emptied before each test, so tests must not overlap.
S3FaultProxy::Rule rule(std::string method, std::string query_has, int times, S3FaultProxy::Fault fault) {
    S3FaultProxy::Rule r;
    r.method = std::move(method);
    r.query_has = std::move(query_has);
    r.times = times;
    r.fault = std::move(fault);
    return r;
}

class Faults : public ::testing::Test {
protected:
    void SetUp() override {
        // Emptying the server first lets each test create "bucket" anew under the same name.
        MotoServer::shared().reset();
        run_request(client->create_bucket("bucket"));
        run_request(client->put_object({"bucket", "k", std::string("hello")}));
    }
    // Declared before the client, which takes its endpoint from it, and so destroyed after it.
    S3FaultProxy proxy{MotoServer::shared().port()};
    test::TestS3Client client{proxy.endpoint()};
};

TEST_F(Faults, SlowDownTwiceThenSuccessAfterJitteredPauses) {
    // Creating the upload is a POST without partNumber, so it passes untouched and both faults
    // fall on the part.
    proxy.add_rule(
        rule("PUT", "partNumber", 2, S3FaultProxy::reply(503, S3FaultProxy::error_xml("SlowDown", "Reduce"))));
    auto id = run_request(client->create_multipart_upload({"bucket", "mp"}));
    auto etag = run_request(client->upload_part({"bucket", "mp", id, 1, std::string("part")}));
    EXPECT_FALSE(etag.empty());
    // Two refusals and the success make three requests, with a pause before each of the two
    // retries.
    EXPECT_EQ(proxy.count("PUT", "partNumber=1"), 3);
    ASSERT_EQ(client.pauses->size(), 2u);
    // Pauses are random below a bound that doubles, 1 s and then 2 s, so just the upper ends can
    // be checked.
    EXPECT_LE((*client.pauses)[0], milliseconds(1000));
    EXPECT_LE((*client.pauses)[1], milliseconds(2000));
}

TEST_F(Faults, ThrottlingThatOutlastsThreeAttemptsIsTheServiceError) {
    // The rule never runs out, so the client's own limit of three attempts is what ends the call.
    proxy.add_rule(rule("GET", "", -1, S3FaultProxy::reply(503, S3FaultProxy::error_xml("SlowDown", "Reduce"))));
    auto f = failure_of(client->get_bucket_versioning("bucket"));
    EXPECT_EQ(f.kind(), FailureKind::Service);
    EXPECT_EQ(f.status(), 503);
    EXPECT_EQ(f.code(), "SlowDown");
    // The id comes from the proxy's answer, which shows that the last refusal is passed on and not
    // replaced by a general retry error.
    EXPECT_EQ(f.request_id(), "fault-proxy");
    EXPECT_EQ(proxy.count("GET", "versioning"), 3);
}

TEST_F(Faults, ClientErrorsAreNotRetried) {
    proxy.add_rule(rule("GET", "", -1, S3FaultProxy::reply(403, S3FaultProxy::error_xml("AccessDenied", "No"))));
    EXPECT_EQ(failure_of(client->get_object_tagging("bucket", "k", std::nullopt)).code(), "AccessDenied");
    EXPECT_EQ(proxy.count("GET", "tagging"), 1);
    // No pause recorded means that no retry was even planned.
    EXPECT_TRUE(client.pauses->empty());
}

TEST_F(Faults, RedirectsAreServiceErrorsAndNeverFollowed) {
    auto redirect = S3FaultProxy::reply(301, S3FaultProxy::error_xml("PermanentRedirect", "Use the other endpoint"));
    // Location points away from the proxy, so a followed redirect would not show in its counts.
    // The 301 kept in the failure is what proves that the client stayed.
    redirect.headers = {{"Location", "http://127.0.0.1:1/bucket/k"}, {"x-amz-bucket-region", "eu-west-1"}};
    proxy.add_rule(rule("GET", "", 1, redirect));
    auto f = failure_of(client->get_object_acl("bucket", "k", std::nullopt));
    EXPECT_EQ(f.status(), 301);
    EXPECT_EQ(f.code(), "PermanentRedirect");
    EXPECT_EQ(f.region(), "eu-west-1");
    EXPECT_EQ(proxy.count("GET"), 1);

    proxy.add_rule(rule("HEAD", "", 1, redirect));
    auto head = failure_of(client->head_object({"bucket", "k"}));
    EXPECT_EQ(head.status(), 301);
    // An answer to HEAD has no body, so the code in the XML cannot arrive; the status is what
    // remains.
    EXPECT_FALSE(head.code());
}

TEST_F(Faults, ResetsAreRetried) {
    // The connection breaks before any answer; the rule is then used up and the second GET lists
    // the one object that SetUp stored.
    proxy.add_rule(rule("GET", "list-type", 1, S3FaultProxy::reset_before()));
    auto page = run_request(client->list_objects_v2({"bucket"}));
    EXPECT_EQ(page.contents.size(), 1u);
    EXPECT_EQ(proxy.count("GET", "list-type"), 2);
}

TEST_F(Faults, RetriedConditionalWriteThatLandedIsASuccess) {
    // The first attempt reaches the server, its answer is lost; the retry meets the object it wrote.
    proxy.add_rule(rule("PUT", "", 1, S3FaultProxy::reset_after()));
    PutObjectRequest put{"bucket", "new", std::string("payload")};
    // The write is allowed only if the key is free. After the lost answer the key is taken by the
    // client's own first attempt, so the retry is refused although the write worked.
    put.condition.if_none_match_any = true;
    auto out = run_request(client->put_object(put));
    EXPECT_EQ(out.etag, "\"321c3cf486ed509164edec1e1981fec8\"");
    EXPECT_EQ(proxy.count("PUT", "/bucket/new"), 2);
    // This single HEAD lets the client look at the object in the way and recognise its own write.
    EXPECT_EQ(proxy.count("HEAD", "/bucket/new"), 1);

    // Other content in the way is a real refusal.
    PutObjectRequest other{"bucket", "new", std::string("other")};
    // The rule is used up, so this 412 is the server's own, and the stored "payload" is not what
    // this request wanted to write.
    other.condition.if_none_match_any = true;
    EXPECT_EQ(failure_of(client->put_object(other)).status(), 412);
}

TEST_F(Faults, RetriedCompletionThatLandedIsASuccess) {
    auto id = run_request(client->create_multipart_upload({"bucket", "mp"}));
    auto e1 = run_request(client->upload_part({"bucket", "mp", id, 1, std::string("only part")}));
    // The first completion takes effect and its answer is lost, so the retry names an upload that
    // is already finished.
    proxy.add_rule(rule("POST", "uploadId", 1, S3FaultProxy::reset_after()));
    CompleteMultipartUploadRequest complete{"bucket", "mp", id, {{1, e1}}};
    // By the time of the retry the object exists, so the condition fails as well; the call must
    // still succeed.
    complete.condition.if_none_match_any = true;
    auto done = run_request(client->complete_multipart_upload(complete));
    // The ETag has to be that of the stored object, even though the answer that first carried it
    // never arrived.
    EXPECT_EQ(done.etag, run_request(client->head_object({"bucket", "mp"})).etag);
    EXPECT_EQ(proxy.count("POST", "uploadId"), 2);
}

TEST_F(Faults, ErrorInsideA200IsRetriedThenReported) {
    // S3 may send status 200 and then an error as the body, so a copy or a completion is not a
    // success until its body has been read.
    const auto error200 = S3FaultProxy::replace_body(S3FaultProxy::error_xml("InternalError", "Try again"));
    proxy.add_rule(rule("PUT", "", 1, error200));
    auto copied = run_request(client->copy_object({"bucket", "copy", "bucket/k"}));
    EXPECT_TRUE(copied.etag);
    EXPECT_EQ(proxy.count("PUT", "/bucket/copy"), 2);

    auto id = run_request(client->create_multipart_upload({"bucket", "mp"}));
    proxy.add_rule(rule("PUT", "partNumber", -1, error200));
    auto f = failure_of(client->upload_part_copy({"bucket", "mp", id, 1, "bucket/k"}));
    EXPECT_EQ(f.kind(), FailureKind::Service);
    // The status stays 200 as it was received; kind and code are what mark the failure. Three
    // attempts were made before it was reported.
    EXPECT_EQ(f.status(), 200);
    EXPECT_EQ(f.code(), "InternalError");
    EXPECT_EQ(proxy.count("PUT", "partNumber"), 3);

    // The endless partNumber rule would spoil the plain upload of the part below too.
    proxy.clear_rules();
    auto e1 = run_request(client->upload_part({"bucket", "mp", id, 1, std::string("p")}));
    // One bad answer, then the true one: the completion is retried like the copy.
    proxy.add_rule(rule("POST", "uploadId", 1, error200));
    auto done = run_request(client->complete_multipart_upload({"bucket", "mp", id, {{1, e1}}}));
    EXPECT_TRUE(done.etag);
}

// A 200 that cannot be parsed is final. The rule would spoil further GETs too, so the count of 1
// shows that the client stopped by itself. what() gives the bare kind; the detail is in the longer
// texts.
TEST_F(Faults, BadXmlIsAResponseErrorWithoutRetry) {
    proxy.add_rule(rule("GET", "list-type", -1, S3FaultProxy::replace_body("<ListBucketResult><Contents>")));
    auto f = failure_of(client->list_objects_v2({"bucket"}));
    EXPECT_EQ(f.kind(), FailureKind::Response);
    EXPECT_STREQ(f.what(), "response error");
    EXPECT_EQ(f.status(), 200);
    EXPECT_EQ(proxy.count("GET", "list-type"), 1);
}

// The short text says what was wrong where the kind alone would not.
TEST_F(Faults, ShortTextsSayWhatWasWrong) {
    // No Location here: the region header alone has to lead to the region named in the text.
    auto redirect = S3FaultProxy::reply(301, S3FaultProxy::error_xml("PermanentRedirect", "Use the other endpoint"));
    redirect.headers = {{"x-amz-bucket-region", "eu-west-1"}};
    struct Case {
        const char* name;
        S3FaultProxy::Fault fault;
        // The beginning of the expected text; after "malformed XML: " the parser's own words
        // follow, which the test leaves open.
        std::string text;
    };
    const Case cases[] = {
        {"malformed XML", S3FaultProxy::replace_body("<ListBucketResult><Contents>"),
         "response error: malformed XML: "},
        {"document type", S3FaultProxy::replace_body("<!DOCTYPE x [<!ENTITY a \"b\">]><ListBucketResult/>"),
         "response error: document type declarations are not accepted"},
        {"error inside a 200", S3FaultProxy::replace_body(S3FaultProxy::error_xml("AccessDenied", "Denied by policy")),
         "service error: AccessDenied: Denied by policy"},
        {"redirect", redirect,
         "the service redirected the request (HTTP 301 PermanentRedirect); the bucket is in region eu-west-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rule of the case before never runs out, so it has to go before the next one is
        // added.
        proxy.clear_rules();
        proxy.add_rule(rule("GET", "list-type", -1, c.fault));
        auto text = failure_of(client->list_objects_v2({"bucket"})).kind_text();
        EXPECT_TRUE(text.starts_with(c.text)) << text;
    }
}

TEST_F(Faults, CutBodies) {
    // Before anything reached the caller, a cut body is retried.
    proxy.add_rule(rule("GET", "acl", 1, S3FaultProxy::truncate_body(10)));
    // An owner in the result means that the second, complete answer was parsed, not the 10 bytes
    // of the first.
    EXPECT_TRUE(run_request(client->get_object_acl("bucket", "k", std::nullopt)).owner_id);
    EXPECT_EQ(proxy.count("GET", "acl"), 2);

    // Once pieces went to the caller, the break is reported as a body-stream error.
    run_request(client->put_object({"bucket", "big", std::string(256 * 1024, 'b')}));
    // Cut after 100 of 256 KiB, so part of the body has been handed over when the break comes.
    proxy.add_rule(rule("GET", "", 1, S3FaultProxy::truncate_body(100 * 1024)));
    std::size_t got = 0;
    GetObjectRequest get{"bucket", "big"};
    // Returning true asks for more; the sum shows that pieces had arrived before the failure.
    get.on_piece = [&](std::string_view piece) {
        got += piece.size();
        return true;
    };
    EXPECT_THROW(run_request(client->get_object(std::move(get))), S3StreamError);
    EXPECT_GT(got, 0u);
    // No second GET: a retry would hand the caller the beginning of the object again.
    EXPECT_EQ(proxy.count("GET", "/bucket/big"), 1);
}

// A body that ends early, or holds other bytes, is never taken as the object: Content-Length,
// Content-Range, the size the caller knows and a single-part ETag's MD5 all have to agree.
TEST_F(Faults, BodiesThatDoNotHoldThePromisedObjectFail) {
    const std::string object(256 * 1024, 'b');
    // 256 * 1024 = 262144, the number in the refusal texts below.
    const std::uint64_t size = object.size();
    run_request(client->put_object({"bucket", "big", object}));
    struct Case {
        const char* name;
        // Empty lets moto's own answer through unchanged.
        std::optional<S3FaultProxy::Fault> fault;
        std::optional<std::uint64_t> expected_size;
        std::optional<std::pair<std::uint64_t, std::uint64_t>> range;
        std::size_t received;  // bytes delivered on success
        const char* refusal;   // part of the failure text; nullptr: success
    };
    // A body without a length that is cut at 100 * 1024 = 102400 bytes ends like a complete one,
    // so the known size or the ETag must reveal it. The shortened Content-Length agrees with the
    // 1000 bytes sent and needs the same help. Ranges count both ends: 10 to 19 is 10 bytes, and a
    // cut at 5 reads "5 of 10". With the range ignored, the bytes are the right object but not the
    // part asked for.
    const Case cases[] = {
        {"whole", std::nullopt, size, std::nullopt, object.size(), nullptr},
        {"no size known", std::nullopt, std::nullopt, std::nullopt, object.size(), nullptr},
        {"close-delimited, cut", S3FaultProxy::cut_unframed(100 * 1024), std::nullopt, std::nullopt, 0,
         "do not match the object's ETag"},
        {"close-delimited, cut, size known", S3FaultProxy::cut_unframed(100 * 1024), size, std::nullopt, 0,
         "ended after 102400 of 262144 bytes"},
        {"short Content-Length", S3FaultProxy::short_length(1000), std::nullopt, std::nullopt, 0,
         "do not match the object's ETag"},
        {"short Content-Length, size known", S3FaultProxy::short_length(1000), size, std::nullopt, 0,
         "holds 1000 bytes, not the 262144 bytes expected"},
        {"listed size differs", std::nullopt, size + 1, std::nullopt, 0, "not the 262145 bytes expected"},
        {"other bytes", S3FaultProxy::replace_body(std::string(object.size(), 'c')), size, std::nullopt, 0,
         "do not match the object's ETag"},
        {"range", std::nullopt, size, std::pair<std::uint64_t, std::uint64_t>{10, 19}, 10, nullptr},
        {"range, cut", S3FaultProxy::cut_unframed(5), size, std::pair<std::uint64_t, std::uint64_t>{10, 19}, 0,
         "ended after 5 of 10 bytes"},
        {"range ignored", S3FaultProxy::replace_body(object), size, std::pair<std::uint64_t, std::uint64_t>{10, 19}, 0,
         "does not match its byte range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        proxy.clear_rules();
        // The fault strikes once, so a client that quietly tried again would get the whole object,
        // and the refusal expected here would be missing.
        if (c.fault) proxy.add_rule(rule("GET", "", 1, *c.fault));
        std::size_t got = 0;
        GetObjectRequest get{"bucket", "big"};
        get.expected_size = c.expected_size;
        get.range = c.range;
        get.on_piece = [&](std::string_view piece) {
            got += piece.size();
            return true;
        };
        if (!c.refusal) {
            // The request is moved into the call, so each case builds its own.
            EXPECT_NO_THROW(run_request(client->get_object(std::move(get))));
            EXPECT_EQ(got, c.received);
            continue;
        }
        try {
            run_request(client->get_object(std::move(get)));
            // Reached if the read ends without an exception, the very thing the refusal cases
            // forbid.
            ADD_FAILURE() << "the body was taken as the object";
        } catch (const S3StreamError& e) {
            // The text is checked as well, since a failure for another reason would hide that the
            // intended check is gone.
            EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
        }
    }
}

// An object without an MD5 ETag (made in parts) answered without a length: a body cut short
// cannot tell itself from the object, so its size is read by a HEAD of the same ETag.
TEST_F(Faults, AWholeObjectWithoutLengthOrMd5IsMeasuredByItsHead) {
    // The size is the same as in the test above, so the cut reads 102400 of 262144 again.
    const std::string object(256 * 1024, 'm');
    auto id = run_request(client->create_multipart_upload({"bucket", "parts"}));
    UploadPartRequest part{"bucket", "parts", id, 1, object};
    auto etag = run_request(client->upload_part(std::move(part)));
    // Even a single part gives a multipart ETag, which is not the MD5 of the content, so the bytes
    // cannot be checked against it.
    run_request(client->complete_multipart_upload({"bucket", "parts", id, {{1, etag}}}));
    struct Case {
        const char* name;
        S3FaultProxy::Fault fault;
        std::optional<std::uint64_t> expected_size;
        int heads;            // HEAD requests the read makes
        const char* refusal;  // nullptr: the object
    };
    // The first case cuts at the full size: nothing is lost but the length, and the one HEAD
    // confirms the object. Cut at 102400 bytes, the same HEAD exposes the gap. With the size given
    // by the caller there is nothing to ask, so no HEAD is made.
    const Case cases[] = {
        {"close-delimited, whole", S3FaultProxy::cut_unframed(object.size()), std::nullopt, 1, nullptr},
        {"close-delimited, cut", S3FaultProxy::cut_unframed(100 * 1024), std::nullopt, 1,
         "ended after 102400 of 262144 bytes"},
        {"close-delimited, cut, size known", S3FaultProxy::cut_unframed(100 * 1024), object.size(), 0,
         "ended after 102400 of 262144 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        proxy.clear_rules();
        proxy.add_rule(rule("GET", "", 1, c.fault));
        // The proxy is shared by the cases and its count keeps growing, so each case looks at the
        // difference.
        const int heads_before = proxy.count("HEAD");
        std::string got;
        GetObjectRequest get{"bucket", "parts"};
        get.expected_size = c.expected_size;
        get.on_piece = [&](std::string_view piece) {
            // The bytes are kept, not just counted, as the content has to match too.
            got.append(piece);
            return true;
        };
        if (!c.refusal) {
            EXPECT_NO_THROW(run_request(client->get_object(std::move(get))));
            EXPECT_EQ(got, object);
        } else {
            try {
                run_request(client->get_object(std::move(get)));
                ADD_FAILURE() << "a body of " << got.size() << " bytes was taken as the object";
            } catch (const S3StreamError& e) {
                EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
            }
        }
        EXPECT_EQ(proxy.count("HEAD") - heads_before, c.heads);
    }
}

TEST_F(Faults, TimeLimits) {
    proxy.add_rule(rule("GET", "", -1, S3FaultProxy::delay(milliseconds(1500))));
    auto started = std::chrono::steady_clock::now();
    // The limit of 300 ms covers the whole call.
    auto f = failure_of(client->get_bucket_location("bucket", {milliseconds(300)}));
    EXPECT_EQ(f.kind(), FailureKind::Timeout);
    EXPECT_STREQ(f.what(), "request has timed out");
    // Below the 1500 ms delay, so the call cannot have waited for the answer.
    EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(1400));

    GetObjectRequest get{"bucket", "k"};
    get.on_piece = [](std::string_view) { return true; };
    CallOptions wait_for_head;
    // Limits the wait for the answer to begin, not the whole read. No piece has reached the caller
    // by then, so the failure is a plain timeout and not a stream error.
    wait_for_head.response_timeout = milliseconds(300);
    EXPECT_EQ(failure_of(client->get_object(std::move(get), wait_for_head)).kind(), FailureKind::Timeout);
}

// An endpoint that drips its answer a byte at a time never trips the stall rule; the overall
// limit of answers read whole ends listings and small reads all the same.
TEST_F(Faults, DrippedAnswersEndAtTheAnswerLimit) {
    // At 100 ms a byte, some seven bytes arrive within the 700 ms limit, too few for any answer to
    // be complete.
    proxy.add_rule(rule("GET", "", -1, S3FaultProxy::drip(milliseconds(100))));
    ClientConfig config;
    config.endpoint = proxy.endpoint();
    config.credentials = {"testing", "testing"};
    // One attempt, so that a timeout is not followed by retries that add to the measured time.
    config.retry.max_attempts = 1;
    config.answer_timeout = milliseconds(700);
    S3Client dripped(config);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(failure_of(dripped.list_buckets()).kind(), FailureKind::Timeout);
    EXPECT_EQ(failure_of(dripped.list_objects_v2({"bucket"})).kind(), FailureKind::Timeout);
    // A streamed read of a body known to be small (the text editor's load) has a limit too.
    run_request(client->put_object({"bucket", "text", std::string(200, 'x')}));
    GetObjectRequest small{"bucket", "text", std::nullopt, std::nullopt, {}, {}};
    small.on_piece = [](std::string_view) { return true; };
    try {
        // The options are derived from the largest size the caller expects, here 1024 bytes, which
        // gives this streamed read an end that it would reach even while bytes keep coming.
        run_request(dripped.get_object(std::move(small), dripped.bounded_read_options(1024)));
        // Mere completion is a failure as well: the limit has to be what ends the read.
        ADD_FAILURE() << "the dripped read ended by itself";
    } catch (const S3StreamError& e) {
        EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
    }
    // The 200 bytes of the text alone would take 20 s at this pace, so staying below shows that
    // the limits cut the answers short.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

// Answers read whole are refused beyond their cap, whether their length is announced or not, and
// a listing page never holds more entries than were asked.
TEST_F(Faults, OversizedAnswersAreRefused) {
    ClientConfig config;
    config.endpoint = proxy.endpoint();
    config.credentials = {"testing", "testing"};
    config.max_answer_bytes = 256;
    S3Client capped(config);
    // moto's listing of the bucket is some 600 bytes: announced by Content-Length, then without it.
    const std::optional<S3FaultProxy::Fault> framings[] = {std::nullopt, S3FaultProxy::cut_unframed(1 << 20)};
    for (const auto& framing : framings) {
        proxy.clear_rules();
        if (framing) proxy.add_rule(rule("GET", "list-type", -1, *framing));
        auto f = failure_of(capped.list_objects_v2({"bucket"}));
        EXPECT_EQ(f.kind(), FailureKind::Response);
        EXPECT_NE(f.full_text().find("the answer is larger than the limit of 256 bytes"), std::string::npos)
            << f.full_text();
    }

    proxy.clear_rules();
    // The page is written by hand, as moto would keep to the number of entries asked for.
    std::string page = "<ListBucketResult><IsTruncated>false</IsTruncated>";
    for (int i = 0; i < 5; ++i) page += "<Contents><Key>k" + std::to_string(i) + "</Key><Size>1</Size></Contents>";
    page += "</ListBucketResult>";
    proxy.add_rule(rule("GET", "list-type", -1, S3FaultProxy::reply(200, page)));
    ListObjectsV2Request three{"bucket"};
    // Five entries against three asked. The uncapped client is used on purpose: the page is 309
    // bytes long, and the 256-byte cap would refuse it before its entries were counted.
    three.max_keys = 3;
    auto f = failure_of(client->list_objects_v2(three));
    EXPECT_EQ(f.kind(), FailureKind::Response);
    EXPECT_NE(f.full_text().find("the answer holds 5 entries where at most 3 were asked"), std::string::npos)
        << f.full_text();
}

TEST_F(Faults, CancellingTheTaskStopsTheRequest) {
    using namespace boost::asio::experimental::awaitable_operators;
    proxy.add_rule(rule("GET", "", -1, S3FaultProxy::delay(milliseconds(3000))));
    auto started = std::chrono::steady_clock::now();
    // The || operator ends with whichever side finishes first, cancels the other and waits for it
    // to wind up. The index tells which won: 0 the listing, 1 the timer.
    auto race = [&]() -> rt::awaitable<int> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, milliseconds(200));
        auto result = co_await (client->list_buckets() || timer.async_wait(boost::asio::use_awaitable));
        co_return static_cast<int>(result.index());
    };
    EXPECT_EQ(run_request(race()), 1);
    // The request would hold up the result for its full 3000 ms if it ignored the cancel, so
    // coming in under 2500 ms proves that it stopped.
    EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(2500));
}

TEST_F(Faults, BackoffStaysInsideTheCallersLimit) {
    proxy.add_rule(rule("GET", "", -1, S3FaultProxy::reply(500, S3FaultProxy::error_xml("InternalError", "x"))));
    ClientConfig config;
    config.endpoint = proxy.endpoint();
    config.credentials = {"testing", "testing"};
    config.hooks.random_unit = [] { return 0.99; };  // the largest pauses: 990 ms, then 1980 ms
    // A plain client, not the test wrapper, so that the hook above decides the pauses.
    S3Client slow(config);
    auto started = std::chrono::steady_clock::now();
    auto f = failure_of(slow.get_bucket_versioning("bucket", {milliseconds(1500)}));
    // The caller learns the last real answer, not a timeout: the pause is given up before it
    // starts. After the second attempt, at about 990 ms, another 1980 ms would lead to 2970 ms,
    // past the limit of 1500.
    EXPECT_EQ(f.status(), 500);
    EXPECT_EQ(proxy.count("GET", "versioning"), 2);  // the third attempt would start after the limit
    // The failure comes back at once and does not sit out the rest of the limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(1500));
}

// Whatever goes wrong, neither a log line (debug lines included) nor a failure's text carries the
// secret, the Authorization header or a signature.
TEST_F(Faults, SecretsNeverReachLogsOrFailureTexts) {
    // Words that occur nowhere else, so finding one in a text can mean nothing but a leak.
    const Credentials credentials{"AKIDNEVERSHOWN", "secret-never-shown"};
    test::TestS3Client secret_client(proxy.endpoint(), credentials);
    auto s3_log = log::target("ambrel_data_lib::platform::s3");
    // Debug lines tell the most about a request, so they are switched on for the length of the
    // test and the level is put back to info afterwards.
    s3_log->set_level(spdlog::level::debug);
    test::LogCapture log;
    std::vector<std::string> texts;

    // Two throttled answers before a success make the client log its retries.
    proxy.add_rule(
        rule("GET", "list-type", 2, S3FaultProxy::reply(503, S3FaultProxy::error_xml("SlowDown", "Reduce"))));
    run_request(secret_client->list_objects_v2({"bucket"}));
    proxy.add_rule(rule("HEAD", "", 1, S3FaultProxy::reply(403)));
    texts.push_back(failure_of(secret_client->head_object({"bucket", "k"})).full_text());
    proxy.add_rule(rule("GET", "acl", 1,
                        S3FaultProxy::reply(403, S3FaultProxy::error_xml("SignatureDoesNotMatch", "Check your key"))));
    texts.push_back(failure_of(secret_client->get_object_acl("bucket", "k", std::nullopt)).full_text());
    // From here on each PUT breaks, so the attempts run out and a transport failure adds its text.
    proxy.add_rule(rule("PUT", "", -1, S3FaultProxy::reset_before()));
    texts.push_back(failure_of(secret_client->put_object({"bucket", "k2", std::string("x")})).full_text());
    // Nothing is expected to listen on a free port, so this text comes from a failed connection.
    test::TestS3Client unreachable("http://127.0.0.1:" + std::to_string(test::free_loopback_port()), credentials);
    texts.push_back(failure_of(unreachable->list_buckets()).full_text());
    try {
        // One second over the limit is refused while the address is being made, before any
        // request, so the exception comes straight from the call and nothing is awaited.
        secret_client->presign_get_object({"bucket", "k", kMaxPresignSeconds + 1});
        ADD_FAILURE() << "a validity above one week was accepted";
    } catch (const S3Failure& f) {
        texts.push_back(f.full_text());
    }
    s3_log->set_level(spdlog::level::info);

    // HEAD, ACL, PUT, the unreachable endpoint and the presigning each give one text. This and the
    // count of log lines keep the search below from passing on an empty list.
    EXPECT_EQ(texts.size(), 5u);
    auto lines = log.lines();
    EXPECT_GE(lines.size(), 4u);  // the retries and the debug lines of the requests
    // The failure texts and the log lines go through the same search. "Signature=" has its equals
    // sign because the code SignatureDoesNotMatch may rightly appear.
    texts.insert(texts.end(), lines.begin(), lines.end());
    for (const auto& text : texts)
        for (const char* secret : {"secret-never-shown", "AKIDNEVERSHOWN", "Signature=", "Authorization", "X-Amz-"})
            EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in: " << text;
}

}  // namespace
}  // namespace av::s3
