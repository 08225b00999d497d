/*
 * Makes unary and streaming gRPC calls over connections that a Dialer supplies. Calls are opened,
 * read and reset on their connection's strand, where next_message hands out queued replies until
 * the call ends. Time limits are timers on that strand which reset the call. A refused call
 * surfaces as Refused, which Channel::unary and ReplyStream::next catch to make the call once
 * more; other failures go to the caller as StatusError.
 */
#include "platform/grpc/channel.hpp"

#include "platform/grpc/connection.hpp"
#include "platform/grpc/dialer.hpp"
#include "platform/runtime/attempt.hpp"
#include "platform/runtime/task.hpp"

namespace av::grpc {
namespace asio = boost::asio;

namespace {

// Whole seconds are written as seconds, the rest as milliseconds: 1500 ms gives "1500 ms", 1000 ms
// "1 second", 60000 ms "60 seconds".
std::string duration_text(std::chrono::steady_clock::duration limit) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    if (ms % 1000 != 0) return std::to_string(ms) + " ms";
    return ms == 1000 ? "1 second" : std::to_string(ms / 1000) + " seconds";
}

// Ends the call here and throws its failure.
[[noreturn]] void fail_here(Call& call, Code code, std::string why) {
    // The call holds its connection weakly: once that is gone there is nothing to reset, but the
    // failure is still thrown.
    if (auto connection = call.connection.lock()) connection->reset(call, code, why);
    throw StatusError(code, std::move(why));
}

// A message that cannot be opened within `limit` ends the whole call, not just this message.
std::string decompressed(Call& call, Framed framed, std::size_t limit) {
    auto opened = opened_message(std::move(framed), call.encoding, limit);
    if (auto* failure = std::get_if<StatusError>(&opened)) fail_here(call, failure->code(), failure->message());
    return std::move(std::get<std::string>(opened));
}

rt::awaitable<bool> cancelled_here() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

// A call the server refused unanswered: it may be made again on another connection.
class Refused : public StatusError {
public:
    using StatusError::StatusError;
};

// Must run on the connection's strand. Queued messages are handed out before the end status is
// looked at, so replies that came ahead of a failure still reach the caller.
rt::awaitable<std::optional<std::string>> next_message(std::shared_ptr<Call> call, std::size_t limit) {
    for (;;) {
        if (!call->messages.empty()) {
            auto framed = std::move(call->messages.front());
            call->messages.pop_front();
            // Tells the connection the message was taken, using its wire size; this has to come
            // before `framed` is moved away.
            if (auto connection = call->connection.lock()) connection->take(*call, framed.wire);
            co_return decompressed(*call, std::move(framed), limit);
        }
        if (call->ended) {
            // Tested ahead of the code, so that a refusal keeps its own type and the callers can
            // tell it from a final failure.
            if (call->refused) throw Refused(call->ended->code(), call->ended->message());
            if (call->ended->code() != Code::Ok) throw *call->ended;
            co_return std::nullopt;
        }
        // Reached only with nothing queued and the call still open, so a message already here wins
        // over a cancellation.
        if (co_await cancelled_here()) fail_here(*call, Code::Cancelled, "Cancelled.");
        co_await call->signal.wait();
    }
}

// A connection dialled for one call is closed once the call has ended, however it ended.
struct ClosedAfter {
    const Dialer::Lease& lease;
    ~ClosedAfter() {
        // A shared connection stays open for other calls. The close is posted because this
        // destructor need not run on the strand, and the lambda keeps the connection alive until
        // then.
        if (!lease.own) return;
        asio::post(lease.connection->strand(),
                   [connection = lease.connection] { connection->close("the call ended"); });
    }
};

// Ends the call as Deadline exceeded unless the timer is dropped first.
asio::steady_timer call_limit(const std::shared_ptr<Connection>& connection, const std::shared_ptr<Call>& call,
                              std::chrono::steady_clock::duration limit, std::string why) {
    // Bound to the strand so that the reset runs there. Destroying the timer cancels the wait, and
    // the handler then gets an error and does nothing.
    asio::steady_timer timer(connection->strand(), limit);
    timer.async_wait([connection, call, why = std::move(why)](boost::system::error_code error) {
        if (!error) connection->reset(*call, Code::DeadlineExceeded, why);
    });
    return timer;
}

// The idle limit starts anew with each wait and only when nothing is ready, so time the caller
// spends between messages does not count against it.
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
    // A stream is opened without a time limit, where a unary call passes the time it has left.
    co_return connection->open_call(path, std::move(request), std::nullopt);
}

// `request` is only referenced, so it must outlive the coroutine. Its path and message are copied,
// which leaves them usable for a second try.
rt::awaitable<std::shared_ptr<Call>> start_stream(const ReplyStream::Request& request) {
    auto connection = co_await request.dialer->current();
    co_return co_await rt::await_on(connection->strand(), start_call(connection, request.path, request.message));
}

