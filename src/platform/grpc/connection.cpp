/*
 * Runs gRPC calls over one HTTP/2 session on a TLS stream: requests are queued in nghttp2, and its
 * callbacks turn what arrives into headers, messages and a final status for each call.
 * open_connection finishes the handshake before start, which creates the session and spawns the
 * read and ping loops; flush spawns a write loop when frames may be waiting. The loops, the
 * callbacks and the call table share their state without a lock because they run on the
 * connection's strand. A call's outcome is its `ended`, set once and followed by a notify of its
 * signal.
 */
#include "platform/grpc/connection.hpp"

#include "base/encoding.hpp"
#include "platform/grpc/message_codec.hpp"
#include "platform/http/tls.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>

#include <cstring>
#include <vector>

namespace av::grpc {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Four streams with a full window each, 4 x 16 MiB, use up the connection's 64 MiB; then no stream
// receives more until bytes are consumed.
constexpr std::int32_t kStreamWindow = 16 * 1024 * 1024;
constexpr std::int32_t kConnectionWindow = 64 * 1024 * 1024;

// A grpc-timeout value: at most 8 digits, in the finest unit that holds the limit.
std::string timeout_text(std::chrono::steady_clock::duration limit) {
    using namespace std::chrono;
    // A limit already past or under one millisecond is sent as 1m: the cast drops fractions, and
    // the header has no place for a minus sign.
    const auto ms = std::max<std::int64_t>(duration_cast<milliseconds>(limit).count(), 1);
    if (ms <= 99'999'999) return std::to_string(ms) + "m";
    // Rounded up so that the change of unit does not shorten the limit: 100,000,001 ms has nine
    // digits and gives (100,000,001 + 999) / 1000 = 100,001 s, sent as 100001S.
    const auto s = (ms + 999) / 1000;
    if (s <= 99'999'999) return std::to_string(s) + "S";
    return std::to_string(std::min<std::int64_t>((s + 3599) / 3600, 99'999'999)) + "H";
}

}  // namespace

// stream_ is built from strand_ and tls_, so the class must go on declaring those two before it:
// members are initialised in the order of declaration, not of this list.
Connection::Connection(Strand strand, asio::ssl::context tls, ChannelSettings settings)
    : strand_(strand), tls_(std::move(tls)), stream_(strand_, tls_), settings_(std::move(settings)),
      ping_timer_(strand_), ping_signal_(strand_) {}

// There is no session when start never ran, as after a failed handshake. The loops hold a
// shared_ptr to the connection, so the session is not deleted while one of them is suspended.
Connection::~Connection() {
    if (session_) nghttp2_session_del(session_);
}

// ---- Session ------------------------------------------------------------------------------------

void Connection::start() {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_invalid_header_callback(callbacks, on_invalid_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_close);
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    // Received bytes count against the windows until nghttp2_session_consume returns them, so a
    // server whose messages nobody takes has to stop after one stream window instead of filling
    // memory.
    nghttp2_option_set_no_auto_window_update(option, 1);
    nghttp2_session_client_new2(&session_, callbacks, this, option);
    // The session copied the callbacks and read the options while it was created, so both can be
    // freed here.
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_settings_entry entries[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, entries, 2);
    // The setting above sizes the streams' windows only; the connection's own window is addressed
    // as stream 0 and has to be raised separately.
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
    auto self = shared_from_this();
    asio::co_spawn(strand_, read_loop(self), asio::detached);
    asio::co_spawn(strand_, ping_loop(self), asio::detached);
    flush();
}

// The first reason wins. closed_ is set before anything is woken, since the loops, flush, take and
// reset all test it to leave the session alone.
void Connection::close(std::string why) {
    if (closed_) return;
    closed_ = why;
    takes_calls_ = false;
    // notify only cancels a timer, and its waiters resume later, not inside this loop, so calls_
    // does not change while it is walked.
    for (auto& [id, call] : calls_) fail_call(*call, Code::Unavailable, why);
    calls_.clear();
    // The ping loop may be waiting on either of these two, so both are woken. Closing the socket
    // below does the same for a pending read or write, without a TLS goodbye that could wait on
    // the server.
    ping_timer_.cancel();
    ping_signal_.notify();
    boost::system::error_code ignored;
    stream_.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.lowest_layer().close(ignored);
}

