// The HTTP/2 connection under a channel (this folder's own): TCP and TLS within the connect limit,
// the nghttp2 session with its reader, writer and keep-alive pinger, and the calls open on it,
// all run on the connection's strand.
#pragma once
#include "platform/grpc/channel.hpp"
#include "platform/grpc/message_framing.hpp"

#include <nghttp2/nghttp2.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <deque>
#include <map>

namespace av::grpc {

using Strand = boost::asio::strand<rt::Executor>;
using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
inline constexpr auto kNoThrow = boost::asio::as_tuple(boost::asio::use_awaitable);

// A condition the strand's coroutines wait on: a timer that never expires by itself.
class Signal {
public:
    explicit Signal(Strand& strand) : timer_(strand, boost::asio::steady_timer::time_point::max()) {}
    rt::awaitable<void> wait() { co_await timer_.async_wait(kNoThrow); }
    void notify() { timer_.cancel(); }

private:
    boost::asio::steady_timer timer_;
};

struct Call {
    Call(Strand& strand, std::size_t max_message) : reader(max_message), signal(strand) {}
    std::int32_t stream_id = -1;
    std::string request;  // the framed message
    std::size_t sent = 0;
    std::string http_status;
    std::string grpc_status;
    std::string grpc_message;
    std::string encoding;
    FrameReader reader;
    // Messages as they came, decompressed only when taken: what waits here is bounded by the
    // stream's window, however far a message would expand.
    std::deque<Framed> messages;
    std::optional<StatusError> ended;  // set once, when the stream closed
    // The server refused the stream before answering it (REFUSED_STREAM, as for the streams a
    // GOAWAY leaves out): it never ran there, so it may be made again on another connection.
    bool refused = false;
    Signal signal;
    std::weak_ptr<Connection> connection;
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(Strand strand, boost::asio::ssl::context tls, ChannelSettings settings);
    ~Connection();

    Strand& strand() { return strand_; }
    TlsStream& stream() { return stream_; }
    const ChannelSettings& settings() const { return settings_; }

    // After the handshake: the HTTP/2 session and its reader, writer and pinger.
    void start();
    void close(std::string why);
    // `limit` goes to the server as the call's grpc-timeout.
    std::shared_ptr<Call> open_call(const std::string& path, std::string message,
                                    std::optional<std::chrono::steady_clock::duration> limit);
    // Gives a taken message's bytes back to the window.
    void take(Call& call, std::size_t wire_bytes);
    // Ends the call here: what it received is given back to the window, the server is told to
    // stop (RST_STREAM), and the call fails with `code`.
    void reset(Call& call, Code code, std::string why);

    // Read from any thread. A connection whose server said it is going away (GOAWAY) or that has
    // gone takes no new calls; those that run on it finish there.
    bool takes_calls() const { return takes_calls_; }
    // Whether another call would wait for a stream of the server's (SETTINGS_MAX_CONCURRENT_STREAMS).
    bool streams_full() const { return open_calls_ >= peer_streams_; }
    std::uint32_t peer_streams() const { return peer_streams_; }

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
    boost::asio::ssl::context tls_;
    TlsStream stream_;
    ChannelSettings settings_;
    nghttp2_session* session_ = nullptr;
    std::map<std::int32_t, std::shared_ptr<Call>> calls_;
    bool writing_ = false;
    std::optional<std::string> closed_;  // why, once the connection is gone
    boost::asio::steady_timer ping_timer_;
    Signal ping_signal_;
    bool ping_answered_ = true;
    // Since when the server has been silent (or since a call opened on an idle connection).
    std::chrono::steady_clock::time_point quiet_since_ = std::chrono::steady_clock::now();
    bool peer_takes_zstd_ = false;  // the server listed zstd in grpc-accept-encoding
    bool going_away_ = false;       // a GOAWAY came: closed once its last call ends
    std::atomic<bool> takes_calls_ = true;
    std::atomic<std::uint32_t> peer_streams_ = UINT32_MAX;  // none said: no limit
    std::atomic<std::size_t> open_calls_ = 0;
};

// TCP (each resolved address in turn) and the TLS handshake on `strand` within the connect limit,
// then the started connection; throws ConnectError.
rt::awaitable<std::shared_ptr<Connection>> open_connection(Strand strand, std::string host, std::uint16_t port,
                                                           std::shared_ptr<SSL_CTX> tls, ChannelSettings settings);

}  // namespace av::grpc
