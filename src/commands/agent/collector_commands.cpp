// Pairing with a collector, forgetting it, reading its server and changing its settings. The plan
// store's lock is held for a look-up or a write only, never across a call to the collector.
#include "agent/collector.hpp"
#include "agent/collector_link.hpp"
#include "agent/identity.hpp"
#include "agent/pairing.hpp"
#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "backup/connections/saved_connections.hpp"
#include "backup/plans/collector_views.hpp"
#include "backup/plans/operations.hpp"
#include "backup/plans/service.hpp"
#include "backup/plans/service_tasks.hpp"
#include "backup/runs/engine/run_state.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "commands/agent/agent_commands.hpp"
#include "commands/agent/collector_common.hpp"
#include "platform/runtime/time_limit.hpp"

#include <boost/asio/steady_timer.hpp>

namespace av {
namespace {
using namespace agent_commands;
using plans::read_store;
using plans::sync_service;

// ---- collector_list ---------------------------------------------------------------------------

rt::awaitable<Json> collector_list(App& app, CommandArgs) {
    // The whole list is built inside the read, so no reference to a stored link leaves it.
    co_return co_await read_store(sync_service(app), [](const plans::SyncData& data) {
        Json out = Json::array();
        for (const auto& link : data.collectors) out.push_back(plans::collector_list_entry(link, data));
        return out;
    });
}

// ---- collector_pair ---------------------------------------------------------------------------

rt::awaitable<Json> collector_pair(App& app, CommandArgs args) {
    auto host_arg = args.required<std::string>("host");
    auto port = args.required<std::uint16_t>("port");
    auto typed_code = args.required<std::string>("code");
    auto& service = sync_service(app);

    std::string host(trim_white_space(host_arg));
    if (host.empty() || host.size() > 255 || contains_white_space(host) || host.find('/') != std::string::npos ||
        port == 0)
        throw AppError::sync("Enter the server's address and the collector's port.");
    auto identity = co_await client_identity(service);
    auto code = agent::decode_pairing_code(typed_code);
    if (!code) throw AppError::sync("Enter the pairing code as the collector shows it, such as 4TQ8-HN2W-6RBZ-C1JE.");

    // Copied out of the code, which must stay whole: the pin is moved into the connection attempt,
    // while code->secret is still needed for pair().
    agent::Pin pin = *code;
    const auto times = collector_times(app);
    auto outcome = co_await agent::connect_collector(host, port, std::move(pin), identity, times.channel);
    // There are three outcomes: a client means the server matched the pin; no client but a seen
    // value means a server answered and did not match; neither means it could not be reached, and
    // the error goes into the message.
    if (!outcome.client) {
        if (outcome.seen)
            throw AppError::sync("The server at " + agent::collector_address(host, port) +
                                 " does not match this pairing code. Check the address, and use the newest code from "
                                 "`ambrel-data-collector pair` on that server.");
        throw agent::collector_unreachable_error(host, port, outcome.error);
    }
    auto info = co_await outcome.client->pair(code->secret, client_name());
    if (!info) throw AppError::sync("The collector did not describe the server.");

    // Relies on seen being set whenever there is a client.
    auto link = agent::described_link(*info, host, port, *outcome.seen);
    // Saved only after the collector has accepted the secret and described its server, so a
    // pairing that throws earlier leaves the store as it was.
    co_await save_collector_link(app, service, link);
    // The empty text and the empty list are the warning and notes, which collector_install fills.
    co_return plans::to_json(plans::PairingView{std::move(link), std::move(info), "", {}});
}

// ---- collector_forget -------------------------------------------------------------------------

// Tells the collector to drop this computer's certificate, if it can be reached in time; nothing
// that goes wrong here stops the forgetting.
rt::awaitable<void> remove_this_client(plans::SyncService& service, plans::CollectorLink link,
                                       agent::CollectorTimes limits) {
    agent::ClientIdentity identity;
    try {
        // Without an identity there is no fingerprint to remove, so on failure the collector is
        // not contacted and the caller goes on.
        identity = co_await client_identity(service);
    } catch (const AppError&) {
        co_return;
    }
    // Taken now because the identity is moved into the connection below.
    auto fingerprint = agent::identity_fingerprint(identity);
    std::unique_ptr<agent::CollectorClient> client;
    try {
        auto connected = co_await within_time_limit(
            limits.forget_limit, agent::connect_to_link(std::move(link), std::move(identity), limits.channel));
        // An empty result means the time limit ran out; client then stays null, as it does after
        // an AppError, and the function ends quietly.
        if (connected) client = std::move(*connected);
    } catch (const AppError&) {}
    if (!client) co_return;
    try {
        co_await client->remove_client(fingerprint);
    } catch (const AppError&) {}
}

rt::awaitable<Json> collector_forget(App& app, CommandArgs args) {
    auto id = args.required<std::string>("id");
    auto& service = sync_service(app);
    auto link = co_await connections::load_collector(service, id);
    // Takes the plans from the same entry that collector_list returns, so the refusal names what
    // the list shows. The lambda returns them by value, which is needed because the entry is a
    // temporary.
    auto users = co_await read_store(
        service, [&](const plans::SyncData& data) { return plans::collector_list_entry(link, data)["plans"]; });
    if (!users.empty()) {
        std::string names;
        for (const auto& name : users) names += (names.empty() ? "" : ", ") + name.get<std::string>();
        throw AppError::sync("Used by " + names + ". Delete or change those plans first.");
    }
    const auto times = collector_times(app);
    // The collector is told while the link is still stored, and the link is dropped whatever came
    // of that, so a server that cannot be reached can still be forgotten.
    co_await remove_this_client(service, link, times);
    co_await service.with_store_async([&](plans::SyncStore& store) { plans::store_forget_collector(store, id); });
    runs::emit_sync_changed(app);
    co_return Json();
}

// ---- collector_info ---------------------------------------------------------------------------

rt::awaitable<Json> collector_info(App& app, CommandArgs args) {
    auto id = args.required<std::string>("id");
    auto& service = sync_service(app);
    auto link = co_await connections::load_collector(service, id);
    auto identity = co_await client_identity(service);
    const auto times = collector_times(app);
    auto info = co_await agent::fetch_collector_info(link, identity, times.channel);
    auto refreshed = link;
    refreshed.os = info.os;
    refreshed.os_name = info.os_name;
    refreshed.version = info.version;
    // Stores the link and sends "sync-changed" only if one of the three fields differs, so
    // repeated calls with the same answer write nothing here.
    if (refreshed != link) co_await save_collector_link(app, service, refreshed);
    // Covers a collector that reports another id than the stored one; an empty id is skipped. The
    // store is given both ids, so link must still hold the old one at this point.
    if (!info.collector_id.empty() && info.collector_id != link.id) {
        co_await service.with_store_async([&](plans::SyncStore& store) {
            plans::store_collector_info(store, link.id, info.collector_id, info.hostname);
        });
        runs::emit_sync_changed(app);
    }
    co_return plans::to_json(info);
}

// ---- collector_configure ----------------------------------------------------------------------

rt::awaitable<Json> collector_configure(App& app, CommandArgs args) {
    auto id = args.required<std::string>("id");
    auto config = args.required_with("config", plans::config_view_from_json);
    auto& service = sync_service(app);
    auto link = co_await connections::load_collector(service, id);
    auto identity = co_await client_identity(service);
    auto limits = collector_times(app);
    // link and identity are not moved here, because the check of the new port below connects with
    // them a second time.
    auto client = co_await agent::connect_to_link(link, identity, limits.channel);
    auto now = co_await client->set_config(config);
    client.reset();
    // Port 0, or the port already stored, leaves nothing to follow. With a stored port of 9000 and
    // an answer of 9100, the link is saved with 9100 and then tried there.
    if (now.port != 0 && now.port != link.port) {
        link.port = now.port;
        // Saved before the new port is tried, so a failed try still leaves the link pointing to
        // the port the collector reported.
        co_await save_collector_link(app, service, link);
        // The collector moves to its new port after answering.
        boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, limits.port_move_pause);
        co_await pause.async_wait(boost::asio::use_awaitable);
        try {
            // Only whether this call throws matters; its answer is dropped. An error here comes
            // after set_config has answered, so it does not mean that the settings were refused.
            co_await agent::fetch_collector_info(link, identity, limits.channel);
        } catch (const AppError& e) {
            throw AppError::sync("The collector now listens on port " + std::to_string(now.port) +
                                 ", but Ambervault cannot reach it there: " + e.text());
        }
    }
    co_return plans::to_json(now);
}

}  // namespace

void register_agent_commands(CommandRegistry& registry) {
    registry.add_async("collector_list", collector_list);
    registry.add_async("collector_pair", collector_pair);
    registry.add_async("collector_forget", collector_forget);
    registry.add_async("collector_info", collector_info);
    registry.add_async("collector_configure", collector_configure);
    agent_commands::register_collector_install_commands(registry);
}

}  // namespace av
