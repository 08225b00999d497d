/*
 * Drives the shared HTTP client against servers on loopback and checks both sides: what the caller
 * gets back and what the server recorded. Many tests build a request with get(), change a field or
 * two and pass it to send() or send_error(), which block until the transfer is over. Tests that
 * cancel or overlap requests spawn the coroutine instead and wait on its future. The tests all use
 * one client, so its connections and name cache can outlast a request, while each test starts
 * servers of its own. A path without a handler answers 404, which here is often just the sign that
 * the request arrived.
 */
#include "platform/http/http.hpp"

#include "counting_source.hpp"
#include "http_test_server.hpp"
#include "log_capture.hpp"
#include "platform/process/process.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>

namespace av::http {
namespace {

using namespace std::chrono_literals;
using test::CountingSource;
using test::HttpReply;
using test::HttpTestServer;
using test::RecordedRequest;

// Blocks the test thread until the coroutine ends and lets whatever it threw come out here. Since
// it does not return earlier, callbacks in the request may capture the test's locals by reference.
Response send(Request request) { return rt::block_on(Client::shared().send(std::move(request))); }

// Catches only the client's own Error; another exception type passes through and fails the test.
// An unexpected answer is recorded as a failure first, so the placeholder returned at the end
// cannot make a test that expects Build pass.
Error send_error(Request request) {
    try {
        auto response = send(std::move(request));
        ADD_FAILURE() << "expected an error, got status " << response.status;
    } catch (const Error& e) {
        return e;
    }
    return Error(ErrorKind::Build, "no error");
}

Request get(const std::string& url) {
    Request request;
    request.url = url;
    return request;
}

// A request running on a strand of its own, so the test can cancel it like a task would.
struct Running {
    // The coroutine is started in the body, not the initializer list, because it needs the slot of
    // signal, which is constructed after strand. The object has to stay in place until result is
    // ready, as the coroutine stays tied to that slot.
    explicit Running(Request request) : strand(boost::asio::make_strand(rt::io())) {
        result = boost::asio::co_spawn(strand, Client::shared().send(std::move(request)),
                                       boost::asio::bind_cancellation_slot(signal.slot(), boost::asio::use_future));
    }
    // A cancellation_signal is not thread-safe, so the emit is posted to the strand the coroutine
    // runs on instead of being called from the test thread.
    void cancel() {
        boost::asio::post(strand, [this] { signal.emit(boost::asio::cancellation_type::terminal); });
    }
    boost::asio::strand<rt::Executor> strand;
    boost::asio::cancellation_signal signal;
    std::future<Response> result;
};

// Takes the result out of the future, so it works once per future. It would block on an unfinished
// request, which is why callers first check with wait_for that the result is ready.
ErrorKind kind_of(std::future<Response>& result) {
    try {
        result.get();
    } catch (const Error& e) {
        return e.kind();
    }
    ADD_FAILURE() << "expected an error";
    return ErrorKind::Build;
}

// A loopback port with nothing listening on it.
std::uint16_t closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0 here, which makes bind pick a free port; getsockname then fills in the
    // number that was chosen.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Steps through the alphabet by 7, giving "ahov" for the first four bytes. That alone would repeat
// every 26 bytes, so i / 251 shifts the sequence by one letter every 251 bytes: byte 251 is (1757
// + 1) % 26 = 16, a 'q', where it would otherwise be a 'p'. Pieces that are lost or swapped are
// then likely to show in a comparison.
std::string pattern_bytes(std::size_t n) {
    std::string bytes(n, '\0');
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return bytes;
}

// By default libcurl resolves dot segments, turning "/a/../b" into "/b". The server must see the
// target byte for byte, with double slashes and percent escapes neither merged nor decoded.
TEST(HttpClient, SendsPathsExactlyAsGiven) {
    HttpTestServer server;
    for (std::string target : {"/a/../b", "/a//b", "/a/./b", "/a%2Fb", "/with%20space", "/k%3F?x=1&y=%2F&z",
                               "/%E2%82%AC", "/..%2F..%2Fetc"}) {
        auto response = send(get(server.base_url() + target));
        EXPECT_EQ(response.status, 404);
        EXPECT_EQ(server.requests().back().target, target);
    }
}

// Without a body, GET and DELETE carry no Content-Length, while POST and PUT state a length of 0.
// An empty string as the body counts the same as none for PUT.
TEST(HttpClient, MethodsAndBodiesGoOutAsGiven) {
    struct Case {
        std::string method;
        Body body;
        std::optional<std::string> content_length;
        std::string received;
    };
    const std::string big = pattern_bytes(3 * 1024 * 1024);
    Case cases[] = {
        {"GET", {}, std::nullopt, ""},
        {"DELETE", {}, std::nullopt, ""},
        {"POST", {}, "0", ""},
        {"PUT", {}, "0", ""},
        {"PUT", std::string(), "0", ""},
        {"POST", std::string("<Delete/>"), "9", "<Delete/>"},
        {"PATCH", std::string("x"), "1", "x"},
        {"PUT", big, std::to_string(big.size()), big},
    };
    HttpTestServer server;
    for (auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.content_length.value_or("-"));
        Request request = get(server.base_url() + "/m");
        request.method = c.method;
        request.body = c.body;
        // The header with an empty value is there because libcurl drops a custom header written as
        // a name and a colon with nothing after it, unless it is passed in a special form.
        request.headers = {{"Content-Type", "application/xml"}, {"x-amz-meta-empty", ""}};
        EXPECT_EQ(send(std::move(request)).status, 404);
        auto seen = server.requests().back();
        EXPECT_EQ(seen.method, c.method);
        EXPECT_EQ(seen.header("content-length"), c.content_length);
        EXPECT_EQ(seen.body, c.received);
        // libcurl adds "Expect: 100-continue" to large HTTP/1.1 uploads on its own, which can cost
        // a wait for the server's go-ahead. The 3 MiB case is big enough to bring that out.
        EXPECT_EQ(seen.header("expect"), std::nullopt);
        EXPECT_EQ(seen.header("transfer-encoding"), std::nullopt);
        EXPECT_EQ(seen.header("content-type"), "application/xml");
        EXPECT_EQ(seen.header("x-amz-meta-empty"), "");
    }
}

TEST(HttpClient, AnswersStatusHeadersAndBody) {
    HttpTestServer server;
    server.on("/ok", [](const RecordedRequest&) {
        auto reply = HttpReply::text(200, "hello");
        reply.headers = {{"ETag", "\"abc\""}, {"x-amz-meta-a", "1"}};
        return reply;
    });
    // An error status is still an answer: send() returns the 503 with its body and does not throw.
    server.on("/fail", [](const RecordedRequest&) { return HttpReply::text(503, "<Error/>"); });

    auto ok = send(get(server.base_url() + "/ok"));
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "hello");
    EXPECT_EQ(ok.header("etag"), "\"abc\"");
    EXPECT_EQ(ok.header("X-AMZ-META-A"), "1");
    EXPECT_EQ(ok.effective_url, server.base_url() + "/ok");

