/*
 * Turns typed S3 calls into signed HTTP requests and parses what comes back. The network methods
 * fill an Operation through small builders and hand it to Impl::execute, which addresses and
 * hashes it once, then signs, sends and judges it anew on each attempt until it succeeds, the
 * failure is final or the time limit leaves no room. A streamed read goes the same way, but its
 * bytes reach the caller's callbacks during the send, so no attempt may follow once a piece is
 * out. Conditional writes add a step: a refusal that an earlier attempt of the same write could
 * have caused is checked with a HEAD. Presigning sends nothing and only computes a URL.
 */
#include "platform/s3/s3.hpp"

#include "base/encoding.hpp"
#include "base/logging.hpp"
#include "base/sha256.hpp"
#include "platform/s3/detail/addressing.hpp"
#include "platform/s3/detail/body_check.hpp"
#include "platform/s3/detail/errors.hpp"
#include "platform/s3/detail/object_headers.hpp"
#include "platform/s3/detail/retry.hpp"
#include "platform/s3/detail/xml.hpp"
#include "platform/s3/multipart_etag.hpp"
#include "platform/s3/signing.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <random>

namespace av::s3 {

using namespace detail;
namespace asio = boost::asio;
using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

namespace {

// The logger is created on the first call, so it does not depend on the order in which static
// objects of other translation units are initialised.
auto& log() {
    static auto logger = log::target("ambrel_data_lib::platform::s3");
    return logger;
}

// One S3 operation before addressing and signing.
struct Operation {
    // Goes to log lines only; what is sent depends on method, bucket, key and query.
    const char* name;
    std::string method;
    std::string bucket;
    std::string key;
    std::vector<QueryParam> query;
    http::Headers headers;
    // Empty, a string in memory, or a shared BodySource. The first two can be hashed before
    // sending; a source can only be read, and must be rewound before a second attempt.
    Body body;
    bool head = false;          // a 404 answer means "NotFound"
    bool error_in_200 = false;  // a 200 answer may hold an Error element
    // Not owned: points at the request in get_object's coroutine frame, which outlives the send
    // because get_object awaits it. Null means the answer's body is collected in the response.
    GetObjectRequest* stream = nullptr;
};

struct Reply {
    http::Response response;
    // Kept with the answer so that a body found unusable after execute has returned can still be
    // reported with its host.
    std::string host;
    bool stopped_early = false;
};

// What the http layer's callbacks of one streamed attempt leave behind (they run on its thread;
// the coroutine reads them after the send completed).
struct StreamState {
    GetObjectRequest* request = nullptr;
    int status = 0;
    http::Headers headers;
    std::string error_body;
    // Set before on_head runs, so a callback that throws is not called a second time.
    bool head_delivered = false;
    // Once true, the attempt can no longer be repeated: a new one would start from the first byte
    // and hand the caller the same data twice.
    bool piece_delivered = false;
    bool stopped = false;
    // An exception from a caller's callback is parked here on the http thread and thrown again in
    // the coroutine.
    std::exception_ptr callback_error;
    std::atomic<bool> headers_seen{false};

