/*
 * Connects to a collector and turns its protobuf replies into plain views. A client method fills a
 * request, awaits it through call under a phase name, and converts the reply; a failed gRPC status
 * becomes an AppError through rpc_status_error. connect_collector reports its expected failures
 * inside an outcome, and connect_to_link turns that outcome into a client or into one of two
 * errors. fetch_collector_info puts the two halves together for a single reading.
 */
#include "agent/collector.hpp"

#include "agent/calls.hpp"
#include "base/text.hpp"

#include <google/protobuf/empty.pb.h>

namespace av::agent {
namespace {

// The host without spaces around it or brackets given with it.
std::string_view bare_host(std::string_view host) {
    // The result is a view into the caller's text, so that text must outlive it. " [::1] " gives
    // "::1": the spaces go first, otherwise the brackets would not be at the ends.
    std::string_view bare = trim_white_space(host);
    while (!bare.empty() && bare.front() == '[') bare.remove_prefix(1);
    while (!bare.empty() && bare.back() == ']') bare.remove_suffix(1);
    return bare;
}

plans::ConfigView view_of(const pb::Config& c) {
    return plans::config_view(c.port(), c.listen(), c.limits().cpu_percent(), c.limits().memory_bytes(),
                              c.limits().min_free_percent(), c.work_dir());
}

plans::CollectorInfo view_of(const pb::HostInfo& h) {
    plans::CollectorInfo v;
    v.collector_id = h.collector_id();
    v.version = h.version();
    v.hostname = h.hostname();
    v.os = h.os();
    v.os_name = h.os_name();
    v.arch = h.arch();
    v.kernel = h.kernel();
    for (const auto& d : h.disks()) v.disks.push_back(disk_view(d));
    v.config = view_of(h.config());  // an absent Config reads as empty texts and zeros
    v.work_free = h.work_free();
    v.problems.assign(h.problems().begin(), h.problems().end());
    return v;
}

}  // namespace

plans::DiskView disk_view(const pb::Disk& d) {
    // The initializers go by position, so their order must follow the view's fields; two
    // neighbouring texts swapped here would still compile. The same holds for the partitions
    // below.
    plans::DiskView v{d.id(), d.model(), d.size(), d.table(), d.supported(), d.reason(), {}};
    for (const auto& p : d.partitions()) {
        plans::PartitionView pv{p.number(), p.start(), p.size(),   p.fs(),     p.mount(),
                                p.label(),  p.used(),  p.method(), p.reason(), {}};
        // Volumes are flattened to one text each: group "vg0" and name "root" give "vg0/root".
        for (const auto& lv : p.volumes()) pv.volumes.push_back(lv.group() + "/" + lv.name());
        v.partitions.push_back(std::move(pv));
    }
    return v;
}

grpc::ChannelSettings collector_channel_settings() {
    grpc::ChannelSettings settings;
    // Authority and TLS server name are the same fixed name whatever address is dialled; the
    // address goes to connect separately.
    settings.authority = kCollectorServerName;
    settings.server_name = kCollectorServerName;
    return settings;
}

rt::awaitable<std::optional<plans::CollectorInfo>> CollectorClient::pair(std::string secret, std::string client_name) {
    pb::PairRequest request;
    request.set_secret(std::move(secret));
    request.set_name(std::move(client_name));
    auto reply = co_await call<pb::PairReply>(*channel_, "Pair", "Pairing", request);
    // A refused pairing has already thrown out of call, so an empty result means the call
    // succeeded but brought no description.
    if (!reply.has_info()) co_return std::nullopt;
    co_return view_of(reply.info());
}

rt::awaitable<plans::CollectorInfo> CollectorClient::info() {
    co_return view_of(co_await call<pb::HostInfo>(*channel_, "Info", "Reading the server", google::protobuf::Empty()));
}

rt::awaitable<plans::ConfigView> CollectorClient::set_config(plans::ConfigView config) {
    pb::Config request;
    request.set_port(config.port);
    request.set_listen(std::string(trim_white_space(config.listen)));
    request.set_work_dir(std::string(trim_white_space(config.work_dir)));
    request.mutable_limits()->set_cpu_percent(config.cpu_percent);
    request.mutable_limits()->set_memory_bytes(plans::memory_bytes(config));
    request.mutable_limits()->set_min_free_percent(config.min_free_percent);
    // The view comes from the collector's reply, not from the argument, so the caller sees the
    // values it answered with.
    co_return view_of(co_await call<pb::Config>(*channel_, "SetConfig", "Changing the settings", request));
}

rt::awaitable<void> CollectorClient::remove_client(std::string fingerprint) {
    pb::RemoveClientRequest request;
    request.set_fingerprint(std::move(fingerprint));
    // The returned client list is dropped, but it is still parsed, so a damaged answer throws here
    // too.
    co_await call<pb::ClientList>(*channel_, "RemoveClient", "Removing this computer", request);
}

std::string collector_address(std::string_view host, std::uint16_t port) {
    return grpc::host_port_text(bare_host(host), port);
}

// A TLS setup that fails with TextError ends the attempt before any connection, with no
// fingerprint seen. A ConnectError is kept as text in the outcome. Other exceptions pass through
// to the caller.
rt::awaitable<ConnectOutcome> connect_collector(std::string host, std::uint16_t port, Pin pin, ClientIdentity identity,
                                                grpc::ChannelSettings settings) {
    ConnectOutcome outcome;
    CollectorTls tls;
    try {
        tls = collector_tls_config(identity, std::move(pin));
    } catch (const TextError& e) {
        outcome.error = e.text();
        co_return outcome;
    }
    try {
        auto channel =
            co_await grpc::Channel::connect(std::string(bare_host(host)), port, tls.context, std::move(settings));
        outcome.client = std::make_unique<CollectorClient>(std::move(channel));
    } catch (const grpc::ConnectError& e) {
        outcome.error = e.what();
    }
    // Read after the attempt, whether it succeeded or not: a handshake that failed may still have
    // recorded the certificate presented, and connect_to_link needs it to tell a wrong server from
    // an unreachable one.
    outcome.seen = tls.seen->get();
    co_return outcome;
}

rt::awaitable<std::unique_ptr<CollectorClient>> connect_to_link(plans::CollectorLink link, ClientIdentity identity,
                                                                grpc::ChannelSettings settings) {
    Pin pin = FingerprintPin{link.fingerprint};
    // The host is copied, not moved, because the error texts below still need it.
    auto outcome = co_await connect_collector(link.host, link.port, pin, std::move(identity), std::move(settings));
    if (outcome.client) co_return std::move(outcome.client);
    // Only a certificate that was seen and does not fit the stored fingerprint gives this text.
    // With none seen, or with the right one seen and a later failure, the cannot-reach error
    // follows.
    if (outcome.seen && !pin_accepts(FingerprintPin{link.fingerprint}, *outcome.seen))
        throw AppError::sync("The server at " + collector_address(link.host, link.port) +
                             " is not the collector paired with Ambervault (its certificate is different). If the "
                             "collector was reinstalled, pair it again; otherwise do not connect.");
    throw collector_unreachable_error(link.host, link.port, outcome.error);
}

rt::awaitable<std::unique_ptr<CollectorClient>> connect_to_link(plans::CollectorLink link, ClientIdentity identity) {
    auto settings = collector_channel_settings();
    // The third argument selects the overload above, so this does not call itself.
    co_return co_await connect_to_link(std::move(link), std::move(identity), std::move(settings));
}

rt::awaitable<plans::CollectorInfo> fetch_collector_info(plans::CollectorLink link, ClientIdentity identity) {
    auto settings = collector_channel_settings();
    co_return co_await fetch_collector_info(std::move(link), std::move(identity), std::move(settings));
}

rt::awaitable<plans::CollectorInfo> fetch_collector_info(plans::CollectorLink link, ClientIdentity identity,
                                                         grpc::ChannelSettings settings) {
    // The client owns the channel and stays in this coroutine's frame until info has answered; the
    // connection serves this one reading.
    auto client = co_await connect_to_link(std::move(link), std::move(identity), std::move(settings));
    co_return co_await client->info();
}

AppError collector_unreachable_error(std::string_view host, std::uint16_t port, std::string_view cause) {
    return AppError::sync(
        "Ambervault cannot reach the collector at " + collector_address(host, port) + " (" + std::string(cause) +
        "). Check that it runs on the server (ambrel-data-collector status) and that TCP port " + std::to_string(port) +
        " is open to this computer in the server's firewall or the cloud security group.");
}

// A refusal sent by the collector is shown in its own words, without the phase. For phase
// "Pairing", ResourceExhausted from the server with a blank message gives "Pairing was refused.";
// the same code raised on this side with "too large" gives "Pairing failed: too large".
AppError rpc_status_error(std::string_view phase, const grpc::StatusError& status) {
    std::string message(trim_white_space(status.message()));
    switch (status.code()) {
    case grpc::Code::Cancelled: return AppError::sync("Cancelled.");
    case grpc::Code::InvalidArgument:
    case grpc::Code::NotFound:
    case grpc::Code::PermissionDenied:
    case grpc::Code::ResourceExhausted:
    case grpc::Code::FailedPrecondition:
    case grpc::Code::Unauthenticated:
        // The collector's refusal; a limit of this side's (a reply too large) is a failure of the phase.
        if (!status.from_server()) break;
        return AppError::sync(message.empty() ? std::string(phase) + " was refused." : message);
    // There is no from_server test here: Unavailable raised on either side reads as a collector
    // that stopped answering.
    case grpc::Code::Unavailable:
        return AppError::sync(std::string(phase) + ": the collector stopped answering" +
                              (message.empty() ? std::string(".") : " (" + message + ")."));
    default: break;
    }
    // The code stands in for a message the collector left empty.
    return AppError::sync(
        std::string(phase) + " failed: " +
        (message.empty() ? "gRPC status " + std::to_string(static_cast<int>(status.code())) + "." : message));
}

}  // namespace av::agent