    auto failed = send(get(server.base_url() + "/fail"));
    EXPECT_EQ(failed.status, 503);
    EXPECT_EQ(failed.body, "<Error/>");

    // The Content-Length of a HEAD answer is the size GET would have sent, 5 for "hello". The
    // client must report it without waiting for five bytes that never come.
    Request head = get(server.base_url() + "/ok");
    head.method = "HEAD";
    auto headed = send(std::move(head));
    EXPECT_EQ(headed.status, 200);
    EXPECT_EQ(headed.header("content-length"), "5");
    EXPECT_EQ(headed.body, "");
}

// Runs the same download with a stated length and with chunked framing. Once on_body is set, the
// bytes go to the callback alone and response.body stays empty.
TEST(HttpClient, StreamsDownloadsInBothFramings) {
    const std::string body = pattern_bytes(700 * 1024);
    HttpTestServer server;
    for (bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "content-length");
        server.on("/big", [&](const RecordedRequest&) {
            auto reply = HttpReply::text(200, body);
            reply.chunked = chunked;
            reply.piece_size = 100 * 1024;
            return reply;
        });
        std::string received;
        int pieces = 0;
        std::vector<std::string> events;
        Request request = get(server.base_url() + "/big");
        request.on_headers = [&](int status, const Headers& headers) {
            events.push_back("head " + std::to_string(status));
            // Nothing may have reached on_body yet: a caller can decide from the status and
            // headers what to do with the body before its first byte.
            EXPECT_EQ(received.size(), 0u);
        };
        request.on_body = [&](std::string_view piece) {
            received += piece;
            ++pieces;
            return true;
        };
        auto response = send(std::move(request));
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, "");
        EXPECT_EQ(received, body);
        // More than one call shows that the body is handed over as it arrives and not collected
        // first.
        EXPECT_GT(pieces, 1);
        EXPECT_EQ(events, std::vector<std::string>{"head 200"});

        // The same address without on_body, to check that the body is then gathered whole in the
        // response.
        EXPECT_EQ(send(get(server.base_url() + "/big")).body, body);
    }
}