// `left` of the call's `limit` (less when it was made once already).
rt::awaitable<std::string> unary_on_strand(std::shared_ptr<Connection> connection, std::string path,
                                           std::string request, std::chrono::steady_clock::duration limit,
                                           std::chrono::steady_clock::duration left) {
    auto call = connection->open_call(path, std::move(request), left);
    // Names the caller's full limit even on a second try: with 60 s given and 40 s left, the text
    // still says "60 seconds".
    const std::string why = "no answer within " + duration_text(limit);
    // Lives until the coroutine ends, so the limit also covers the wait for the trailer after the
    // reply.
    auto timer = call_limit(connection, call, left, why);
    const std::size_t most = connection->settings().max_message;
    auto reply = co_await rt::attempt<StatusError>(next_message(call, most));
    if (!reply) {
        const auto& failure = reply.failure();
        // The attempt above catches the base StatusError, so the refusal is thrown anew as the
        // type Channel::unary looks for.
        if (call->refused) throw Refused(failure.code(), failure.message());
        // The server holds the call to the grpc-timeout it was sent, and may end it first.
        if (failure.code() == Code::DeadlineExceeded && failure.from_server())
            throw StatusError(Code::DeadlineExceeded, why);
        throw failure;
    }
    if (!*reply) throw StatusError(Code::Internal, "The reply carried no message.");
    // A second message or a failing trailer still fails the call.
    if (co_await next_message(call, most))
        throw StatusError(Code::Internal, "The reply carried more than one message.");
    co_return std::move(**reply);
}

}  // namespace

rt::awaitable<std::unique_ptr<Channel>> Channel::connect(std::string host, std::uint16_t port,
                                                         std::shared_ptr<SSL_CTX> tls, ChannelSettings settings) {
    Strand strand = asio::make_strand(rt::executor());
    // The first connection is opened before any Channel exists, so a failure here leaves none
    // behind. The arguments are still needed by the Dialer and are moved only afterwards.
    auto connection = co_await rt::await_on(strand, open_connection(strand, host, port, tls, settings));
    co_return std::make_unique<Channel>(
        std::make_shared<Dialer>(std::move(host), port, std::move(tls), std::move(settings), std::move(connection)));
}

Channel::Channel(std::shared_ptr<Dialer> dialer) : dialer_(std::move(dialer)) {}

// Streams share the dialer and may outlive the channel, so it is closed explicitly rather than
// just released.
Channel::~Channel() { dialer_->close("the channel was closed"); }

std::uint32_t Channel::server_stream_limit() const { return dialer_->stream_limit(); }

rt::awaitable<std::string> Channel::unary(std::string path, std::string request,
                                          std::optional<std::chrono::steady_clock::duration> limit) {
    const auto within = limit.value_or(dialer_->settings().call_limit);
    // Fixed once for both tries. With a 60 s limit and a refusal after 20 s, the second try gets
    // 40 s; if the deadline has passed it gets one clock tick, never zero or less.
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (bool again = false;; again = true) {
        const auto lease = co_await dialer_->for_unary_call();
        // Refers to `lease`, so it must be declared after it and be destroyed first.
        const ClosedAfter closed_after{lease};
        const auto& connection = lease.connection;
        const auto left =
            again ? std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration(1))
                  : within;
        // Path and request are copied for each try, since a refusal needs them again.
        auto answer = co_await rt::attempt<Refused>(
            rt::await_on(connection->strand(), unary_on_strand(connection, path, request, within, left)));
        if (answer) co_return std::move(*answer);
        // Refused unanswered (a GOAWAY left it out): made once more, on the connection after it.
        if (again) throw answer.failure();
    }
}

rt::awaitable<std::unique_ptr<ReplyStream>> Channel::server_stream(
    std::string path, std::string request, std::optional<std::chrono::steady_clock::duration> idle_limit) {
    ReplyStream::Request made{dialer_, std::move(path), std::move(request)};
    auto call = co_await start_stream(made);
    co_return std::make_unique<ReplyStream>(std::move(call), std::move(made), idle_limit);
}

ReplyStream::~ReplyStream() {
    // The header holds the call as void; this restores its type. The posted reset keeps call and
    // connection alive until it has run.
    auto call = std::static_pointer_cast<Call>(call_);
    if (auto connection = call->connection.lock())
        asio::post(connection->strand(),
                   [connection, call] { connection->reset(*call, Code::Cancelled, "The call was dropped."); });
}

rt::awaitable<std::optional<std::string>> ReplyStream::next() {
    for (;;) {
        auto call = std::static_pointer_cast<Call>(call_);
        auto connection = call->connection.lock();
        if (!connection) {
            // Without a connection, only a fully read stream that ended OK counts as finished;
            // anything else, messages still queued included, is reported as Unavailable.
            if (call->ended && call->ended->code() == Code::Ok && call->messages.empty()) co_return std::nullopt;
            throw StatusError(Code::Unavailable, "the channel was closed");
        }
        auto next = co_await rt::attempt<Refused>(
            rt::await_on(connection->strand(), next_within(connection, call, idle_limit_)));
        if (next) co_return std::move(*next);
        // The flag lasts for the stream's lifetime, so a second refusal is final even in a later
        // next().
        if (made_again_) throw next.failure();
        made_again_ = true;  // refused unanswered: once more, on the connection after it
        call_ = co_await start_stream(request_);
    }
}

std::string host_port_text(std::string_view host, std::uint16_t port) {
    // A colon in the host marks an IPv6 address: "::1" with port 443 gives "[::1]:443", while
    // "localhost" gives "localhost:443".
    std::string text = host.find(':') != std::string_view::npos ? "[" + std::string(host) + "]" : std::string(host);
    return text + ":" + std::to_string(port);
}

}  // namespace av::grpc
