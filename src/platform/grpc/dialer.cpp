/*
 * Hands out connections for new calls: a shared current one, replaced once it stops taking calls,
 * or a separate one when its streams are full. mutex_ guards current_, made_ and closed_, and is
 * not held while dialling. made_ holds weak references, so close can reach connections still in
 * use without keeping finished ones alive.
 */
#include "platform/grpc/dialer.hpp"

#include "platform/runtime/task.hpp"

#include <boost/asio/post.hpp>

namespace av::grpc {
namespace asio = boost::asio;

namespace {

// close changes state that belongs to the connection's strand, so callers on other threads post it
// there; the captured pointer keeps the connection alive until it has run.
void close_on_its_strand(const std::shared_ptr<Connection>& connection, std::string why) {
    asio::post(connection->strand(), [connection, why = std::move(why)] { connection->close(why); });
}

}  // namespace

Dialer::Dialer(std::string host, std::uint16_t port, std::shared_ptr<SSL_CTX> tls, ChannelSettings settings,
               std::shared_ptr<Connection> first)
    : host_(std::move(host)), port_(port), tls_(std::move(tls)), settings_(std::move(settings)),
      current_(std::move(first)), made_{current_} {}

std::uint32_t Dialer::stream_limit() {
    std::lock_guard lock(mutex_);
    return current_->peer_streams();
}

rt::awaitable<std::shared_ptr<Connection>> Dialer::dial() {
    try {
        Strand strand = asio::make_strand(rt::executor());
        co_return co_await rt::await_on(strand, open_connection(strand, host_, port_, tls_, settings_));
    } catch (const ConnectError& e) {
        throw StatusError(Code::Unavailable, e.what());
    }
}

rt::awaitable<std::shared_ptr<Connection>> Dialer::current() {
    {
        std::lock_guard lock(mutex_);
        if (closed_) throw StatusError(Code::Unavailable, *closed_);
        if (current_->takes_calls()) co_return current_;
    }
    // Dialling takes time and may resume on another thread, so the lock is released first. Both
    // closed_ and current_ may have changed meanwhile and are tested again below.
    auto dialled = co_await dial();
    std::lock_guard lock(mutex_);
    if (closed_) {
        close_on_its_strand(dialled, *closed_);
        throw StatusError(Code::Unavailable, *closed_);
    }
    if (current_->takes_calls()) {  // another call dialled first
        close_on_its_strand(dialled, "a second connection was not needed");
        co_return current_;
    }
    std::erase_if(made_, [](const auto& weak) { return weak.expired(); });
    made_.push_back(dialled);
    current_ = dialled;
    co_return dialled;
}

rt::awaitable<Dialer::Lease> Dialer::for_unary_call() {
    auto connection = co_await current();
    if (!connection->streams_full()) co_return Lease{std::move(connection), false};
    auto own = co_await dial();
    std::lock_guard lock(mutex_);
    made_.push_back(own);
    co_return Lease{std::move(own), true};
}

void Dialer::close(const std::string& why) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = why;
    // Connections already destroyed fail to lock and are skipped. A dial that current() still has
    // under way finds closed_ set when it finishes and closes its own result.
    for (const auto& weak : made_)
        if (auto connection = weak.lock()) close_on_its_strand(connection, why);
}

}  // namespace av::grpc