TEST(HttpClient, UploadsFileRanges) {
    const std::string content = pattern_bytes(300 * 1024);
    test::TempDir dir;
    const auto file = dir / "content";
    // The temporary stream is closed at the end of this statement, so the file is complete on disk
    // before a request reads it.
    std::ofstream(file, std::ios::binary) << content;
    HttpTestServer server;

    Request request = get(server.base_url() + "/part");
    request.method = "PUT";
    // Sends bytes 1000 up to, but not including, 205800 of a 307200-byte file, so a wrong offset
    // or length at either end changes the body the server records.
    request.body = FileRange{file, 1000, 200 * 1024};
    std::uint64_t reported = 0;
    // Each call overwrites the last value, so the check for 204800 below holds only if the
    // callback gets the running total and not the size of the latest piece.
    request.on_upload_progress = [&](std::uint64_t sent) { reported = sent; };
    EXPECT_EQ(send(std::move(request)).status, 404);
    EXPECT_EQ(server.requests().back().body, content.substr(1000, 200 * 1024));
    EXPECT_EQ(reported, 200u * 1024);

    struct Case {
        FileRange range;
        std::string message_part;
    };
    // The second range starts 10 bytes before the end and asks for 11, one more than the file has.
    // Both cases must come back as Build errors, the kind used for requests that cannot be made,
    // not as broken transfers.
    Case failures[] = {
        {{dir / "missing", 0, 10}, "cannot open"},
        {{file, content.size() - 10, 11}, "shorter"},
    };
    for (auto& c : failures) {
        Request bad = get(server.base_url() + "/part");
        bad.method = "PUT";
        bad.body = c.range;
        auto error = send_error(std::move(bad));
        EXPECT_EQ(error.kind(), ErrorKind::Build);
        EXPECT_NE(std::string(error.what()).find(c.message_part), std::string::npos) << error.what();
    }
}

// One source object serves both attempts, so the second starts with a source that has already been
// read to its end. Each attempt sends the body twice, to /first and to /second, which makes four
// recorded requests that must each hold the full content.
TEST(HttpClient, BodySourcesStartAgainForEachAttempt) {
    const std::string content = pattern_bytes(50 * 1024);
    auto source = std::make_shared<CountingSource>(content);
    HttpTestServer server;
    std::atomic<int> hits = 0;
    // The first attempt is redirected (307 keeps the method and body), so libcurl rewinds itself.
    server.on("/first", [&](const RecordedRequest&) { return HttpReply::redirect(307, "/second"); });
    server.on("/second", [&](const RecordedRequest&) {
        ++hits;
        return HttpReply::text(200, "stored");
    });

    for (int attempt = 0; attempt < 2; ++attempt) {
        Request request = get(server.base_url() + "/first");
        request.method = "PUT";
        request.body = source;
        request.max_redirects = 1;
        EXPECT_EQ(send(std::move(request)).body, "stored");
    }
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 4u);
    for (const auto& request : seen) EXPECT_EQ(request.body, content) << request.target;
    EXPECT_EQ(hits, 2);
    // At least one rewind for each of the four sends; an extra one does no harm, so the count is
    // only a lower bound.
    EXPECT_GE(source->rewinds, 4);
}

// By default no redirect is followed and the 302 itself is the answer, with its Location header
// for the caller to read. The single recorded request confirms that /r2 was not contacted.
TEST(HttpClient, RedirectsAreAnswersUnlessAskedToFollow) {
    HttpTestServer server;
    server.on("/r1", [](const RecordedRequest&) { return HttpReply::redirect(302, "/r2"); });
    server.on("/r2", [](const RecordedRequest&) { return HttpReply::redirect(301, "/r3"); });
    server.on("/r3", [](const RecordedRequest&) { return HttpReply::redirect(308, "/end"); });
    server.on("/end", [](const RecordedRequest&) { return HttpReply::text(200, "end"); });

    auto first = send(get(server.base_url() + "/r1"));
    EXPECT_EQ(first.status, 302);
    EXPECT_EQ(first.header("location"), "/r2");
    EXPECT_EQ(server.requests().size(), 1u);

    Request follow = get(server.base_url() + "/r1");
    follow.max_redirects = 3;
    auto followed = send(std::move(follow));
    EXPECT_EQ(followed.status, 200);
    EXPECT_EQ(followed.body, "end");
    EXPECT_EQ(followed.header("location"), std::nullopt);  // the last answer's headers only
    EXPECT_EQ(followed.effective_url, server.base_url() + "/end");

    // The chain from /r1 to /end takes three hops. With a limit of two the client gets as far as
    // /r3, and its 308 would be the third, so the request fails and that redirect is not handed
    // back as an answer.
    Request too_far = get(server.base_url() + "/r1");
    too_far.max_redirects = 2;
    EXPECT_EQ(send_error(std::move(too_far)).kind(), ErrorKind::Transfer);
}

