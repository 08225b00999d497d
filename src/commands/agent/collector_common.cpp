/*
 * Gives the collector commands one way to get their time limits and identity, to name this
 * computer, and to store a link together with its change event.
 */
#include "commands/agent/collector_common.hpp"

#include "app/app.hpp"
#include "backup/plans/operations.hpp"
#include "backup/runs/engine/run_state.hpp"
#include "base/text.hpp"

#include <sys/utsname.h>

namespace av::agent_commands {

agent::CollectorTimes collector_times(const App& app) {
    auto registered = app.try_state<agent::CollectorTimes>();
    return registered ? *registered : agent::CollectorTimes{};
}

rt::awaitable<agent::ClientIdentity> client_identity(plans::SyncService& service) {
    co_return co_await rt::run_blocking([&service] { return agent::load_client_identity(service.secrets()); });
}

std::string client_name() {
    // Zeroed first, so if uname fails the node name is empty and the result is "Ambervault on "
    // with nothing after it.
    utsname names{};
    ::uname(&names);
    return "Ambervault on " + lossy_utf8(names.nodename);
}

rt::awaitable<void> save_collector_link(App& app, plans::SyncService& service, plans::CollectorLink link) {
    co_await service.with_store_async([&](plans::SyncStore& store) { plans::store_pair_collector(store, link); });
    // Sent after the write, so a listener that reads the store again finds the new link.
    runs::emit_sync_changed(app);
}

}  // namespace av::agent_commands
