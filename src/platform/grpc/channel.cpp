#include "platform/grpc/channel.hpp"

#include "base/encoding.hpp"
#include "base/text.hpp"
#include "platform/grpc/message_codec.hpp"
#include "platform/http/tls.hpp"

#include <nghttp2/nghttp2.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <deque>
#include <map>
#include <vector>

namespace av::grpc {
namespace asio = boost::asio;
using asio::ip::tcp;
using Strand = asio::strand<rt::Executor>;
using TlsStream = asio::ssl::stream<tcp::socket>;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

namespace {

constexpr std::int32_t kStreamWindow = 16 * 1024 * 1024;
constexpr std::int32_t kConnectionWindow = 64 * 1024 * 1024;

// A condition the strand's coroutines wait on: a timer that never expires by itself.
class Signal {
public:
    explicit Signal(Strand& strand) : timer_(strand, asio::steady_timer::time_point::max()) {}
    rt::awaitable<void> wait() { co_await timer_.async_wait(kNoThrow); }
    void notify() { timer_.cancel(); }

private:
    asio::steady_timer timer_;
};

// A status message as it may reach the page and the records: valid UTF-8, and short.
std::string bounded_status_text(std::string_view text) {
    constexpr std::size_t kMost = 500;
    std::string out = lossy_utf8(text);
    if (out.size() <= kMost) return out;
    std::size_t cut = kMost;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
    return out + "\u2026";
}

// A grpc-status value: decimal digits only.
std::optional<int> status_number(std::string_view text) {
    if (text.empty() || text.size() > 3) return std::nullopt;
    int n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n;
}

std::string duration_text(std::chrono::steady_clock::duration limit) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    if (ms % 1000 != 0) return std::to_string(ms) + " ms";
    return ms == 1000 ? "1 second" : std::to_string(ms / 1000) + " seconds";
}

}  // namespace

struct Call {
    explicit Call(Strand& strand) : signal(strand) {}
    std::int32_t stream_id = -1;
    std::string request;  // the framed message
    std::size_t sent = 0;
    std::string http_status;
    std::string grpc_status;
    std::string grpc_message;
    std::string encoding;
    std::string partial;  // bytes of a message still arriving
    // Messages as they came, decompressed only when taken: what waits here is bounded by the
    // stream's window, however far a message would expand.
    struct Framed {
        bool compressed = false;
        std::string payload;
        std::size_t wire = 0;  // its bytes on the wire
    };
    std::deque<Framed> messages;
    std::optional<StatusError> ended;  // set once, when the stream closed
    Signal signal;
    std::weak_ptr<Connection> connection;
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(Strand strand, asio::ssl::context tls, ChannelSettings settings)
        : strand_(strand), tls_(std::move(tls)), stream_(strand_, tls_), settings_(std::move(settings)),
          ping_timer_(strand_), ping_signal_(strand_) {}
    ~Connection() {
        if (session_) nghttp2_session_del(session_);
    }

    Strand& strand() { return strand_; }
    TlsStream& stream() { return stream_; }
    const ChannelSettings& settings() const { return settings_; }

    // After the handshake: the HTTP/2 session and its reader, writer and pinger.
    void start();
    void close(std::string why);
    std::shared_ptr<Call> open_call(const std::string& path, std::string message);
    void take(Call& call, std::size_t wire_bytes);
    // Ends the call here: what it received is given back to the window, the server is told to
    // stop (RST_STREAM), and the call fails with `code`.
    void reset(Call& call, Code code, std::string why);

private:
    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* self);
    static int on_invalid_header(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
                                 std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                                 std::uint8_t flags, void* self);
    static int on_data(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                       std::size_t len, void* self);
    static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* self);
    static int on_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* self);
    static ssize_t read_request(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                                std::uint32_t* flags, nghttp2_data_source* source, void* self);

    Call* find(std::int32_t stream_id);
    void fail_call(Call& call, Code code, std::string message);
    void end_call(Call& call, std::uint32_t error_code);
    void flush();
    rt::awaitable<void> write_loop(std::shared_ptr<Connection> self);
    rt::awaitable<void> read_loop(std::shared_ptr<Connection> self);
    rt::awaitable<void> ping_loop(std::shared_ptr<Connection> self);

    Strand strand_;
    asio::ssl::context tls_;
    TlsStream stream_;
    ChannelSettings settings_;
    nghttp2_session* session_ = nullptr;
    std::map<std::int32_t, std::shared_ptr<Call>> calls_;
    bool writing_ = false;
    std::optional<std::string> closed_;  // why, once the connection is gone
    asio::steady_timer ping_timer_;
    Signal ping_signal_;
    bool ping_answered_ = true;
    // Since when the server has been silent (or since a call opened on an idle connection).
    std::chrono::steady_clock::time_point quiet_since_ = std::chrono::steady_clock::now();
    bool peer_takes_zstd_ = false;  // the server listed zstd in grpc-accept-encoding
};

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
    nghttp2_option_set_no_auto_window_update(option, 1);
    nghttp2_session_client_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_settings_entry entries[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, entries, 2);
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
    auto self = shared_from_this();
    asio::co_spawn(strand_, read_loop(self), asio::detached);
    asio::co_spawn(strand_, ping_loop(self), asio::detached);
    flush();
}