// A call refused here is still returned, with `ended` already set and stream_id left at -1, which
// keeps take and reset from touching the session for it.
std::shared_ptr<Call> Connection::open_call(const std::string& path, std::string message,
                                            std::optional<std::chrono::steady_clock::duration> limit) {
    auto call = std::make_shared<Call>(strand_, settings_.max_message);
    call->connection = weak_from_this();
    if (closed_) {
        fail_call(*call, Code::Unavailable, *closed_);
        return call;
    }
    if (message.size() > settings_.max_message) {
        fail_call(*call, Code::ResourceExhausted, "The request is larger than the message limit.");
        return call;
    }
    // Plain until the server has said it reads zstd: a server that does not may take the
    // compressed bytes for the message itself.
    auto framed = framed_request(std::move(message), settings_.compress_requests && peer_takes_zstd_);
    // The bytes have to live in the call: read_request copies them out later, while the write loop
    // runs.
    call->request = std::move(framed.bytes);
    auto header = [](std::string_view name, std::string_view value) {
        return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                          NGHTTP2_NV_FLAG_NONE};
    };
    std::vector<nghttp2_nv> headers = {header(":method", "POST"),
                                       header(":scheme", "http"),
                                       header(":path", path),
                                       header(":authority", settings_.authority),
                                       header("content-type", "application/grpc"),
                                       header("te", "trailers"),
                                       header("grpc-accept-encoding", kAcceptedEncodings)};
    if (framed.compressed) headers.push_back(header("grpc-encoding", "zstd"));
    // Declared outside the `if` because the header entry only points into this string; nghttp2
    // copies names and values when the request is submitted.
    const std::string timeout = limit ? timeout_text(*limit) : std::string();
    if (limit) headers.push_back(header("grpc-timeout", timeout));
    nghttp2_data_provider provider{};
    // A raw pointer is enough, since calls_ owns the call until its stream closes, and after close
    // the write loop asks the session for nothing more.
    provider.source.ptr = call.get();
    provider.read_callback = read_request;
    std::int32_t id = nghttp2_submit_request(session_, nullptr, headers.data(), headers.size(), &provider, nullptr);
    if (id < 0) {
        fail_call(*call, Code::Unavailable, nghttp2_strerror(id));
        return call;
    }
    call->stream_id = id;
    // On an idle connection the last bytes may be long past. Without a fresh start the ping loop
    // would count that idle time as silence and ping at once.
    if (calls_.empty()) {
        quiet_since_ = std::chrono::steady_clock::now();
        ping_signal_.notify();
    }
    calls_[id] = call;
    // An atomic copy of the map's size, so that streams_full can be read off the strand.
    open_calls_ = calls_.size();
    flush();
    return call;
}

// wire_bytes is the size as received, not the decompressed size, since that is what the windows
// counted. Consuming may queue a WINDOW_UPDATE, which flush sends.
void Connection::take(Call& call, std::size_t wire_bytes) {
    if (closed_ || call.stream_id < 0 || !session_) return;
    nghttp2_session_consume(session_, call.stream_id, wire_bytes);
    flush();
}

void Connection::reset(Call& call, Code code, std::string why) {
    if (closed_ || call.stream_id < 0) return fail_call(call, code, std::move(why));
    // What was received and never taken still counts against the connection's window.
    std::size_t untaken = call.reader.held();
    // Summed before both are cleared: with 300 bytes in the reader and two messages of 1,000 wire
    // bytes, 2,300 are given back.
    for (const auto& message : call.messages) untaken += message.wire;
    call.messages.clear();
    call.reader.clear();
    if (untaken) nghttp2_session_consume(session_, call.stream_id, untaken);
    // A call that has ended had its stream closed or reset already. The test must stay ahead of
    // fail_call, which sets `ended`.
    if (!call.ended) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, call.stream_id, NGHTTP2_CANCEL);
    fail_call(call, code, std::move(why));  // later data is taken as it comes
    flush();
}

Call* Connection::find(std::int32_t stream_id) {
    auto it = calls_.find(stream_id);
    return it == calls_.end() ? nullptr : it->second.get();
}

// The first outcome stands, so a call reset here keeps its code when its stream closes afterwards.
void Connection::fail_call(Call& call, Code code, std::string message) {
    if (call.ended) return;
    call.ended.emplace(code, std::move(message));
    call.signal.notify();
}

