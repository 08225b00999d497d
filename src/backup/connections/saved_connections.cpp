/*
 * Looks up saved connections and paired collectors in the plan store and opens SSH sessions for
 * them. The find functions search data already in hand, and the load functions run them through
 * read_store and hand back copies. open_connection_session joins the stored secret with a session,
 * and connection_home_folder opens such a session for a single question and closes it again.
 */
#include "backup/connections/saved_connections.hpp"

#include "backup/plans/secret_names.hpp"
#include "backup/plans/service_tasks.hpp"
#include "backup/sources/images/server_images.hpp"
#include "base/error.hpp"
#include "platform/runtime/attempt.hpp"

namespace av::connections {
using namespace plans;

// The reference points into data and is valid only as long as that element is.
const Connection& find_connection(const SyncData& data, const std::string& id) {
    for (const auto& c : data.connections)
        if (c.id == id) return c;
    throw AppError::sync("Connection not found. It may have been deleted.");
}

const CollectorLink& find_collector(const SyncData& data, const std::string& id) {
    for (const auto& link : data.collectors)
        if (link.id == id) return link;
    throw AppError::sync("This server (Ambervault Collector) is no longer paired. Pair it again.");
}

rt::awaitable<Connection> load_connection(SyncService& service, std::string id) {
    // The lambda's deduced return type drops the reference, so it returns a copy and the result
    // does not point into the store's data.
    auto look_up = [id = std::move(id)](const SyncData& data) { return find_connection(data, id); };
    co_return co_await read_store(service, std::move(look_up));
}

rt::awaitable<std::optional<Connection>> saved_connection(SyncService& service, std::optional<std::string> id) {
    if (!id) co_return std::nullopt;
    co_return co_await load_connection(service, std::move(*id));
}

rt::awaitable<CollectorLink> load_collector(SyncService& service, std::string id) {
    auto look_up = [id = std::move(id)](const SyncData& data) { return find_collector(data, id); };
    co_return co_await read_store(service, std::move(look_up));
}

rt::awaitable<ServerSession> open_connection_session(const SyncService& service, const Connection& connection,
                                                     bool sudo) {
    ServerSession server;
    server.secret = co_await plans::read_secret(service, plans::connection_secret_name(connection.id));
    server.session = co_await sources::open_server_session(connection, server.secret, sudo);
    co_return server;
}

rt::awaitable<std::string> connection_home_folder(const SyncService& service, const Connection& connection) {
    auto server = co_await open_connection_session(service, connection, false);
    // A failure is held as a value here so that the session is disconnected on both paths;
    // throwing at once would skip that step.
    auto home = co_await rt::attempt_text<std::exception>(ssh::home_folder(server.session));
    co_await ssh::disconnect(std::move(server.session));
    if (!home) throw AppError::sync(home.failure());
    co_return std::move(*home);
}

}  // namespace av::connections