void Connection::close(std::string why) {
    if (closed_) return;
    closed_ = why;
    for (auto& [id, call] : calls_) fail_call(*call, Code::Unavailable, why);
    calls_.clear();
    ping_timer_.cancel();
    ping_signal_.notify();
    boost::system::error_code ignored;
    stream_.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.lowest_layer().close(ignored);
}

std::shared_ptr<Call> Connection::open_call(const std::string& path, std::string message) {
    auto call = std::make_shared<Call>(strand_);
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
    bool compressed = false;
    if (settings_.compress_requests && peer_takes_zstd_) {
        if (auto packed = zstd_compress(message)) {
            message = std::move(*packed);
            compressed = true;
        }
    }
    std::string framed(5, '\0');
    framed[0] = compressed ? 1 : 0;
    auto size = static_cast<std::uint32_t>(message.size());
    for (int i = 0; i < 4; ++i) framed[static_cast<std::size_t>(1 + i)] = static_cast<char>(size >> (24 - 8 * i));
    call->request = framed + message;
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
    if (compressed) headers.push_back(header("grpc-encoding", "zstd"));
    nghttp2_data_provider provider{};
    provider.source.ptr = call.get();
    provider.read_callback = read_request;
    std::int32_t id = nghttp2_submit_request(session_, nullptr, headers.data(), headers.size(), &provider, nullptr);
    if (id < 0) {
        fail_call(*call, Code::Unavailable, nghttp2_strerror(id));
        return call;
    }
    call->stream_id = id;
    if (calls_.empty()) {
        quiet_since_ = std::chrono::steady_clock::now();
        ping_signal_.notify();
    }
    calls_[id] = call;
    flush();
    return call;
}

void Connection::take(Call& call, std::size_t wire_bytes) {
    if (closed_ || call.stream_id < 0 || !session_) return;
    nghttp2_session_consume(session_, call.stream_id, wire_bytes);
    flush();
}

void Connection::reset(Call& call, Code code, std::string why) {
    if (closed_ || call.stream_id < 0) return fail_call(call, code, std::move(why));
    // What was received and never taken still counts against the connection's window.
    std::size_t untaken = call.partial.size();
    for (const auto& message : call.messages) untaken += message.wire;
    call.messages.clear();
    call.partial.clear();
    if (untaken) nghttp2_session_consume(session_, call.stream_id, untaken);
    if (!call.ended) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, call.stream_id, NGHTTP2_CANCEL);
    fail_call(call, code, std::move(why));  // later data is taken as it comes
    flush();
}

Call* Connection::find(std::int32_t stream_id) {
    auto it = calls_.find(stream_id);
    return it == calls_.end() ? nullptr : it->second.get();
}

void Connection::fail_call(Call& call, Code code, std::string message) {
    if (call.ended) return;
    call.ended.emplace(code, std::move(message));
    call.signal.notify();
}

ssize_t Connection::read_request(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                                 std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* call = static_cast<Call*>(source->ptr);
    std::size_t n = std::min(length, call->request.size() - call->sent);
    std::memcpy(buf, call->request.data() + call->sent, n);
    call->sent += n;
    if (call->sent == call->request.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
}

int Connection::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                          const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* self_ptr) {
    auto* self = static_cast<Connection*>(self_ptr);
    Call* call = self->find(frame->hd.stream_id);
    if (!call) return 0;
    std::string_view key(reinterpret_cast<const char*>(name), namelen);
    std::string text(reinterpret_cast<const char*>(value), valuelen);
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
    return on_header(session, frame, name, namelen, value, valuelen, flags, self);
}

