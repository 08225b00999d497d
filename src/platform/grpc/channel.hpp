// A small gRPC client: HTTP/2 connections (nghttp2) over a TLS stream whose OpenSSL context the
// caller builds (a new one to the same address once the server says it is going away), unary and server-streaming calls carrying serialised messages, message
// compression as the server allows it (zstd requests once it lists zstd; zstd, gzip and deflate
// replies), a size limit held before and while a message is decompressed, keep-alive pings while a
// call waits on a silent server, a time limit on unary calls, cancellation of any call, and flow
// control by hand: a streamed reply is read from the network only as fast as the caller takes its
// messages, and decompressed only when taken.
#pragma once
#include "platform/grpc/status.hpp"
#include "platform/runtime/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

using SSL_CTX = struct ssl_ctx_st;

namespace av::grpc {

// The connection could not be made: TCP, TLS or the time limit. The text is the innermost cause.
class ConnectError : public std::exception {
public:
    explicit ConnectError(std::string text) : text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

struct ChannelSettings {
    std::string authority;    // :authority of every request
    std::string server_name;  // the TLS server name sent, whatever host is dialled
    std::chrono::steady_clock::duration connect_limit = std::chrono::seconds(15);
    // A ping goes out only while a call is open and the server has sent nothing for this long
    // (counted from the last frame it sent, a ping's answer included): stock gRPC servers end a
    // connection that pings more often than every 5 minutes without data, or with no call open.
    std::chrono::steady_clock::duration ping_interval = std::chrono::minutes(5);
    std::chrono::steady_clock::duration ping_answer_limit = std::chrono::seconds(20);
    // Each unary call's time limit, unless the call gives its own.
    std::chrono::steady_clock::duration call_limit = std::chrono::seconds(60);
    std::size_t max_message = 8 * 1024 * 1024;  // either way, before and after decompression
    bool compress_requests = true;              // zstd, once the server lists it in grpc-accept-encoding
};

class Connection;
class Dialer;

// One streamed reply. Dropping it before its end resets the stream.
class ReplyStream {
public:
    // What is needed to make the call again when the server refused it unanswered.
    struct Request {
        std::shared_ptr<Dialer> dialer;
        std::string path;
        std::string message;
    };
    ReplyStream(std::shared_ptr<void> call, Request request,
                std::optional<std::chrono::steady_clock::duration> idle_limit)
        : call_(std::move(call)), request_(std::move(request)), idle_limit_(idle_limit) {}
    ~ReplyStream();
    ReplyStream(const ReplyStream&) = delete;
    ReplyStream& operator=(const ReplyStream&) = delete;
    // The next message, or nothing at the end of a stream that ended OK; throws StatusError
    // (Cancelled when the awaiting operation is cancelled, Deadline exceeded when nothing came
    // within the idle limit: the stream is then reset).
    rt::awaitable<std::optional<std::string>> next();

private:
    std::shared_ptr<void> call_;
    Request request_;
    std::optional<std::chrono::steady_clock::duration> idle_limit_;
    bool made_again_ = false;
};

class Channel {
public:
    // TCP (each resolved address in turn) and the TLS handshake, within the connect limit; throws
    // ConnectError ("{host:port} did not answer" when the limit passes).
    // A server that says it is going away (GOAWAY) keeps the calls it runs; the others, and the
    // calls made afterwards, go on a new connection to the same address with the same TLS context
    // (so the same certificate check), as gRPC clients do.
    static rt::awaitable<std::unique_ptr<Channel>> connect(std::string host, std::uint16_t port,
                                                           std::shared_ptr<SSL_CTX> tls, ChannelSettings settings);
    explicit Channel(std::shared_ptr<Dialer> dialer);
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // `path` is "/package.Service/Method"; request and reply are serialised messages. Throws
    // StatusError: Deadline exceeded when no answer came within `limit` (the settings' call limit
    // when not given; the server is told it as the call's grpc-timeout), Cancelled when the
    // awaiting operation is cancelled (the call is then reset). A unary call never waits for a
    // stream behind the calls that fill the server's stream limit: it goes on a connection of its own.
    rt::awaitable<std::string> unary(std::string path, std::string request,
                                     std::optional<std::chrono::steady_clock::duration> limit = std::nullopt);
    // With an idle limit, a stream that brings no message for so long fails.
    rt::awaitable<std::unique_ptr<ReplyStream>> server_stream(
        std::string path, std::string request,
        std::optional<std::chrono::steady_clock::duration> idle_limit = std::nullopt);

    // How many calls the server runs at once on one connection (its SETTINGS_MAX_CONCURRENT_STREAMS;
    // UINT32_MAX when it named no limit).
    std::uint32_t server_stream_limit() const;

private:
    std::shared_ptr<Dialer> dialer_;
};

// "host:port", with brackets around an IPv6 address.
std::string host_port_text(std::string_view host, std::uint16_t port);

}  // namespace av::grpc
