// Saved connections and paired collectors as the plan store holds them, and the SSH session of a
// saved SFTP connection, for the run steps and the commands alike.
#pragma once
#include "backup/plans/records.hpp"
#include "backup/plans/service.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/ssh/ssh.hpp"

#include <optional>
#include <string>

namespace av::connections {

// AppError (Sync) "Connection not found. It may have been deleted.".
const plans::Connection& find_connection(const plans::SyncData& data, const std::string& id);
// AppError (Sync) "This server (Ambervault Collector) is no longer paired. Pair it again.".
const plans::CollectorLink& find_collector(const plans::SyncData& data, const std::string& id);

// A copy of the saved connection, read on a blocking worker; the store's load error and
// `find_connection`'s refusal throw.
rt::awaitable<plans::Connection> load_connection(plans::SyncService& service, std::string id);
// The same, and nothing without an id.
rt::awaitable<std::optional<plans::Connection>> saved_connection(plans::SyncService& service,
                                                                 std::optional<std::string> id);
// A copy of the paired collector's link, read the same way (`find_collector`'s refusal).
rt::awaitable<plans::CollectorLink> load_collector(plans::SyncService& service, std::string id);

// A signed-in server: the connection's saved secret (engines that reach the same server need it
// too) and the SSH session opened with it.
struct ServerSession {
    std::optional<std::string> secret;
    ssh::SshSession session;
};
// Throws the session's refusals (AppError).
rt::awaitable<ServerSession> open_connection_session(const plans::SyncService& service,
                                                     const plans::Connection& connection, bool sudo);
// The login's home folder on a saved SFTP connection's server, through a session of its own
// (`ssh::home_folder`). Throws the session's refusals (AppError).
rt::awaitable<std::string> connection_home_folder(const plans::SyncService& service,
                                                  const plans::Connection& connection);

}  // namespace av::connections