TEST(HttpClient, HttpsOnlyRefusesPlainAddressesAndRedirects) {
    // Declared before secure so that it is destroyed after it, because the handler of secure reads
    // the address of plain.
    HttpTestServer plain;
    plain.on("/end", [](const RecordedRequest&) { return HttpReply::text(200, "plain"); });
    test::TestPki pki;
    HttpTestServer secure(pki.server_tls());
    secure.on("/down", [&](const RecordedRequest&) { return HttpReply::redirect(302, plain.base_url() + "/end"); });

    // A plain address is refused before anything is sent, hence Build. A redirect down to http is
    // only discovered once the transfer is under way, hence Transfer below.
    Request direct = get(plain.base_url() + "/end");
    direct.https_only = true;
    auto refused = send_error(std::move(direct));
    EXPECT_EQ(refused.kind(), ErrorKind::Build);
    EXPECT_STREQ(refused.what(), "the address does not use https");

    Request moved = get(secure.base_url() + "/down");
    moved.https_only = true;
    // Leaves room for the hop, so that the change of scheme and not the redirect limit is what
    // stops the request.
    moved.max_redirects = 3;
    moved.extra_ca_file = pki.ca_certificate();
    auto downgraded = send_error(std::move(moved));
    EXPECT_EQ(downgraded.kind(), ErrorKind::Transfer);
    EXPECT_STREQ(downgraded.what(), "the server redirected to an address that does not use https");
    // Covers both halves of the test: neither the direct request nor the redirected one reached
    // the plain server.
    EXPECT_TRUE(plain.requests().empty());
}