// nghttp2 calls this while it builds DATA frames, with `sent` as the cursor. A request of 40,000
// bytes asked for in pieces of 16,384 gives 16,384, 16,384 and 7,232; the last piece carries EOF,
// which ends our side of the stream.
ssize_t Connection::read_request(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                                 std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* call = static_cast<Call*>(source->ptr);
    std::size_t n = std::min(length, call->request.size() - call->sent);
    std::memcpy(buf, call->request.data() + call->sent, n);
    call->sent += n;
    if (call->sent == call->request.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
}

// Response headers and trailers both arrive here, one field per call, and are only stored;
// end_call judges them when the stream closes. Fields for a stream no longer in calls_ are
// ignored.
int Connection::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                          const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* self_ptr) {
    auto* self = static_cast<Connection*>(self_ptr);
    Call* call = self->find(frame->hd.stream_id);
    if (!call) return 0;
    std::string_view key(reinterpret_cast<const char*>(name), namelen);
    std::string text(reinterpret_cast<const char*>(value), valuelen);
    // grpc-message is percent-decoded first and bounded second, so the bound applies to the
    // decoded text.
    if (key == ":status")
        call->http_status = text;
    else if (key == "grpc-status")
        call->grpc_status = text;
    else if (key == "grpc-message")
        call->grpc_message = bounded_status_text(percent_decode(text));
    else if (key == "grpc-encoding")
        call->encoding = text;
    else if (key == "grpc-accept-encoding")
        self->peer_takes_zstd_ = lists_encoding(text, "zstd");
    return 0;
}

// HTTP/2 forbids spaces around a header's value, and gRPC servers send a status message as it is:
// the message is kept, any other such header is left out.
int Connection::on_invalid_header(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
                                  std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                                  std::uint8_t flags, void* self) {
    if (std::string_view(reinterpret_cast<const char*>(name), namelen) != "grpc-message") return 0;
    // Takes the same path as a valid field, so the message is decoded and bounded here too.
    return on_header(session, frame, name, namelen, value, valuelen, flags, self);
}

// Feeds a chunk to the call's reader, which adds finished messages to the queue. Those bytes are
// not consumed here: they keep counting against the windows until take or reset returns them.
int Connection::on_data(nghttp2_session* session, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                        std::size_t len, void* self_ptr) {
    auto* self = static_cast<Connection*>(self_ptr);
    Call* call = self->find(stream_id);
    // Nobody will take these bytes, so they are given back at once; otherwise they would narrow
    // the connection's window for the other calls.
    if (!call || call->ended) {
        nghttp2_session_consume(session, stream_id, len);
        return 0;
    }
    const std::size_t had = call->messages.size();
    auto fed = call->reader.feed({reinterpret_cast<const char*>(data), len}, call->messages);
    if (fed == FrameReader::Fed::TooLarge) {
        // Judged on the prefix alone, before the message is gathered.
        self->fail_call(*call, Code::ResourceExhausted, "The reply is larger than the message limit.");
        // This frame is only queued; read_loop flushes after nghttp2_session_mem_recv returns.
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
        // Covers what the reader still holds. Messages finished earlier stay in the queue and stay
        // counted until they are taken or reset.
        nghttp2_session_consume(session, stream_id, call->reader.held());
        call->reader.clear();
    }
    // One chunk may finish no message or several; the waiter is woken once, and only if the queue
    // grew.
    if (call->messages.size() > had) call->signal.notify();
    return 0;
}

int Connection::on_frame(nghttp2_session* session, const nghttp2_frame* frame, void* self_ptr) {
    auto* self = static_cast<Connection*>(self_ptr);
    if (frame->hd.type == NGHTTP2_GOAWAY) {
        self->going_away_ = true;
        self->takes_calls_ = false;
        // With calls still open, on_close does this after the last one. Posting keeps close from
        // running inside the nghttp2 call that led here, and the captured pointer keeps the
        // connection alive until then.
        if (self->calls_.empty())
            asio::post(self->strand_, [self = self->shared_from_this()] { self->close("the server went away"); });
    }
    // An ACK only confirms our own settings. The value is read from the session, not the frame, so
    // a later SETTINGS frame that omits the limit leaves it as it was.
    if (frame->hd.type == NGHTTP2_SETTINGS && !(frame->hd.flags & NGHTTP2_FLAG_ACK))
        self->peer_streams_ = nghttp2_session_get_remote_settings(session, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
    if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK)) {
        self->ping_answered_ = true;
        self->ping_signal_.notify();
    }
    return 0;
}