int Connection::on_data(nghttp2_session* session, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                        std::size_t len, void* self_ptr) {
    auto* self = static_cast<Connection*>(self_ptr);
    Call* call = self->find(stream_id);
    if (!call || call->ended) {
        nghttp2_session_consume(session, stream_id, len);
        return 0;
    }
    call->partial.append(reinterpret_cast<const char*>(data), len);
    const std::size_t limit = self->settings_.max_message;
    while (call->partial.size() >= 5) {
        std::uint32_t size = 0;
        for (int i = 1; i <= 4; ++i)
            size = (size << 8) | static_cast<std::uint8_t>(call->partial[static_cast<std::size_t>(i)]);
        auto refuse = [&](Code code, std::string why) {
            self->fail_call(*call, code, std::move(why));
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
            nghttp2_session_consume(session, stream_id, call->partial.size());
            call->partial.clear();
            return 0;
        };
        // Judged on the header alone, before the message is gathered.
        if (size > limit) return refuse(Code::ResourceExhausted, "The reply is larger than the message limit.");
        if (call->partial.size() < 5 + std::size_t{size}) break;
        call->messages.push_back({call->partial[0] != 0, call->partial.substr(5, size), 5 + std::size_t{size}});
        call->partial.erase(0, 5 + std::size_t{size});
        call->signal.notify();
    }
    return 0;
}

int Connection::on_frame(nghttp2_session*, const nghttp2_frame* frame, void* self_ptr) {
    auto* self = static_cast<Connection*>(self_ptr);
    if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK)) {
        self->ping_answered_ = true;
        self->ping_signal_.notify();
    }
    if (frame->hd.type == NGHTTP2_GOAWAY) {
        // Calls already running finish; the channel takes no new ones.
    }
    return 0;
}

int Connection::on_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* self_ptr) {
    auto* self = static_cast<Connection*>(self_ptr);
    auto it = self->calls_.find(stream_id);
    if (it == self->calls_.end()) return 0;
    auto call = it->second;
    self->calls_.erase(it);
    self->end_call(*call, error_code);
    return 0;
}

void Connection::end_call(Call& call, std::uint32_t error_code) {
    if (call.ended) return;
    if (!call.grpc_status.empty()) {
        auto code = status_number(call.grpc_status);
        if (!code)
            return fail_call(
                call, Code::Internal,
                "The reply's gRPC status \"" + bounded_status_text(call.grpc_status) + "\" is not a number.");
        // Codes this side does not know are Unknown, as gRPC has it.
        if (*code > static_cast<int>(Code::Unauthenticated)) return fail_call(call, Code::Unknown, call.grpc_message);
        if (*code != 0) return fail_call(call, static_cast<Code>(*code), call.grpc_message);
        if (!call.partial.empty()) return fail_call(call, Code::Internal, "The reply ended inside a message.");
        call.ended.emplace(Code::Ok, "");
        return call.signal.notify();
    }
    if (error_code != 0) return fail_call(call, Code::Unavailable, nghttp2_http2_strerror(error_code));
    if (!call.http_status.empty() && call.http_status != "200")
        return fail_call(call, Code::Unknown, "The server answered HTTP " + call.http_status + ".");
    fail_call(call, Code::Internal, "The reply carried no gRPC status.");
}

// ---- Network ------------------------------------------------------------------------------------

void Connection::flush() {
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
            buffer.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
            if (buffer.size() >= 256 * 1024) break;
        }
        if (buffer.empty() || closed_) break;
        auto [error, written] = co_await asio::async_write(stream_, asio::buffer(buffer), kNoThrow);
        (void)written;
        if (error) close("the connection broke (" + error.message() + ")");
    }
    writing_ = false;
    if (!closed_ && nghttp2_session_want_write(session_)) flush();
    if (!closed_ && !nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_))
        close("the server closed the connection");
}

