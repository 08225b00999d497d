// What the collector commands share: their waits, this computer's identity and name, and storing
// a link (a pairing and an installation build it the same way).
#pragma once
#include "agent/collector.hpp"
#include "agent/identity.hpp"
#include "backup/plans/collector_views.hpp"
#include "backup/plans/service.hpp"
#include "platform/runtime/runtime.hpp"

#include <cstdint>
#include <string>

namespace av {
class App;
class CommandRegistry;
}  // namespace av

namespace av::agent_commands {

// The application's registered waits, else the defaults.
agent::CollectorTimes collector_times(const App& app);

// Loaded on a blocking worker (the keyring).
rt::awaitable<agent::ClientIdentity> client_identity(plans::SyncService& service);

// "Ambervault on {host}", the host being this computer's node name.
std::string client_name();

// Replaces the link of the same id (keeping its first pairing time) or adds it; then
// "sync-changed".
rt::awaitable<void> save_collector_link(App& app, plans::SyncService& service, plans::CollectorLink link);

// collector_install and collector_installers.
void register_collector_install_commands(CommandRegistry& registry);

}  // namespace av::agent_commands
