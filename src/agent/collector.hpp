// Reaching a collector: one gRPC channel over the pinned TLS per command, the calls of the
// collector's service with the views the page sees, and the texts every collector command gives
// when a connection or a call fails. The messages themselves stay inside this module.
#pragma once
#include "agent/identity.hpp"
#include "agent/pinned_tls.hpp"
#include "backup/plans/collector_views.hpp"
#include "backup/plans/records.hpp"
#include "base/error.hpp"
#include "platform/grpc/channel.hpp"
#include "platform/runtime/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace av::agent {

// Connect limit 15 s; a keep-alive ping after 5 minutes without a frame while a call is open,
// answered within 20 s; unary calls answered within 60 s unless they say otherwise; zstd both
// ways once the collector lists it; 8 MiB messages. Tests shorten the times.
grpc::ChannelSettings collector_channel_settings();

// How long the collector commands wait: the channel's limits, the 20 s a forgetting gives the
// collector, the pause before a collector that moved its port is read again, the pause between
// the tries to reach a just-installed collector. The commands take the application's registered
// times when there are any (tests register shorter ones).
struct CollectorTimes {
    grpc::ChannelSettings channel = collector_channel_settings();
    std::chrono::steady_clock::duration forget_limit = std::chrono::seconds(20);
    std::chrono::steady_clock::duration port_move_pause = std::chrono::milliseconds(1500);
    std::chrono::steady_clock::duration install_retry_pause = std::chrono::seconds(2);
};

// The collector's calls. Every call throws AppError (Sync): a failed call with rpc_status_error's
// text for its phase ("Pairing", "Reading the server", "Changing the settings", "Removing this
// computer").
class CollectorClient {
public:
    explicit CollectorClient(std::unique_ptr<grpc::Channel> channel) : channel_(std::move(channel)) {}

    // The server as the collector describes it in its answer; nothing when it describes none.
    rt::awaitable<std::optional<plans::CollectorInfo>> pair(std::string secret, std::string client_name);
    rt::awaitable<plans::CollectorInfo> info();
    // The settings now in force.
    rt::awaitable<plans::ConfigView> set_config(plans::ConfigView config);
    rt::awaitable<void> remove_client(std::string fingerprint);
    // For the image job's calls (disk_stream.hpp), which may run beside each other on it.
    grpc::Channel& channel() { return *channel_; }

private:
    std::unique_ptr<grpc::Channel> channel_;
};

// "host:port"; an IPv6 address in brackets. Spaces around the host and brackets given with it are
// dropped first.
std::string collector_address(std::string_view host, std::uint16_t port);

struct ConnectOutcome {
    std::unique_ptr<CollectorClient> client;  // or
    std::string error;                        // the innermost cause
    std::optional<std::string> seen;          // the fingerprint the server presented, if it got so far
};

rt::awaitable<ConnectOutcome> connect_collector(std::string host, std::uint16_t port, Pin pin, ClientIdentity identity,
                                                grpc::ChannelSettings settings = collector_channel_settings());

// To a paired collector, pinned to its stored fingerprint. Throws AppError (Sync): the "is not
// the collector paired" text when another certificate answered, else the cannot-reach text.
rt::awaitable<std::unique_ptr<CollectorClient>> connect_to_link(plans::CollectorLink link, ClientIdentity identity,
                                                                grpc::ChannelSettings settings);
rt::awaitable<std::unique_ptr<CollectorClient>> connect_to_link(plans::CollectorLink link, ClientIdentity identity);

// connect_to_link, then Info ("Reading the server").
rt::awaitable<plans::CollectorInfo> fetch_collector_info(plans::CollectorLink link, ClientIdentity identity,
                                                         grpc::ChannelSettings settings = collector_channel_settings());

AppError collector_unreachable_error(std::string_view host, std::uint16_t port, std::string_view cause);
// A call's gRPC status in the user's words: "Cancelled.", the collector's own message for a refusal,
// else the phase and what went wrong.
AppError rpc_status_error(std::string_view phase, const grpc::StatusError& status);

}  // namespace av::agent
