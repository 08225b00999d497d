// The connections of one channel: the one new calls go on, replaced by a new connection to the
// same address with the same TLS context once the server has said it is going away (GOAWAY); a
// connection of its own for a unary call that would otherwise wait for one of the server's
// streams; all of them closed with the channel.
#pragma once
#include "platform/grpc/connection.hpp"

#include <mutex>
#include <vector>

namespace av::grpc {

class Dialer {
public:
    Dialer(std::string host, std::uint16_t port, std::shared_ptr<SSL_CTX> tls, ChannelSettings settings,
           std::shared_ptr<Connection> first);

    const ChannelSettings& settings() const { return settings_; }
    std::uint32_t stream_limit();

    // The connection that takes new calls, dialled anew when the last one went away; throws
    // StatusError (Unavailable) once the channel is closed or a new connection cannot be made.
    rt::awaitable<std::shared_ptr<Connection>> current();
    // For one unary call: the current connection while it has a stream free, else a new one that
    // the caller closes after the call (`own`).
    struct Lease {
        std::shared_ptr<Connection> connection;
        bool own = false;
    };
    rt::awaitable<Lease> for_unary_call();
    void close(const std::string& why);

private:
    rt::awaitable<std::shared_ptr<Connection>> dial();

    const std::string host_;
    const std::uint16_t port_;
    const std::shared_ptr<SSL_CTX> tls_;
    const ChannelSettings settings_;
    std::mutex mutex_;
    std::shared_ptr<Connection> current_;
    std::vector<std::weak_ptr<Connection>> made_;
    std::optional<std::string> closed_;
};

}  // namespace av::grpc