rt::awaitable<void> Connection::read_loop(std::shared_ptr<Connection> self) {
    std::vector<std::uint8_t> buffer(64 * 1024);
    while (!closed_) {
        auto [error, n] = co_await stream_.async_read_some(asio::buffer(buffer), kNoThrow);
        if (closed_) break;
        if (error) {
            close(error == asio::error::eof || error == asio::ssl::error::stream_truncated
                      ? "the server closed the connection"
                      : "the connection broke (" + error.message() + ")");
            break;
        }
        quiet_since_ = std::chrono::steady_clock::now();
        ssize_t used = nghttp2_session_mem_recv(session_, buffer.data(), n);
        if (used < 0) {
            close(std::string("the server broke the HTTP/2 rules (") + nghttp2_strerror(static_cast<int>(used)) + ")");
            break;
        }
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
        if (std::chrono::steady_clock::now() < quiet_since_ + interval) {
            ping_timer_.expires_at(quiet_since_ + interval);
            co_await ping_timer_.async_wait(kNoThrow);
            continue;
        }
        ping_answered_ = false;
        nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
        flush();
        auto deadline = std::chrono::steady_clock::now() + settings_.ping_answer_limit;
        asio::steady_timer limit(strand_, deadline);
        limit.async_wait([this, self](boost::system::error_code error) {
            if (!error) ping_signal_.notify();
        });
        while (!ping_answered_ && !closed_ && std::chrono::steady_clock::now() < deadline) co_await ping_signal_.wait();
        limit.cancel();
        if (!ping_answered_ && !closed_) close("no answer to keep-alive pings");
    }
}

// ---- Calls ----------------------------------------------------------------------------------------

namespace {

// Ends the call here and throws its failure.
[[noreturn]] void fail_here(Call& call, Code code, std::string why) {
    if (auto connection = call.connection.lock()) connection->reset(call, code, why);
    throw StatusError(code, std::move(why));
}

std::string decompressed(Call& call, Call::Framed framed, std::size_t limit) {
    if (!framed.compressed) return std::move(framed.payload);
    if (call.encoding.empty()) fail_here(call, Code::Internal, "The reply is marked compressed but names no encoding.");
    auto plain = decompress(call.encoding, framed.payload, limit);
    switch (plain.result) {
    case Inflate::Done: return std::move(plain.message);
    case Inflate::TooLarge:
        fail_here(call, Code::ResourceExhausted, "The reply does not decompress within the message limit.");
    case Inflate::Damaged: fail_here(call, Code::Internal, "The reply is not readable " + call.encoding + " data.");
    case Inflate::UnknownEncoding: break;
    }
    fail_here(call, Code::Unimplemented,
              "The reply is compressed with \"" + bounded_status_text(call.encoding) +
                  "\", an encoding this program does not read.");
}

rt::awaitable<bool> cancelled_here() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

rt::awaitable<std::optional<std::string>> next_message(std::shared_ptr<Call> call, std::size_t limit) {
    for (;;) {
        if (!call->messages.empty()) {
            auto framed = std::move(call->messages.front());
            call->messages.pop_front();
            if (auto connection = call->connection.lock()) connection->take(*call, framed.wire);
            co_return decompressed(*call, std::move(framed), limit);
        }
        if (call->ended) {
            if (call->ended->code() != Code::Ok) throw *call->ended;
            co_return std::nullopt;
        }
        if (co_await cancelled_here()) fail_here(*call, Code::Cancelled, "Cancelled.");
        co_await call->signal.wait();
    }
}

// Ends the call as Deadline exceeded unless the timer is dropped first.
asio::steady_timer call_limit(const std::shared_ptr<Connection>& connection, const std::shared_ptr<Call>& call,
                              std::chrono::steady_clock::duration limit, std::string why) {
    asio::steady_timer timer(connection->strand(), limit);
    timer.async_wait([connection, call, why = std::move(why)](boost::system::error_code error) {
        if (!error) connection->reset(*call, Code::DeadlineExceeded, why);
    });
    return timer;
}

rt::awaitable<std::optional<std::string>> next_within(std::shared_ptr<Connection> connection,
                                                      std::shared_ptr<Call> call,
                                                      std::optional<std::chrono::steady_clock::duration> idle) {
    std::optional<asio::steady_timer> timer;
    if (idle && call->messages.empty() && !call->ended)
        timer.emplace(call_limit(connection, call, *idle, "no message within " + duration_text(*idle)));
    co_return co_await next_message(call, connection->settings().max_message);
}

rt::awaitable<std::shared_ptr<Call>> start_call(std::shared_ptr<Connection> connection, std::string path,
                                                std::string request) {
    co_return connection->open_call(path, std::move(request));
}

rt::awaitable<std::string> unary_on_strand(std::shared_ptr<Connection> connection, std::string path,
                                           std::string request, std::chrono::steady_clock::duration limit) {
    auto call = connection->open_call(path, std::move(request));
    auto timer = call_limit(connection, call, limit, "no answer within " + duration_text(limit));
    const std::size_t most = connection->settings().max_message;
    auto reply = co_await next_message(call, most);
    if (!reply) throw StatusError(Code::Internal, "The reply carried no message.");
    // A second message or a failing trailer still fails the call.
    if (co_await next_message(call, most))
        throw StatusError(Code::Internal, "The reply carried more than one message.");
    co_return std::move(*reply);
}

rt::awaitable<std::unique_ptr<Channel>> connect_on_strand(Strand strand, std::string host, std::uint16_t port,
                                                          std::shared_ptr<SSL_CTX> tls, ChannelSettings settings) {
    SSL_CTX_up_ref(tls.get());
    auto connection = std::make_shared<Connection>(strand, asio::ssl::context(tls.get()), settings);
    auto& stream = connection->stream();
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
    auto failed = [&](std::string reason) {
        return ConnectError(*timed_out ? host_port_text(host, port) + " did not answer" : std::move(reason));
    };
    auto [resolve_error, endpoints] = co_await resolver->async_resolve(host, std::to_string(port), kNoThrow);
    if (resolve_error || *timed_out) throw failed(resolve_error.message());
    auto [connect_error, endpoint] = co_await asio::async_connect(stream.lowest_layer(), endpoints, kNoThrow);
    (void)endpoint;
    if (connect_error || *timed_out) throw failed(connect_error.message());
    boost::system::error_code ignored;
    stream.lowest_layer().set_option(tcp::no_delay(true), ignored);
    if (!SSL_set_tlsext_host_name(stream.native_handle(), settings.server_name.c_str()))
        throw ConnectError(tls::openssl_error_text());
    auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::client, kNoThrow);
    if (handshake_error || *timed_out) {
        std::string reason = handshake_error.message();
        auto verify = SSL_get_verify_result(stream.native_handle());
        if (verify != X509_V_OK) reason = X509_verify_cert_error_string(verify);
        throw failed(reason);
    }
    deadline.cancel();
    connection->start();
    co_return std::make_unique<Channel>(connection);
}

}  // namespace