int Connection::on_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* self_ptr) {
    auto* self = static_cast<Connection*>(self_ptr);
    auto it = self->calls_.find(stream_id);
    if (it == self->calls_.end()) return 0;
    // This copy keeps the call alive past the erase, which may drop the last other reference.
    auto call = it->second;
    self->calls_.erase(it);
    self->open_calls_ = self->calls_.size();
    // Once a :status has come the server had begun to answer, so the call is not marked as one
    // that can be made again.
    if (error_code == NGHTTP2_REFUSED_STREAM && call->http_status.empty()) call->refused = true;
    self->end_call(*call, error_code);
    if (self->going_away_ && self->calls_.empty())
        asio::post(self->strand_, [self = self->shared_from_this()] { self->close("the server went away"); });
    return 0;
}

// The server's own grpc-status comes first, then the HTTP/2 error, then the HTTP status. Without a
// grpc-status, error code 0 and :status 503 give Unknown with "The server answered HTTP 503.";
// with 200 the result is Internal.
void Connection::end_call(Call& call, std::uint32_t error_code) {
    if (call.ended) return;
    if (!call.grpc_status.empty()) {
        auto status = trailer_status(call.grpc_status, call.grpc_message);
        // An Ok must not hide a message cut short, or the caller would take a partial reply for a
        // whole one. A failing status is passed on even if bytes are left over.
        if (status.code() == Code::Ok && call.reader.held())
            return fail_call(call, Code::Internal, "The reply ended inside a message.");
        call.ended.emplace(std::move(status));
        return call.signal.notify();
    }
    if (error_code != 0) return fail_call(call, Code::Unavailable, nghttp2_http2_strerror(error_code));
    if (!call.http_status.empty() && call.http_status != "200")
        return fail_call(call, Code::Unknown, "The server answered HTTP " + call.http_status + ".");
    fail_call(call, Code::Internal, "The reply carried no gRPC status.");
}

// ---- Network ------------------------------------------------------------------------------------

void Connection::flush() {
    // Only one write may be under way on the stream at a time, so a running loop is left to pick
    // up newly queued frames in its next round.
    if (writing_ || closed_ || !session_) return;
    writing_ = true;
    asio::co_spawn(strand_, write_loop(shared_from_this()), asio::detached);
}

rt::awaitable<void> Connection::write_loop(std::shared_ptr<Connection> self) {
    std::string buffer;
    while (!closed_) {
        buffer.clear();
        for (;;) {
            const std::uint8_t* data = nullptr;
            ssize_t n = nghttp2_session_mem_send(session_, &data);
            if (n < 0) {
                close(nghttp2_strerror(static_cast<int>(n)));
                break;
            }
            if (n == 0) break;
            // Copied because nghttp2's pointer holds only until the next nghttp2_session_mem_send.
            // Gathering lets many small frames share one write; the size is tested after
            // appending, so the buffer can pass 256 KiB by one piece.
            buffer.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
            if (buffer.size() >= 256 * 1024) break;
        }
        if (buffer.empty() || closed_) break;
        auto [error, written] = co_await asio::async_write(stream_, asio::buffer(buffer), kNoThrow);
        (void)written;
        if (error) close("the connection broke (" + error.message() + ")");
    }
    writing_ = false;
    // flush does nothing while writing_ is set, so this has to follow the line that clears it.
    if (!closed_ && nghttp2_session_want_write(session_)) flush();
    // A session that wants neither to read nor to write is over, for instance once a GOAWAY has
    // been sent and no stream is left.
    if (!closed_ && !nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_))
        close("the server closed the connection");
}

rt::awaitable<void> Connection::read_loop(std::shared_ptr<Connection> self) {
    std::vector<std::uint8_t> buffer(64 * 1024);
    while (!closed_) {
        auto [error, n] = co_await stream_.async_read_some(asio::buffer(buffer), kNoThrow);
        if (closed_) break;
        if (error) {
            // stream_truncated means the server dropped TCP without the TLS goodbye; it is
            // reported like an ordinary end.
            close(error == asio::error::eof || error == asio::ssl::error::stream_truncated
                      ? "the server closed the connection"
                      : "the connection broke (" + error.message() + ")");
            break;
        }
        // Any bytes count as a sign of life, not just ping answers, so pings go out only in real
        // silence.
        quiet_since_ = std::chrono::steady_clock::now();
        ssize_t used = nghttp2_session_mem_recv(session_, buffer.data(), n);
        if (used < 0) {
            close(std::string("the server broke the HTTP/2 rules (") + nghttp2_strerror(static_cast<int>(used)) + ")");
            break;
        }
        // The callbacks and nghttp2 itself may have queued replies, such as acknowledgements of
        // SETTINGS and PING.
        flush();
    }
}