    // The status is 0 until the headers arrive, so an attempt that never got an answer does not
    // count as a success.
    bool success() const { return status >= 200 && status < 300; }
    void deliver_head() {
        if (head_delivered) return;
        head_delivered = true;
        if (request->on_head) request->on_head(read_object_head(headers));
    }
};

// An absent body counts as memory too: it is hashed and signed as zero bytes.
bool is_memory_body(const Body& body) {
    return std::holds_alternative<std::monostate>(body) || std::holds_alternative<std::string>(body);
}

// The view points into the body and is good only while that body is neither changed nor moved. A
// BodySource also yields an empty view, so callers must rule it out with is_memory_body or have
// just set a string.
std::string_view memory_bytes(const Body& body) {
    if (auto s = std::get_if<std::string>(&body)) return *s;
    return {};
}

void require_key(const std::string& key) {
    if (key.empty()) throw construction_failure("the object key is empty", "");
}

void require_bucket(const std::string& bucket) {
    if (bucket.empty()) throw construction_failure("the bucket name is empty", "");
}

// Must run after the body is in place, since the digest is taken from op.body at this moment.
void add_content_md5(Operation& op) { op.headers.push_back({"Content-MD5", md5_base64(memory_bytes(op.body))}); }

// Waits on the coroutine's own executor, so no thread is blocked. A cancelled wait throws
// operation_aborted out of the co_await, which ends the retry loop as well.
asio::awaitable<void> default_sleep(milliseconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
}

double default_random_unit() {
    // One engine per thread, so concurrent calls need no lock. The result lies in [0, 1).
    thread_local std::mt19937_64 engine{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

bool cancelled(asio::cancellation_type type) { return type != asio::cancellation_type::none; }

[[noreturn]] void throw_aborted() { throw boost::system::system_error(asio::error::operation_aborted); }

// What ListParts answers at most when no max-parts is sent.
constexpr int kListPartsPage = 1000;

}  // namespace

// Holds the settings and the parsed endpoint. After construction the methods only read them; what
// belongs to one call lives in the coroutine frame and in its StreamState.
struct S3Client::Impl {
    ClientConfig config;
    // Must stay declared after config: members are initialised in declaration order, and the
    // constructor parses config.endpoint, because its parameter has been moved from by then.
    Endpoint endpoint;

    explicit Impl(ClientConfig c) : config(std::move(c)), endpoint(parse_endpoint(config.endpoint)) {
        // Hooks the caller left empty get the real clock, timer and random source, so the rest of
        // the code can call them without testing.
        if (!config.hooks.now) config.hooks.now = [] { return std::chrono::system_clock::now(); };
        if (!config.hooks.sleep) config.hooks.sleep = default_sleep;
        if (!config.hooks.random_unit) config.hooks.random_unit = default_random_unit;
        // Zero or a negative number means one attempt and no retry.
        if (config.retry.max_attempts < 1) config.retry.max_attempts = 1;
    }

    // Called anew for each attempt, so a retry after a long wait carries a current date and a
    // matching signature. The payload hash is passed in because the body does not change between
    // attempts.
    http::Request build_request(const Operation& op, const Target& target, const std::string& payload_hash) const {
        http::Request req;
        req.method = op.method;
        // The same op.query feeds the URL here and the signature below; a parameter added to only
        // one of them would make the service reject the signature.
        std::string query = wire_query(op.query);
        req.url = target.url_base + target.encoded_path + (query.empty() ? "" : "?" + query);
        req.headers = op.headers;
        // The clock is read once, for both the date header and the signature. Two readings could
        // fall into different seconds, and the signature would no longer match the header.
        const auto now = config.hooks.now();
        req.headers.push_back({"x-amz-date", amz_date(now)});
        req.headers.push_back({"x-amz-content-sha256", payload_hash});
        // Signing happens once the x-amz headers are in the list and before Host and Authorization
        // are. The host enters the signature through target.host, and Authorization cannot sign
        // itself.
        RequestToSign to_sign{op.method, target.host, target.encoded_path, op.query, req.headers, payload_hash};
        auto signature = sign_request(to_sign, config.credentials, config.region, now);
        req.headers.push_back({"Host", target.host});
        req.headers.push_back({"Authorization", std::move(signature.authorization)});
        // Copied, not moved, because the operation may be sent again. For a BodySource only the
        // shared pointer is copied, so the attempts read from one source.
        req.body = op.body;
        req.connect_timeout = config.connect_timeout;
        req.low_speed_bytes = 1;
        req.low_speed_time = config.stall_timeout;
        // The signature covers host and path, so a followed redirect would arrive with one that
        // does not fit. A 3xx answer goes back to execute, which reports it as a service failure.
        req.max_redirects = 0;
        req.proxy = http::Proxy::None;
        req.resolve = config.resolve;
        req.extra_ca_file = config.extra_ca_file;
        return req;
    }

    // One attempt of a streamed read, with the caller's limit on the wait for the headers.
    asio::awaitable<http::Response> send_streamed(http::Request req, const std::shared_ptr<StreamState>& state,
                                                  milliseconds response_timeout) const {
        // The callbacks share ownership of the state, so it exists for as long as the http layer
        // holds them.
        req.on_headers = [state](int status, const http::Headers& headers) {
            state->status = status;
            state->headers = headers;
            state->headers_seen = true;
        };
        req.on_body = [state](std::string_view piece) {
            if (!state->success()) {
                // The text of an error answer is kept apart and never reaches on_piece. The size
                // is tested before appending, so the last piece may overshoot: with 65000 bytes
                // held, a piece of 16384 is still added and later ones are dropped. Returning true
                // lets the transfer end normally.
                if (state->error_body.size() < 65536) state->error_body.append(piece);
                return true;
            }
            // Nothing may be thrown into the http layer from here, so an exception is stored and
            // handled like a stop. The head goes out before the first piece, which get_object's
            // body check relies on.
            try {
                state->deliver_head();
                // Set before the callback runs, since a callback that throws may already have used
                // the bytes.
                state->piece_delivered = true;
                if (state->request->on_piece && !state->request->on_piece(piece)) state->stopped = true;
            } catch (...) {
                state->callback_error = std::current_exception();
                state->stopped = true;
            }
            // False makes the http layer break off the transfer; execute then sees
            // ErrorKind::Aborted together with stopped and knows that the caller wanted it.
            return !state->stopped;
        };
        req.head_timeout = response_timeout;
        co_return co_await http::Client::shared().send(std::move(req));
    }

    // The failure the caller gets: it names the object and the write condition, and its code and
    // request id go to the debug log (its text is for people and leaves them out).
    static S3Failure final_failure(const Operation& op, S3Failure failure) {
        // A read's If-Match guards what is read, not a write.
        const bool write = op.method != "GET" && op.method != "HEAD";
        // Stays empty for reads and for writes without a condition. If both headers were sent,
        // If-None-Match is the one named.
        std::string condition;
        if (write && http::find_header(op.headers, "If-None-Match"))
            condition = "If-None-Match";
        else if (write && http::find_header(op.headers, "If-Match"))
            condition = "If-Match";
        failure.set_request(op.key, std::move(condition));
        log()->debug("{} failed: {}", op.name, failure.diagnostic());
        return failure;
    }

    // Runs one operation to its end: it returns a Reply with a 2xx status or throws. The operation
    // is taken by value because it must survive in the coroutine frame across suspensions and
    // attempts.
    asio::awaitable<Reply> execute(Operation op, CallOptions options) const {
        const Target target = address(endpoint, config.path_style, op.bucket, op.key);
        // Checked before anything is sent, and thrown outside the retry loop, as a bad header
        // would be just as bad the next time.
        if (auto bad = invalid_header(op.headers)) throw construction_failure(*bad, target.host);
        // Computed once for all attempts. A BodySource would have to be read in full to be hashed,
        // so it is sent with the unsigned-payload marker instead.
        const std::string payload_hash =
            is_memory_body(op.body) ? sha256_hex(memory_bytes(op.body)) : std::string(kUnsignedPayload);
        // A zero timeout means the caller set no limit. Buffered GET and HEAD calls then get
        // answer_timeout, while writes and streamed reads stay without a total limit, since their
        // duration depends on the amount of data.
        if (options.timeout.count() == 0 && !op.stream && (op.method == "GET" || op.method == "HEAD"))
            options.timeout = config.answer_timeout;
        const bool limited = options.timeout.count() > 0;
        // One deadline covers the attempts and the pauses between them. With a limit of 30 s, a
        // first attempt of 20 s and a pause of 1 s, the second attempt gets about 9 s.
        const auto deadline = SteadyClock::now() + options.timeout;
        // A handle on the coroutine's cancellation state; asking it later tells whether a
        // cancellation has arrived in the meantime.
        const auto cancellation = co_await asio::this_coro::cancellation_state;

        for (int attempt = 1;; ++attempt) {
            // The attempt before may have consumed part of the source, so it has to start again
            // from its first byte.
            if (auto source = std::get_if<std::shared_ptr<http::BodySource>>(&op.body); source && attempt > 1)
                (*source)->rewind();
            http::Request req = build_request(op, target, payload_hash);
            req.pace = options.pace;
            // A buffered answer is held in memory, so its size is capped; a streamed one is passed
            // on piece by piece and needs no cap.
            if (!op.stream) req.max_body_bytes = config.max_answer_bytes;
            if (limited) {
                // The cast drops fractions, so 0.4 ms left becomes 0 and ends the call here. A
                // limit of zero is therefore never passed to the http layer.
                auto left = std::chrono::duration_cast<milliseconds>(deadline - SteadyClock::now());
                if (left.count() <= 0) throw timeout_failure("the time limit passed", target.host);
                req.timeout = left;
            }

            std::optional<S3Failure> failure;
            Reply reply;
            reply.host = target.host;
            // Fresh for each attempt, so the status, flags and error text of a failed one cannot
            // leak into the next.
            auto state = std::make_shared<StreamState>();
            state->request = op.stream;
            try {
                if (op.stream)
                    reply.response = co_await send_streamed(std::move(req), state, options.response_timeout);
                else
                    reply.response = co_await http::Client::shared().send(std::move(req));
            } catch (const http::Error& e) {
                // Tested first, because a cancellation must win over whatever else the error looks
                // like. The caller gets operation_aborted, not an S3 failure, and no retry
                // follows.
                if (e.kind() == http::ErrorKind::Cancelled || cancelled(cancellation.cancelled())) throw_aborted();
                if (e.kind() == http::ErrorKind::Aborted && op.stream && state->stopped) {
                    // The caller's own stop is a success. The send threw and returned no response,
                    // so status and headers come from what on_headers saved. A callback that threw
                    // also passes here and is rethrown below.
                    reply.response.status = state->status;
                    reply.response.headers = state->headers;
                } else if (state->piece_delivered) {
                    // Some bytes are already with the caller, so this is final whatever the retry
                    // settings say.
                    throw S3StreamError(e.what());
                } else if (e.kind() == http::ErrorKind::Timeout &&
                           ((limited && SteadyClock::now() + milliseconds(20) >= deadline) ||
                            (op.stream && options.response_timeout.count() > 0 && !state->headers_seen))) {
                    // The caller's own limit: another attempt would break it.
                    throw final_failure(op, timeout_failure(e.what(), target.host));
                } else {
                    // Failures that may be worth another attempt end here. A timeout counts as the
                    // caller's limit from 20 ms before the deadline, since the http timer may fire
                    // a little early: with the deadline at 5000 ms, one at 4985 ends the call,
                    // while one at 4970 lands here.
                    failure = transport_failure(e, target.host);
                }
            }
            // Comes before any judgement of the answer, so the caller gets back its own exception
            // with its type, and it is never retried.
            if (state->callback_error) std::rethrow_exception(state->callback_error);

            if (!failure) {
                auto& response = reply.response;
                // In a streamed attempt the error text went to the state, so it is put where
                // service_failure looks for it.
                if (op.stream && !state->success()) response.body = std::move(state->error_body);
                if (response.status < 200 || response.status >= 300) {
                    failure = service_failure(response, target.host, op.head);
                } else if (op.error_in_200) {
                    // An Error element under a 200 status becomes an ordinary failure and so goes
                    // through the same retry decision as an error status.
                    failure = error_in_success(response, target.host);
                }
            }
            if (!failure) {
                if (op.stream) {
                    // An empty object brings no piece, so its head would otherwise never be
                    // delivered. After a piece this call does nothing.
                    if (!state->stopped) state->deliver_head();
                    reply.stopped_early = state->stopped;
                }
                log()->debug("{} {} -> {} (attempt {})", op.name, target.host, reply.response.status, attempt);
                co_return reply;
            }

            // With max_attempts 3, failures of attempts 1 and 2 may lead to another try and the
            // failure of attempt 3 is thrown.
            if (attempt >= config.retry.max_attempts || !is_retryable(*failure)) throw final_failure(op, *failure);
            auto delay = backoff_delay(config.retry, attempt, config.hooks.random_unit());
            // If the pause would reach the deadline, no time would remain for another attempt.
            // Failing now saves the wait and reports the real cause rather than a timeout.
            if (limited && SteadyClock::now() + delay >= deadline) throw final_failure(op, *failure);
            log()->info("{} will be retried (attempt {} of {}): {}", op.name, attempt + 1, config.retry.max_attempts,
                        failure->diagnostic());
            co_await config.hooks.sleep(delay);
        }
    }
};

S3Client::S3Client(ClientConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}
// Defined here, where Impl is a complete type, as the unique_ptr needs that to destroy it.
S3Client::~S3Client() = default;

// These getters return references into the client's own settings, valid only while the client
// lives.
const std::string& S3Client::endpoint() const noexcept { return impl_->config.endpoint; }
const std::string& S3Client::region() const noexcept { return impl_->config.region; }
bool S3Client::path_style() const noexcept { return impl_->config.path_style; }
const std::string& S3Client::access_key_id() const noexcept { return impl_->config.credentials.access_key_id; }

namespace {

// Reads an answer body, turning an unusable one into a response failure.
template <typename F>
auto read_body(const http::Response& response, const std::string& host, F&& parse) {
    try {
        return parse(response.body);
    } catch (const XmlError& e) {
        // An error document where the answer belongs says itself what went wrong.
        if (auto error = error_in_success(response, host)) throw *error;
        throw response_failure(e.what(), response, host);
    }
}

const std::string& host_of(const Reply& reply) { return reply.host; }

// A page of a listing holds at most what was asked: a service that answers more is not followed.
void check_page_size(std::size_t entries, int asked, const Reply& reply) {
    // A negative limit switches the check off; without the first test, -1 would be cast to a huge
    // unsigned number. With 100 asked, 100 entries pass and 101 are refused.
    if (asked >= 0 && entries > static_cast<std::size_t>(asked))
        throw response_failure("the answer holds " + std::to_string(entries) + " entries where at most " +
                                   std::to_string(asked) + " were asked",
                               reply.response, reply.host);
}

// Leaves the key empty, which makes execute address the bucket itself. The name is checked before
// anything is built, so a mistake costs no request.
Operation bucket_op(const char* name, std::string method, std::string bucket, std::vector<QueryParam> query = {}) {
    require_bucket(bucket);
    Operation op{name, std::move(method), std::move(bucket), {}, std::move(query), {}, {}, false, false, nullptr};
    return op;
}

Operation object_op(const char* name, std::string method, std::string bucket, std::string key,
                    std::vector<QueryParam> query = {}) {
    // The key check matters most for DELETE: with an empty key the request would address the
    // bucket instead of an object.
    require_bucket(bucket);
    require_key(key);
    Operation op{name,   std::move(method), std::move(bucket), std::move(key), std::move(query), {}, {}, false, false,
                 nullptr};
    return op;
}

// A parameter with a name and no value, such as acl or uploads; nullopt keeps it distinct from an
// empty value.
QueryParam flag(std::string name) { return {std::move(name), std::nullopt}; }

void add_version(std::vector<QueryParam>& query, const std::optional<std::string>& version_id) {
    if (version_id) query.push_back({"versionId", *version_id});
}

}  // namespace

rt::awaitable<std::vector<ListedBucket>> S3Client::list_buckets(CallOptions options) const {
    // Built by hand because it has neither bucket nor key, and bucket_op would refuse the empty
    // bucket name.
    Operation op{"ListBuckets", "GET", {}, {}, {}, {}, {}, false, false, nullptr};
    auto reply = co_await impl_->execute(std::move(op), options);
    co_return read_body(reply.response, host_of(reply), parse_list_buckets);
}

rt::awaitable<std::string> S3Client::get_bucket_location(std::string bucket, CallOptions options) const {
    auto op = bucket_op("GetBucketLocation", "GET", std::move(bucket), {flag("location")});
    auto reply = co_await impl_->execute(std::move(op), options);
    co_return read_body(reply.response, host_of(reply), parse_location_constraint);
}

rt::awaitable<ListObjectsV2Output> S3Client::list_objects_v2(ListObjectsV2Request request, CallOptions options) const {
    std::vector<QueryParam> query{{"list-type", "2"}, {"prefix", request.prefix}};
    if (!request.delimiter.empty()) query.push_back({"delimiter", request.delimiter});
    if (request.continuation_token) query.push_back({"continuation-token", *request.continuation_token});
    query.push_back({"max-keys", std::to_string(request.max_keys)});
    // Object keys may hold characters that XML 1.0 cannot carry, so the service is asked to
    // percent-encode them in its answer.
    query.push_back({"encoding-type", "url"});
    auto op = bucket_op("ListObjectsV2", "GET", std::move(request.bucket), std::move(query));
    auto reply = co_await impl_->execute(std::move(op), options);
    auto page = read_body(reply.response, host_of(reply), parse_list_objects_v2);
    // Keys and common prefixes share the limit: with max_keys 1000, a page of 990 keys and 10
    // prefixes is full.
    check_page_size(page.contents.size() + page.common_prefixes.size(), request.max_keys, reply);
    co_return page;
}

rt::awaitable<ListObjectVersionsOutput> S3Client::list_object_versions(ListObjectVersionsRequest request,
                                                                       CallOptions options) const {
    std::vector<QueryParam> query{flag("versions"), {"prefix", request.prefix}};
    query.push_back({"max-keys", std::to_string(request.max_keys)});
    if (request.key_marker) query.push_back({"key-marker", *request.key_marker});
    if (request.version_id_marker) query.push_back({"version-id-marker", *request.version_id_marker});
    query.push_back({"encoding-type", "url"});
    auto op = bucket_op("ListObjectVersions", "GET", std::move(request.bucket), std::move(query));
    auto reply = co_await impl_->execute(std::move(op), options);
    auto page = read_body(reply.response, host_of(reply), parse_list_object_versions);
    // Delete markers take up places in the page just as versions do, so both are counted.
    check_page_size(page.versions.size() + page.delete_markers.size(), request.max_keys, reply);
    co_return page;
}

rt::awaitable<std::optional<std::string>> S3Client::get_bucket_versioning(std::string bucket,
                                                                          CallOptions options) const {
    auto op = bucket_op("GetBucketVersioning", "GET", std::move(bucket), {flag("versioning")});
    auto reply = co_await impl_->execute(std::move(op), options);
    co_return read_body(reply.response, host_of(reply), parse_versioning_status);
}

rt::awaitable<ObjectHead> S3Client::head_object(HeadObjectRequest request, CallOptions options) const {
    auto op = object_op("HeadObject", "HEAD", std::move(request.bucket), std::move(request.key));
    add_version(op.query, request.version_id);
    // The answer to a HEAD has no body and so no error code to read; the flag lets a bare 404
    // become NotFound.
    op.head = true;
    auto reply = co_await impl_->execute(std::move(op), options);
    co_return read_object_head(reply.response.headers);
}

// Gives a read of known size a limit that grows with it, since execute sets none for streams. For
// 10 MiB it adds 10485760 / 65536 = 160 s to answer_timeout; the division rounds down, so less
// than 64 KiB adds nothing.
CallOptions S3Client::bounded_read_options(std::uint64_t max_bytes) const {
    constexpr std::uint64_t kSlowestRate = 64 * 1024;  // bytes per second
    CallOptions options;
    options.timeout = impl_->config.answer_timeout + std::chrono::seconds(max_bytes / kSlowestRate);
    return options;
}

rt::awaitable<GetObjectOutput> S3Client::get_object(GetObjectRequest request, CallOptions options) const {
    // Bucket and key are copied because confirm_whole_object may need them after the operation has
    // been moved away.
    auto op = object_op("GetObject", "GET", request.bucket, request.key);
    add_version(op.query, request.version_id);
    add_header(op.headers, "If-Match", request.if_match);
    if (request.range) {
        // Both ends are inclusive: 0 to 0 is one byte and 0 to 99 is a hundred. An end below the
        // start, such as 100 to 99, is refused before anything is sent.
        if (request.range->second < request.range->first) throw construction_failure("the byte range is empty", "");
        op.headers.push_back(
            {"Range", "bytes=" + std::to_string(request.range->first) + "-" + std::to_string(request.range->second)});
    }
    // Every read of an object body passes here: the bytes are checked against what was promised.
    auto check = std::make_shared<BodyCheck>(request.range, request.expected_size);
    // The caller's callback moves into the wrapper that replaces it, and the check runs first, so
    // a head it rejects never reaches the caller. One check serves all attempts, because it is
    // first touched when a head is delivered, and from then on no further attempt is made.
    request.on_head = [check, on_head = std::move(request.on_head)](const ObjectHead& head) {
        check->start(head);
        if (on_head) on_head(head);
    };
    request.on_piece = [check, on_piece = std::move(request.on_piece)](std::string_view piece) {
        check->add(piece);
        return on_piece ? on_piece(piece) : true;
    };
    // Set after both callbacks are wrapped. The request must stay in this frame, unmoved, until
    // execute has finished.
    op.stream = &request;
    auto reply = co_await impl_->execute(std::move(op), options);
    GetObjectOutput out{read_object_head(reply.response.headers), reply.stopped_early};
    // After a stop by the caller the body is short on purpose, so the tests for completeness are
    // skipped.
    if (out.stopped_early) co_return out;
    check->finish();
    if (!check->proven()) co_await confirm_whole_object(request, out.head, check->received());
    co_return out;
}

// A whole object whose answer gave neither its length nor an MD5 (a close-delimited answer of a
// multipart or KMS-encrypted object): the object's size, read by a HEAD of the same ETag, must be
// what arrived, or a body cut short would pass for the object.
rt::awaitable<void> S3Client::confirm_whole_object(const GetObjectRequest& request, const ObjectHead& answer,
                                                   std::uint64_t received) const {
    // Asks for the version the caller named, or else the one the answer reported, so that a newer
    // version written in between is not measured by mistake.
    HeadObjectRequest head_request{request.bucket, request.key,
                                   request.version_id ? request.version_id : answer.version_id};
    std::optional<ObjectHead> head;
    try {
        head = co_await head_object(std::move(head_request));
    } catch (const S3Failure& failure) {
        // The bytes have already been delivered, so the failed HEAD is reported as a broken stream
        // rather than as a failure of the GET.
        throw S3StreamError("the answer did not give its length, and the object's size could not be read: " +
                            failure.kind_text());
    }
    // Without a version id the HEAD sees whatever is current. An overwrite since the GET shows up
    // as another ETag, and the sizes could not be compared then.
    if (head->etag != answer.etag) throw S3StreamError("the object changed while it was read");
    // A negative length is turned away before the cast below would make it a huge unsigned size.
    if (!head->content_length || *head->content_length < 0)
        throw S3StreamError("neither the answer nor the object's HEAD gives its size");
    const auto size = static_cast<std::uint64_t>(*head->content_length);
    const auto bytes = [](std::uint64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); };
    if (received < size)
        throw S3StreamError("the answer ended after " + std::to_string(received) + " of " + bytes(size));
    if (received > size) throw S3StreamError("the answer holds more than the object's " + bytes(size));
}

rt::awaitable<PutObjectOutput> S3Client::put_object(PutObjectRequest request, CallOptions options) const {
    // Copied, since the check after a refusal needs bucket and key once more.
    auto op = object_op("PutObject", "PUT", request.bucket, request.key);
    add_header(op.headers, "Content-Type", request.content_type);
    add_condition(op.headers, request.condition);
    add_stored_headers(op.headers, request.stored);
    add_access_headers(op.headers, request.access);
    op.body = std::move(request.body);
    // The ETag a plain PUT should produce: the quoted hex MD5 of the content. It stays empty for a
    // BodySource, whose bytes are not at hand, and then a refusal is passed on as it is.
    std::optional<std::string> written_etag;
    if (is_memory_body(op.body)) {
        add_content_md5(op);
        written_etag = "\"" + to_hex(md5_digest(memory_bytes(op.body))) + "\"";
    }
    // Keeps the failure until after the handler, because co_await is not allowed inside a catch
    // block.
    std::optional<S3Failure> refusal;
    try {
        auto reply = co_await impl_->execute(std::move(op), options);
        co_return PutObjectOutput{reply.response.header("etag"), reply.response.header("x-amz-version-id")};
    } catch (const S3Failure& f) {
        // A retry can be refused because of its own predecessor: attempt 1 stores the object but
        // its answer is lost, then attempt 2 with If-None-Match finds the object and gets 412.
        // Other failures are rethrown unchanged.
        if (!may_have_landed(f) || !written_etag) throw;
        refusal = f;
    }
    // The HEAD gets the same options, with its time limit counted afresh. If the object carries
    // our ETag the write is reported as done, without a version id, since write_landed only
    // answers yes or no.
    if (co_await write_landed(*this, request.bucket, request.key, *written_etag, options))
        co_return PutObjectOutput{written_etag, std::nullopt};
    throw *refusal;
}

rt::awaitable<CopyObjectOutput> S3Client::copy_object(CopyObjectRequest request, CallOptions options) const {
    auto op = object_op("CopyObject", "PUT", std::move(request.bucket), std::move(request.key));
    op.headers.push_back({"x-amz-copy-source", std::move(request.copy_source)});
    // This condition guards the source object; the one added next guards the destination.
    add_header(op.headers, "x-amz-copy-source-if-match", request.copy_source_if_match);
    add_condition(op.headers, request.condition);
    add_header(op.headers, "x-amz-metadata-directive", request.metadata_directive);
    add_header(op.headers, "x-amz-tagging-directive", request.tagging_directive);
    add_header(op.headers, "Content-Type", request.content_type);
    add_stored_headers(op.headers, request.stored);
    add_access_headers(op.headers, request.access);
    // S3 may send the 200 status before the copy is finished and report a later failure inside the
    // body, so the status alone proves nothing.
    op.error_in_200 = true;
    auto reply = co_await impl_->execute(std::move(op), options);
    auto out = read_body(reply.response, host_of(reply), parse_copy_result);
    out.version_id = reply.response.header("x-amz-version-id");
    co_return out;
}

rt::awaitable<std::string> S3Client::create_multipart_upload(CreateMultipartUploadRequest request,
                                                             CallOptions options) const {
    auto op = object_op("CreateMultipartUpload", "POST", std::move(request.bucket), std::move(request.key),
                        {flag("uploads")});
    // Type, metadata and access headers are set when the upload starts; neither upload_part nor
    // complete_multipart_upload sends them.
    add_header(op.headers, "Content-Type", request.content_type);
    add_stored_headers(op.headers, request.stored);
    add_access_headers(op.headers, request.access);
    auto reply = co_await impl_->execute(std::move(op), options);
    co_return read_body(reply.response, host_of(reply), parse_upload_id);
}

rt::awaitable<std::string> S3Client::upload_part(UploadPartRequest request, CallOptions options) const {
    auto op = object_op("UploadPart", "PUT", std::move(request.bucket), std::move(request.key),
                        {{"partNumber", std::to_string(request.part_number)}, {"uploadId", request.upload_id}});
    op.body = std::move(request.body);
    auto reply = co_await impl_->execute(std::move(op), options);
    auto etag = reply.response.header("etag");
    // The ETag is needed later to complete the upload, so a part without one counts as a failure
    // although its status was 2xx.
    if (!etag) throw response_failure("the answer has no ETag", reply.response, host_of(reply));
    co_return *etag;
}

rt::awaitable<std::string> S3Client::upload_part_copy(UploadPartCopyRequest request, CallOptions options) const {
    auto op = object_op("UploadPartCopy", "PUT", std::move(request.bucket), std::move(request.key),
                        {{"partNumber", std::to_string(request.part_number)}, {"uploadId", request.upload_id}});
    op.headers.push_back({"x-amz-copy-source", std::move(request.copy_source)});
    // Inclusive at both ends: 5242880 to 10485759 copies exactly 5 MiB.
    if (request.copy_source_range)
        op.headers.push_back({"x-amz-copy-source-range", "bytes=" + std::to_string(request.copy_source_range->first) +
                                                             "-" + std::to_string(request.copy_source_range->second)});
    add_header(op.headers, "x-amz-copy-source-if-match", request.copy_source_if_match);
    op.error_in_200 = true;
    auto reply = co_await impl_->execute(std::move(op), options);
    // A copied part reports its ETag in the XML body, unlike upload_part, which finds it in a
    // header.
    auto etag = read_body(reply.response, host_of(reply), parse_copy_result).etag;
    if (!etag) throw response_failure("the answer has no ETag", reply.response, host_of(reply));
    co_return *etag;
}

rt::awaitable<ListPartsOutput> S3Client::list_parts(ListPartsRequest request, CallOptions options) const {
    auto op = object_op("ListParts", "GET", std::move(request.bucket), std::move(request.key),
                        {{"uploadId", request.upload_id}});
    // The marker is the last part number already seen; the listing continues with the part after
    // it.
    if (request.part_number_marker)
        op.query.push_back({"part-number-marker", std::to_string(*request.part_number_marker)});
    auto reply = co_await impl_->execute(std::move(op), options);
    auto page = read_body(reply.response, host_of(reply), parse_list_parts);
    // The request carries no max-parts, so the page is measured against the service's own maximum.
    check_page_size(page.parts.size(), kListPartsPage, reply);
    co_return page;
}

rt::awaitable<CompleteMultipartUploadOutput> S3Client::complete_multipart_upload(CompleteMultipartUploadRequest request,
                                                                                 CallOptions options) const {
    auto op =
        object_op("CompleteMultipartUpload", "POST", request.bucket, request.key, {{"uploadId", request.upload_id}});
    try {
        // Parts that cannot be written as XML are the caller's mistake, so the error becomes a
        // construction failure and nothing is sent.
        op.body = build_complete_request(request.parts);
    } catch (const XmlError& e) {
        throw construction_failure(e.what(), "");
    }
    op.headers.push_back({"Content-Type", "application/xml"});
    add_condition(op.headers, request.condition);
    op.error_in_200 = true;
    // The ETag a completed upload carries is derived from the parts' own ETags and ends in their
    // number, such as -3 for three parts. When it cannot be worked out, the recovery below is
    // skipped.
    const auto expected = expected_multipart_etag(request.parts);
    std::optional<S3Failure> refusal;
    try {
        auto reply = co_await impl_->execute(std::move(op), options);
        auto out = read_body(reply.response, host_of(reply), parse_complete_result);
        out.version_id = reply.response.header("x-amz-version-id");
        co_return out;
    } catch (const S3Failure& f) {
        // Once an upload is completed its id is gone, so a retry after a lost answer gets
        // NoSuchUpload although the object exists. As in put_object, the failure is kept and the
        // HEAD follows outside the handler.
        if (!expected || !may_have_landed(f)) throw;
        refusal = f;
    }
    if (co_await write_landed(*this, request.bucket, request.key, *expected, options))
        co_return CompleteMultipartUploadOutput{expected, std::nullopt};
    throw *refusal;
}

rt::awaitable<void> S3Client::abort_multipart_upload(std::string bucket, std::string key, std::string upload_id,
                                                     CallOptions options) const {
    auto op = object_op("AbortMultipartUpload", "DELETE", std::move(bucket), std::move(key),
                        {{"uploadId", std::move(upload_id)}});
    // The reply is dropped because success brings nothing to return; a refusal leaves execute as
    // an exception.
    co_await impl_->execute(std::move(op), options);
}

rt::awaitable<ObjectAcl> S3Client::get_object_acl(std::string bucket, std::string key,
                                                  std::optional<std::string> version_id, CallOptions options) const {
    auto op = object_op("GetObjectAcl", "GET", std::move(bucket), std::move(key), {flag("acl")});
    add_version(op.query, version_id);
    auto reply = co_await impl_->execute(std::move(op), options);
    co_return read_body(reply.response, host_of(reply), parse_acl);
}

rt::awaitable<void> S3Client::put_object_acl(std::string bucket, std::string key, std::string canned_acl,
                                             CallOptions options) const {
    auto op = object_op("PutObjectAcl", "PUT", std::move(bucket), std::move(key), {flag("acl")});
    // The canned ACL travels as a header, so the request body stays empty.
    op.headers.push_back({"x-amz-acl", std::move(canned_acl)});
    co_await impl_->execute(std::move(op), options);
}

rt::awaitable<std::vector<Tag>> S3Client::get_object_tagging(std::string bucket, std::string key,
                                                             std::optional<std::string> version_id,
                                                             CallOptions options) const {
    auto op = object_op("GetObjectTagging", "GET", std::move(bucket), std::move(key), {flag("tagging")});
    add_version(op.query, version_id);
    auto reply = co_await impl_->execute(std::move(op), options);
    co_return read_body(reply.response, host_of(reply), parse_tagging);
}

rt::awaitable<void> S3Client::delete_object(DeleteObjectRequest request, CallOptions options) const {
    auto op = object_op("DeleteObject", "DELETE", std::move(request.bucket), std::move(request.key));
    add_header(op.headers, "If-Match", request.if_match);
    co_await impl_->execute(std::move(op), options);
}

rt::awaitable<std::vector<DeleteError>> S3Client::delete_objects(std::string bucket, std::vector<std::string> keys,
                                                                 CallOptions options) const {
    auto op = bucket_op("DeleteObjects", "POST", std::move(bucket), {flag("delete")});
    try {
        op.body = build_delete_request(keys);
    } catch (const XmlError& e) {
        throw construction_failure(e.what(), "");
    }
    op.headers.push_back({"Content-Type", "application/xml"});
    // S3 wants a checksum of the body for this call. It has to come after the body is built, or it
    // would cover zero bytes.
    add_content_md5(op);
    auto reply = co_await impl_->execute(std::move(op), options);
    // A normal return does not mean that every key was deleted: keys the service refused come back
    // in this list, while only a failure of the whole request throws.
    co_return read_body(reply.response, host_of(reply), parse_delete_result);
}

rt::awaitable<void> S3Client::create_bucket(std::string bucket, CallOptions options) const {
    // Sent without a body, so the request names no location constraint.
    auto op = bucket_op("CreateBucket", "PUT", std::move(bucket));
    co_await impl_->execute(std::move(op), options);
}

rt::awaitable<void> S3Client::delete_bucket(std::string bucket, CallOptions options) const {
    auto op = bucket_op("DeleteBucket", "DELETE", std::move(bucket));
    co_await impl_->execute(std::move(op), options);
}

rt::awaitable<std::string> S3Client::get_bucket_policy(std::string bucket, CallOptions options) const {
    auto op = bucket_op("GetBucketPolicy", "GET", std::move(bucket), {flag("policy")});
    auto reply = co_await impl_->execute(std::move(op), options);
    // A policy is JSON, so it bypasses the XML reader and is returned as received.
    co_return std::move(reply.response.body);
}

rt::awaitable<void> S3Client::put_bucket_policy(std::string bucket, std::string policy, CallOptions options) const {
    auto op = bucket_op("PutBucketPolicy", "PUT", std::move(bucket), {flag("policy")});
    op.body = std::move(policy);
    op.headers.push_back({"Content-Type", "application/json"});
    add_content_md5(op);
    co_await impl_->execute(std::move(op), options);
}

rt::awaitable<void> S3Client::delete_bucket_policy(std::string bucket, CallOptions options) const {
    auto op = bucket_op("DeleteBucketPolicy", "DELETE", std::move(bucket), {flag("policy")});
    co_await impl_->execute(std::move(op), options);
}

rt::awaitable<bool> S3Client::get_object_lock_configuration(std::string bucket, CallOptions options) const {
    auto op = bucket_op("GetObjectLockConfiguration", "GET", std::move(bucket), {flag("object-lock")});
    auto reply = co_await impl_->execute(std::move(op), options);
    co_return read_body(reply.response, host_of(reply), parse_object_lock_configuration);
}

// Works without the network and outside execute: the URL is computed from the settings and the
// clock, so nothing here tells whether the object exists.
std::string S3Client::presign_get_object(const PresignGetObject& request) const {
    require_bucket(request.bucket);
    require_key(request.key);
    const Target target = address(impl_->endpoint, impl_->config.path_style, request.bucket, request.key);
    // A lifetime equal to the maximum is still accepted; only a longer one is refused.
    if (request.expires_in > kMaxPresignSeconds)
        throw construction_failure("presigned URLs cannot be valid for longer than one week (604800 seconds)",
                                   target.host);
    // The response overrides must be in the list before presign_query runs, because they are part
    // of what is signed. Adding one afterwards would invalidate the URL.
    std::vector<QueryParam> query;
    if (request.response_content_disposition)
        query.push_back({"response-content-disposition", *request.response_content_disposition});
    if (request.response_content_type) query.push_back({"response-content-type", *request.response_content_type});
    presign_query(query, target.host, target.encoded_path, impl_->config.credentials, impl_->config.region,
                  impl_->config.hooks.now(), request.expires_in);
    return target.url_base + target.encoded_path + "?" + wire_query(query);
}

// Judges a write condition locally against the object's current ETag, where nullopt means there is
// no object, and builds the kind of 412 failure the service would send. Returns nullopt if the
// write may go ahead.
std::optional<S3Failure> condition_refusal(const WriteCondition& condition, const std::string& key,
                                           const std::optional<std::string>& current) {
    std::string refused;
    // If-None-Match refuses as soon as the object exists. If-Match refuses on another ETag and
    // also when there is no object, because an empty optional never equals a set one.
    if (condition.if_none_match_any && current)
        refused = "If-None-Match";
    else if (condition.if_match && current != condition.if_match)
        refused = "If-Match";
    if (refused.empty()) return std::nullopt;
    S3Failure failure(FailureKind::Service,
                      {412, "PreconditionFailed", "At least one of the pre-conditions you specified did not hold"});
    failure.set_request(key, std::move(refused));
    return failure;
}

// Picks out the refusals that an earlier attempt of the same write can bring about. It is only a
// hint, so the callers follow it with write_landed before reporting success.
bool may_have_landed(const S3Failure& failure) { return failure.status() == 412 || failure.code() == "NoSuchUpload"; }

rt::awaitable<bool> write_landed(const S3Client& client, std::string bucket, std::string key, std::string etag,
                                 CallOptions options) {
    // A named request: g++ 12 destroys braced temporaries of a co_await expression twice.
    HeadObjectRequest request{std::move(bucket), std::move(key), std::nullopt};
    try {
        auto head = co_await client.head_object(std::move(request), std::move(options));
        // An answer without an ETag compares unequal and counts as not landed.
        co_return head.etag == etag;
    } catch (const S3Failure&) {
        // If the HEAD fails, nothing is proven, so the caller falls back to throwing the refusal
        // it already holds.
        co_return false;
    }
}

}  // namespace av::s3