TEST(HttpClient, TimeLimits) {
    HttpTestServer server;
    server.on("/silent", [](const RecordedRequest&) {
        HttpReply reply = HttpReply::text(200, "late");
        reply.delay_head = test::kUntilClientLeaves;
        return reply;
    });
    server.on("/stall", [](const RecordedRequest&) {
        HttpReply reply = HttpReply::text(200, pattern_bytes(1000));
        reply.stall_after_head = test::kUntilClientLeaves;
        return reply;
    });
    server.on("/slow-body", [](const RecordedRequest&) {
        HttpReply reply = HttpReply::text(200, "abcdef");
        reply.piece_size = 3;
        // The body goes out as "abc" and "def" with 400 ms of delay per piece, longer than the 300
        // ms head limit set at the end of this test.
        reply.piece_delay = 400ms;
        return reply;
    });

    struct Case {
        std::string name;
        std::string path;
        std::function<void(Request&)> limit;
    };
    Case cases[] = {
        {"whole request", "/silent", [](Request& r) { r.timeout = 300ms; }},
        {"head", "/silent", [](Request& r) { r.head_timeout = 300ms; }},
        {"low speed", "/stall",
         [](Request& r) {
             // Less than 1 byte per second over one second counts as stalled. /stall does send its
             // head, so this limit has to catch a transfer that stops after a good start.
             r.low_speed_bytes = 1;
             r.low_speed_time = 1s;
         }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The number of requests so far is also the index the next one will get, so seen[before]
        // below is the request of this round.
        std::size_t before = server.requests().size();
        // The query stands in for a signed address, whose signature grants access. Error texts can
        // end up in logs or on a page, so it must not appear in them.
        Request request = get(server.base_url() + c.path + "?X-Amz-Signature=feedface");
        c.limit(request);
        auto error = send_error(std::move(request));
        EXPECT_EQ(error.kind(), ErrorKind::Timeout) << error.what();
        EXPECT_EQ(std::string(error.what()).find("feedface"), std::string::npos) << error.what();
        // A timeout must also close the connection: the server waits here until it has seen the
        // client leave.
        EXPECT_TRUE(
            server.wait_until([&](const auto& seen) { return seen.size() > before && seen[before].client_left; }));
    }

    // The head limit ends once the head is in: a slow body still arrives.
    Request slow = get(server.base_url() + "/slow-body");
    slow.head_timeout = 300ms;
    EXPECT_EQ(send(std::move(slow)).body, "abcdef");
}

TEST(HttpClient, CancellingRemovesTheTransferAtOnce) {
    HttpTestServer server;
    server.on("/drip", [](const RecordedRequest&) {
        HttpReply reply = HttpReply::text(200, pattern_bytes(2000));
        reply.piece_size = 1000;
        reply.piece_delay = test::kUntilClientLeaves;
        return reply;
    });
    server.on("/silent", [](const RecordedRequest&) {
        HttpReply reply;
        reply.delay_head = test::kUntilClientLeaves;
        return reply;
    });

    std::promise<void> first_piece;
    Request request = get(server.base_url() + "/drip");
    std::atomic<bool> seen_piece = false;
    // A promise can be set only once and a second set_value would throw, so the exchange lets only
    // the first piece through.
    request.on_body = [&](std::string_view) {
        if (!seen_piece.exchange(true)) first_piece.set_value();
        return true;
    };
    Running running(std::move(request));
    ASSERT_EQ(first_piece.get_future().wait_for(10s), std::future_status::ready);
    running.cancel();
    // The server holds the rest back until the client leaves, so a result within two seconds can
    // only come from the cancellation.
    ASSERT_EQ(running.result.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(kind_of(running.result), ErrorKind::Cancelled);
    EXPECT_TRUE(server.wait_until([](const auto& seen) { return seen.size() == 1 && seen[0].client_left; }, 2s));

    // Cancelled as soon as it started, possibly before the client's thread took it up.
    Running early(get(server.base_url() + "/silent"));
    // There is no check on the server's side for this one, because the request may be cancelled
    // before it is ever sent.
    early.cancel();
    ASSERT_EQ(early.result.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(kind_of(early.result), ErrorKind::Cancelled);

    // Cancelled while waiting for the head.
    Running waiting(get(server.base_url() + "/silent?waiting"));
    // The early request above may or may not have been recorded, so positions in the list are not
    // reliable here. The "?waiting" query is what tells this request apart.
    auto waiting_request = [](const auto& seen) {
        return std::find_if(seen.begin(), seen.end(), [](const auto& r) { return r.target == "/silent?waiting"; });
    };
    ASSERT_TRUE(server.wait_until([&](const auto& seen) { return waiting_request(seen) != seen.end(); }));
    waiting.cancel();
    ASSERT_EQ(waiting.result.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(kind_of(waiting.result), ErrorKind::Cancelled);
    // The iterator can be dereferenced without a check because the ASSERT_TRUE above has already
    // found the request in the list.
    EXPECT_TRUE(server.wait_until([&](const auto& seen) { return waiting_request(seen)->client_left; }, 2s));
}

// The kinds split on how far the exchange got. A server that cannot be reached, or that closes
// without answering, gives Connect; an answer that breaks off or is not HTTP gives Transfer.
TEST(HttpClient, FailuresHaveTheirKinds) {
    HttpTestServer server;
    // The handler keeps its own copy of the reply, so the local replies can serve as the base for
    // the next variant.
    auto reply_with = [&](std::string path, HttpReply reply) {
        server.on(path, [reply](const RecordedRequest&) { return reply; });
    };
    // The answer promises 1000 bytes and the connection ends after 500. The client must not pass
    // off the half it received as a complete body.
    HttpReply cut = HttpReply::text(200, pattern_bytes(1000));
    cut.cut_after = 500;
    reply_with("/cut", cut);
    HttpReply cut_chunked = cut;
    // A chunked answer states no total length, so here only the missing zero-size last chunk shows
    // that the body was cut.
    cut_chunked.chunked = true;
    cut_chunked.piece_size = 200;
    reply_with("/cut-chunked", cut_chunked);
    HttpReply reset_body = cut;
    reset_body.reset = true;
    reply_with("/reset-body", reset_body);
    HttpReply nothing;
    nothing.no_answer = true;
    reply_with("/nothing", nothing);
    HttpReply reset = nothing;
    reset.reset = true;
    reply_with("/reset", reset);
    HttpReply garbage;
    garbage.raw = "this is not HTTP\r\n\r\n";
    reply_with("/garbage", garbage);

    struct Case {
        std::string url;
        ErrorKind kind;
    };
    const std::string base = server.base_url();
    // Names under .invalid are reserved and never resolve, so the last case fails at the name
    // lookup without depending on a real host. The case before it also checks that a signature in
    // the address stays out of the error text.
    Case cases[] = {
        {base + "/cut", ErrorKind::Transfer},
        {base + "/cut-chunked", ErrorKind::Transfer},
        {base + "/reset-body", ErrorKind::Transfer},
        {base + "/nothing", ErrorKind::Connect},
        {base + "/reset", ErrorKind::Connect},
        {base + "/garbage", ErrorKind::Transfer},
        {"http://127.0.0.1:" + std::to_string(closed_port()) + "/x?X-Amz-Signature=feedface", ErrorKind::Connect},
        {"http://no-such-host.invalid/x", ErrorKind::Connect},
    };
    for (auto& c : cases) {
        auto error = send_error(get(c.url));
        EXPECT_EQ(error.kind(), c.kind) << c.url << ": " << error.what();
        EXPECT_EQ(std::string(error.what()).find("feedface"), std::string::npos) << error.what();
    }
}

// These requests must all fail as Build errors before anything goes out, which the empty request
// list at the end confirms.
TEST(HttpClient, RefusesRequestsItCannotSend) {
    HttpTestServer server;
    auto with = [&](std::function<void(Request&)> change) {
        Request request = get(server.base_url() + "/x");
        change(request);
        return request;
    };
    Request cases[] = {
        with([](Request& r) { r.url = ""; }),
        with([](Request& r) { r.url = "ftp://127.0.0.1/x"; }),
        with([](Request& r) { r.url = "http://[::1/x"; }),
        with([](Request& r) { r.method = "GE T"; }),
        with([](Request& r) {
            r.headers = {{"Bad Name", "v"}};
        }),
        with([](Request& r) {
            // Sent as it is, the CR LF would end this header and turn the rest of the value into a
            // header line of its own.
            r.headers = {{"X-Split", "a\r\nInjected: 1"}};
        }),
        with([](Request& r) {
            r.method = "HEAD";
            r.body = std::string("x");
        }),
        with([](Request& r) {
            r.method = "PUT";
            // The body variant holds a source here, but the pointer is null. That must be refused
            // like any other bad request and neither dereferenced nor taken for an empty body.
            r.body = std::shared_ptr<BodySource>();
        }),
    };
    for (auto& request : cases) {
        // Put together before the move below, after which the request's method and address can no
        // longer be relied on for the failure message.
        std::string what = request.method + " " + request.url;
        EXPECT_EQ(send_error(std::move(request)).kind(), ErrorKind::Build) << what;
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, CallbacksCanStopOrFailTheRequest) {
    HttpTestServer server;
    server.on("/body", [](const RecordedRequest&) { return HttpReply::text(200, pattern_bytes(1000)); });

    Request stop = get(server.base_url() + "/body");
    // Returning false is the caller's way to stop a download, and it has a kind of its own, so it
    // cannot be confused with Cancelled or with a network failure.
    stop.on_body = [](std::string_view) { return false; };
    EXPECT_EQ(send_error(std::move(stop)).kind(), ErrorKind::Aborted);

    struct DiskFull : std::runtime_error {
        DiskFull() : std::runtime_error("disk full") {}
    };
    Request failing = get(server.base_url() + "/body");
    // DiskFull is not one of the client's errors. It must reach the caller with its type intact,
    // so that code writing to a file can tell its own failure from a broken transfer.
    failing.on_body = [](std::string_view) -> bool { throw DiskFull(); };
    EXPECT_THROW(send(std::move(failing)), DiskFull);
}

// Each send finishes before the next begins, so the connection is idle and can be used again. Even
// a 404 must leave it usable.
TEST(HttpClient, ReusesConnections) {
    HttpTestServer server;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(send(get(server.base_url() + "/x")).status, 404);
    EXPECT_EQ(server.connections(), 1u);
}

TEST(HttpClient, RunsManyRequestsAtOnce) {
    HttpTestServer server;
    // The echoed target ties each answer to its request, so answers swapped between transfers
    // would show in the body check. The 50 ms delay keeps many requests open together.
    server.on_any([](const RecordedRequest& request) {
        auto reply = HttpReply::text(200, "echo " + request.target);
        reply.delay_head = 50ms;
        return reply;
    });
    constexpr int kRequests = 100;
    std::vector<std::future<Response>> results;
    for (int i = 0; i < kRequests; ++i)
        results.push_back(boost::asio::co_spawn(
            rt::executor(), Client::shared().send(get(server.base_url() + "/n" + std::to_string(i))),
            boost::asio::use_future));
    for (int i = 0; i < kRequests; ++i) {
        auto response = results[i].get();
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, "echo /n" + std::to_string(i));
    }
    EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(kRequests));
}

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
public:
    // The old value has to be saved before it is overwritten. Entries are put back in the order
    // they were saved, so each name is meant to be changed once per object.
    void set(const char* name, const std::string& value) {
        save(name);
        ::setenv(name, value.c_str(), 1);
    }
    void unset(const char* name) {
        save(name);
        ::unsetenv(name);
    }
    ~ScopedEnv() {
        for (auto& [name, value] : saved_)
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
    }

private:
    void save(const char* name) {
        // The text is copied at once because getenv points into the environment, which the
        // following setenv may change. A variable that was not set is kept as nullopt, so it is
        // removed again later and not left behind empty.
        const char* value = std::getenv(name);
        saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(HttpClient, ProxyVariablesApplyOnlyWhenAskedFor) {
    HttpTestServer origin;
    HttpTestServer proxy;
    ScopedEnv env;
    // Sets both spellings, as programs differ in which they read; libcurl, for one, takes
    // http_proxy only in lower case.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) env.set(name, proxy.base_url());
    // An exclusion list in the developer's own environment could cover loopback and keep the
    // second request away from the proxy.
    for (const char* name : {"no_proxy", "NO_PROXY"}) env.unset(name);

    EXPECT_EQ(send(get(origin.base_url() + "/direct")).status, 404);
    EXPECT_EQ(origin.requests().size(), 1u);
    EXPECT_TRUE(proxy.requests().empty());

    Request via = get(origin.base_url() + "/via");
    via.proxy = Proxy::Environment;
    EXPECT_EQ(send(std::move(via)).status, 404);
    ASSERT_EQ(proxy.requests().size(), 1u);
    // A proxy is sent the full address as the target and not just the path, which shows that the
    // client knew it was talking to one. The proxy here answers 404 itself, so the origin's count
    // stays at one.
    EXPECT_EQ(proxy.requests()[0].target, origin.base_url() + "/via");
    EXPECT_EQ(origin.requests().size(), 1u);
}

TEST(HttpClient, PinnedNamesStayWithTheirRequest) {
    HttpTestServer server;
    // Names under .test are reserved for testing and do not exist in public DNS, so only the pin
    // can lead this request to the server.
    const std::string host = "pinned.example.test";
    const std::string url = "http://" + host + ":" + std::to_string(server.port()) + "/x";
    Request pinned = get(url);
    // The form is host:port:address, as libcurl takes it, so the pin holds for this one port only.
    pinned.resolve = {host + ":" + std::to_string(server.port()) + ":127.0.0.1"};
    EXPECT_EQ(send(pinned).status, 404);
    // The pin changes where the connection goes, not what is asked for: the Host header still
    // carries the name.
    EXPECT_EQ(server.requests().back().header("host"), host + ":" + std::to_string(server.port()));
    EXPECT_EQ(send(pinned).status, 404);
    EXPECT_EQ(server.connections(), 2u);  // a fresh connection each time

    // The pin did not leak into the name cache that other requests share.
    EXPECT_EQ(send_error(get(url)).kind(), ErrorKind::Connect);
}

// The first pace call returns false, which pauses the transfer until another thread resumes it 200
// ms later; later calls let it run. The test goes once through the download path and once through
// the upload path.
TEST(HttpClient, PacingPausesAndResumesBothDirections) {
    const std::string content = pattern_bytes(512 * 1024);
    HttpTestServer server;
    server.on("/down", [&](const RecordedRequest&) {
        auto reply = HttpReply::text(200, content);
        reply.piece_size = 64 * 1024;
        return reply;
    });

    for (bool upload : {false, true}) {
        SCOPED_TRACE(upload ? "upload" : "download");
        // Guards calls, resumed_at and paced, which the pace callback and the waker thread both
        // have a hand in.
        std::mutex mutex;
        std::vector<std::chrono::steady_clock::time_point> calls;
        std::chrono::steady_clock::time_point resumed_at{};
        std::uint64_t paced = 0;
        std::thread waker;
        Request request = get(server.base_url() + (upload ? "/up" : "/down"));
        if (upload) {
            request.method = "PUT";
            request.body = content;
        }
        request.pace = [&](std::size_t bytes, const Resume& resume) {
            std::lock_guard lock(mutex);
            calls.push_back(std::chrono::steady_clock::now());
            paced += bytes;
            if (calls.size() != 1) return true;
            // Everything else is captured by reference, but resume is copied: the parameter is
            // only a reference, and the thread calls it after this callback has returned.
            waker = std::thread([&, resume] {
                std::this_thread::sleep_for(200ms);
                {
                    std::lock_guard lock(mutex);
                    // The time is noted before resume() is called. In the other order the next
                    // pace call could come first and look as if data had moved during the pause.
                    resumed_at = std::chrono::steady_clock::now();
                }
                resume();
                resume();  // harmless twice
            });
            return false;
        };
        auto response = send(std::move(request));
        // Joined before the locals it refers to go out of scope; destroying a std::thread that was
        // not joined would also end the program.
        waker.join();
        if (upload)
            EXPECT_EQ(server.requests().back().body, content);
        else
            EXPECT_EQ(response.body, content);
        // The first call's bytes are in this sum too, although it returned false. The total
        // matches only if each byte is announced once and the piece that caused the pause is not
        // announced again after resuming.
        EXPECT_EQ(paced, content.size());
        ASSERT_GE(calls.size(), 2u);
        EXPECT_GE(calls[1], resumed_at);  // nothing moved while paused
    }
}

TEST(HttpClient, TlsTrustsTheProgramRootsOrTheCallersExtraRoots) {
    test::TestPki pki;
    HttpTestServer server(pki.server_tls());
    const std::string url = "https://localhost:" + std::to_string(server.port()) + "/x";

    // Started before the request, so that the line logged during the failed handshake is captured.
    test::LogCapture log;
    auto error = send_error(get(url));
    EXPECT_EQ(error.kind(), ErrorKind::Connect);
    // The text says it is the certificate; the log keeps the verifier's reason.
    EXPECT_TRUE(std::string(error.what()).starts_with("the server's TLS certificate is not trusted (")) << error.what();
    auto lines = log.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find("The certificate of localhost:" + std::to_string(server.port()) + " was not accepted: SSL") !=
               std::string::npos;
    })) << ::testing::PrintToString(lines);

    Request trusted = get(url);
    trusted.extra_ca_file = pki.ca_certificate();
    EXPECT_EQ(send(std::move(trusted)).status, 404);
    // Only the trusted request was recorded: the refused certificate ended the first attempt
    // before any HTTP was sent.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClient, TlsVersionsBelowOnePointTwoAreRefused) {
    test::TestPki pki;
    struct Case {
        int version;
        bool accepted;
    };
    for (auto c : {Case{TLS1_VERSION, false}, Case{TLS1_1_VERSION, false}, Case{TLS1_2_VERSION, true},
                   Case{TLS1_3_VERSION, true}}) {
        SCOPED_TRACE(c.version);
        auto tls = pki.server_tls();
        // With the lowest and highest version equal, the server can agree to nothing else, so each
        // round tests exactly one version.
        tls.min_version = tls.max_version = c.version;
        tls.legacy = true;
        HttpTestServer server(tls);
        Request request = get(server.base_url() + "/x");
        // The certificate is trusted in every round, so a failure can be put down to the protocol
        // version.
        request.extra_ca_file = pki.ca_certificate();
        if (c.accepted) {
            EXPECT_EQ(send(std::move(request)).status, 404);
        } else {
            auto error = send_error(std::move(request));
            EXPECT_EQ(error.kind(), ErrorKind::Connect) << error.what();
        }
    }
}

// On loopback a connection to a port without a listener is refused at once, so this can be polled
// cheaply. It shows that something is listening, not that it speaks TLS or HTTP.
bool accepts_connections(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// nghttpd (Debian package nghttp2-server), which speaks nothing but HTTP/2, serving a folder
// over TLS until the test ends.
class Http2Server {
public:
    // Returns only when the server accepts connections, so a test can send its first request right
    // away. If the program is not installed or cannot start, the exception carries the reason.
    Http2Server(const test::TestPki& pki, const std::filesystem::path& docs)
        : port_(closed_port()), strand_(boost::asio::make_strand(rt::io())) {
        process::Command command;
        command.program = "/usr/sbin/nghttpd";  // a normal user's PATH has no /usr/sbin
        command.args = {"--address=127.0.0.1", "--htdocs=" + docs.string(), std::to_string(port_),
                        pki.server_key().string(), pki.server_certificate().string()};
        // An upper bound on the life of the child process; normally the destructor stops it long
        // before.
        command.time_limit = std::chrono::minutes(5);
        run_ = boost::asio::co_spawn(strand_, process::run(std::move(command)),
                                     boost::asio::bind_cancellation_slot(stop_.slot(), boost::asio::use_future));
        // The loop has no step of its own: waiting up to 50 ms on run_ sets the pace and also
        // notices when the process has ended. It gives up at that point or after 10 seconds.
        for (auto deadline = std::chrono::steady_clock::now() + 10s; !accepts_connections(port_);) {
            if (run_.wait_for(50ms) == std::future_status::ready || std::chrono::steady_clock::now() > deadline) {
                std::string reason = "it does not answer";
                try {
                    // get() would block for as long as the process runs, so its output is read
                    // only if it has already ended. If the run failed with an exception, the
                    // handler below uses that text as the reason.
                    if (run_.valid() && run_.wait_for(0s) == std::future_status::ready)
                        reason = "it ended: " + run_.get().stderr_text;
                } catch (const std::exception& e) {
                    reason = e.what();
                }
                throw std::runtime_error("nghttpd (Debian package nghttp2-server) cannot serve: " + reason);
            }
        }
    }
    ~Http2Server() {
        // Cancelling the run is what stops nghttpd. As in Running, the emit has to happen on the
        // coroutine's strand.
        boost::asio::post(strand_, [this] { stop_.emit(boost::asio::cancellation_type::terminal); });
        // The coroutine is still tied to stop_, so the members must not go before it ends. wait()
        // is used and not get(), because get() would rethrow the error of a cancelled run out of
        // the destructor.
        if (run_.valid()) run_.wait();
    }
    std::uint16_t port() const { return port_; }

private:
    std::uint16_t port_;
    boost::asio::strand<rt::Executor> strand_;
    boost::asio::cancellation_signal stop_;
    // Becomes ready when the process ends, which during start-up means that the server failed.
    std::future<process::Output> run_;
};

// nghttpd speaks only HTTP/2, so a correct answer is itself the proof that the client agreed on it
// during the TLS handshake.
TEST(HttpClient, SpeaksHttp2WhenTheServerOffersIt) {
    test::TestPki pki;
    test::TempDir docs;
    const std::string body = pattern_bytes(100 * 1024);
    std::ofstream(docs / "object", std::ios::binary) << body;
    Http2Server server(pki, docs.path());

    // The three requests are started before any result is collected, so they can overlap. Each
    // body is compared in full, which would show data mixed up between streams.
    std::vector<std::future<Response>> results;
    for (int i = 0; i < 3; ++i) {
        Request request = get("https://localhost:" + std::to_string(server.port()) + "/object");
        request.extra_ca_file = pki.ca_certificate();
        results.push_back(
            boost::asio::co_spawn(rt::executor(), Client::shared().send(std::move(request)), boost::asio::use_future));
    }
    for (auto& result : results) {
        auto response = result.get();
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, body);
    }
}

}  // namespace
}  // namespace av::http