rt::awaitable<std::unique_ptr<Channel>> Channel::connect(std::string host, std::uint16_t port,
                                                         std::shared_ptr<SSL_CTX> tls, ChannelSettings settings) {
    Strand strand = asio::make_strand(rt::executor());
    co_return co_await asio::co_spawn(
        strand, connect_on_strand(strand, std::move(host), port, std::move(tls), std::move(settings)),
        asio::use_awaitable);
}

Channel::Channel(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}

Channel::~Channel() {
    asio::post(connection_->strand(), [connection = connection_] { connection->close("the channel was closed"); });
}

rt::awaitable<std::string> Channel::unary(std::string path, std::string request,
                                          std::optional<std::chrono::steady_clock::duration> limit) {
    const auto within = limit.value_or(connection_->settings().call_limit);
    co_return co_await asio::co_spawn(connection_->strand(),
                                      unary_on_strand(connection_, std::move(path), std::move(request), within),
                                      asio::use_awaitable);
}

rt::awaitable<std::unique_ptr<ReplyStream>> Channel::server_stream(
    std::string path, std::string request, std::optional<std::chrono::steady_clock::duration> idle_limit) {
    auto call = co_await asio::co_spawn(
        connection_->strand(), start_call(connection_, std::move(path), std::move(request)), asio::use_awaitable);
    co_return std::make_unique<ReplyStream>(std::move(call), idle_limit);
}

ReplyStream::~ReplyStream() {
    auto call = std::static_pointer_cast<Call>(call_);
    if (auto connection = call->connection.lock())
        asio::post(connection->strand(),
                   [connection, call] { connection->reset(*call, Code::Cancelled, "The call was dropped."); });
}

rt::awaitable<std::optional<std::string>> ReplyStream::next() {
    auto call = std::static_pointer_cast<Call>(call_);
    auto connection = call->connection.lock();
    if (!connection) {
        if (call->ended && call->ended->code() == Code::Ok && call->messages.empty()) co_return std::nullopt;
        throw StatusError(Code::Unavailable, "the channel was closed");
    }
    co_return co_await asio::co_spawn(connection->strand(), next_within(connection, call, idle_limit_),
                                      asio::use_awaitable);
}

std::string host_port_text(std::string_view host, std::uint16_t port) {
    std::string text = host.find(':') != std::string_view::npos ? "[" + std::string(host) + "]" : std::string(host);
    return text + ":" + std::to_string(port);
}

}  // namespace av::grpc