rt::awaitable<void> Connection::ping_loop(std::shared_ptr<Connection> self) {
    const auto interval = settings_.ping_interval;
    while (!closed_) {
        if (calls_.empty()) {  // a server with no call open takes pings as misbehaviour
            co_await ping_signal_.wait();
            continue;
        }
        // The timer is not moved when data arrives; the loop looks again on waking. With a 30 s
        // interval and data at 100 s it sleeps until 130 s; if more came at 125 s, it then sleeps
        // until 155 s.
        if (std::chrono::steady_clock::now() < quiet_since_ + interval) {
            ping_timer_.expires_at(quiet_since_ + interval);
            co_await ping_timer_.async_wait(kNoThrow);
            continue;
        }
        // Cleared before the ping is queued, so an earlier answer cannot count for this one.
        ping_answered_ = false;
        nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
        flush();
        auto deadline = std::chrono::steady_clock::now() + settings_.ping_answer_limit;
        // A Signal does not expire by itself, so this timer wakes the wait at the deadline.
        // open_call notifies the same signal, hence the loop that tests its conditions after each
        // waking.
        asio::steady_timer limit(strand_, deadline);
        limit.async_wait([this, self](boost::system::error_code error) {
            if (!error) ping_signal_.notify();
        });
        while (!ping_answered_ && !closed_ && std::chrono::steady_clock::now() < deadline) co_await ping_signal_.wait();
        limit.cancel();
        if (!ping_answered_ && !closed_) close("no answer to keep-alive pings");
    }
}

// ---- Connecting ---------------------------------------------------------------------------------

rt::awaitable<std::shared_ptr<Connection>> open_connection(Strand strand, std::string host, std::uint16_t port,
                                                           std::shared_ptr<SSL_CTX> tls, ChannelSettings settings) {
    // The asio context takes over one reference and frees it when destroyed; the extra one keeps
    // the shared SSL_CTX valid for its other users.
    SSL_CTX_up_ref(tls.get());
    auto connection = std::make_shared<Connection>(strand, asio::ssl::context(tls.get()), settings);
    auto& stream = connection->stream();
    // Shared with the deadline handler, which may still be queued when this coroutine has thrown
    // and its locals are gone.
    auto resolver = std::make_shared<tcp::resolver>(strand);
    // The limit covers resolving, TCP and the handshake: when it passes, the socket is closed under
    // whatever step is waiting.
    auto timed_out = std::make_shared<bool>(false);
    asio::steady_timer deadline(strand, settings.connect_limit);
    deadline.async_wait([connection, resolver, timed_out](boost::system::error_code error) {
        if (error) return;
        *timed_out = true;
        resolver->cancel();
        boost::system::error_code ignored;
        connection->stream().lowest_layer().close(ignored);
    });
    // After a timeout the step itself reports only that it was aborted, so the flag decides which
    // reason is given.
    auto failed = [&](std::string reason) {
        return ConnectError(*timed_out ? host_port_text(host, port) + " did not answer" : std::move(reason));
    };
    auto [resolve_error, endpoints] = co_await resolver->async_resolve(host, std::to_string(port), kNoThrow);
    // The deadline can pass just as a step succeeds; its socket is closed by then, so the flag is
    // tested besides the error.
    if (resolve_error || *timed_out) throw failed(resolve_error.message());
    auto [connect_error, endpoint] = co_await asio::async_connect(stream.lowest_layer(), endpoints, kNoThrow);
    (void)endpoint;
    if (connect_error || *timed_out) throw failed(connect_error.message());
    boost::system::error_code ignored;
    stream.lowest_layer().set_option(tcp::no_delay(true), ignored);
    // The server name travels in the first handshake message, so it must be set before the
    // handshake starts.
    if (!SSL_set_tlsext_host_name(stream.native_handle(), settings.server_name.c_str()))
        throw ConnectError(tls::openssl_error_text());
    auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::client, kNoThrow);
    if (handshake_error || *timed_out) {
        std::string reason = handshake_error.message();
        auto verify = SSL_get_verify_result(stream.native_handle());
        // The handshake error says only that verification failed; this result names what was wrong
        // with the certificate.
        if (verify != X509_V_OK) reason = X509_verify_cert_error_string(verify);
        throw failed(reason);
    }
    deadline.cancel();
    connection->start();
    co_return connection;
}

}  // namespace av::grpc
