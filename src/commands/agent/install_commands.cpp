// Installing the collector on a server over a saved SFTP connection's SSH sign-in, and the
// one-line installers for doing it by hand. The certificate fingerprint that the installer reports
// over the signed-in channel becomes the pin of the stored link, so no pairing code is needed.
#include "agent/server_install.hpp"
#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "backup/connections/saved_connections.hpp"
#include "backup/plans/collector_views.hpp"
#include "backup/plans/service_tasks.hpp"
#include "backup/sources/images/server_images.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "commands/agent/agent_commands.hpp"
#include "commands/agent/collector_common.hpp"
#include "update/state.hpp"

#include <cstdlib>

namespace av {
namespace {
using namespace agent_commands;
using plans::read_store;
using plans::sync_service;

// The updater's feed: the first of its endpoints.
std::optional<std::string> updater_feed_url(const App& app) {
    // Empty when no updater is registered or when it has no endpoints; both callers then go on
    // without a feed instead of failing.
    auto updates = app.try_state<update::Updates>();
    if (!updates || updates->config().endpoints.empty()) return std::nullopt;
    return updates->config().endpoints.front();
}

rt::awaitable<Json> collector_install(App& app, CommandArgs args) {
    auto connection_id = args.required<std::string>("connectionId");
    auto port = args.required<std::uint16_t>("port");
    auto sudo = args.required<bool>("sudo");
    // The upper bound in the message comes from the type: port is a 16-bit number, so only the
    // lower bound needs a test.
    if (port < 1024) throw AppError::sync("Choose a port from 1024 to 65535.");
    auto& service = sync_service(app);
    const auto connection = co_await connections::load_connection(service, connection_id);
    // The host is taken from the connection's own sign-in, so the collector is set up under the
    // same address that SSH uses.
    const std::string host(trim_white_space(sources::server_sign_in(connection).host));
    // Looked up by connection id and host before anything is installed, then handed to the job.
    auto paired = co_await read_store(
        service, [&](const plans::SyncData& data) { return agent::paired_version(data, connection.id, host); });
    auto identity = co_await client_identity(service);

    agent::ProgramSources sources;
    // The variable's folder is added ahead of the service's own. Either may be missing, and
    // local_folders is then shorter or empty.
    if (const char* folder = std::getenv("AMBREL_COLLECTOR_BINARIES")) sources.local_folders.emplace_back(folder);
    if (service.collector_dir()) sources.local_folders.push_back(*service.collector_dir());
    sources.cache_folder = service.data_dir() / "collector";
    // Without a feed, release_base is left as it is, and the job has the local folders and the
    // cache folder to go by.
    if (auto feed = updater_feed_url(app)) sources.release_base = agent::release_base_url(*feed);
    if (auto updates = app.try_state<update::Updates>()) sources.extra_ca_file = updates->config().extra_ca_file;

    auto server = co_await connections::open_connection_session(service, connection, sudo);
    // identity, sources and paired are moved into the job and must not be used after this.
    agent::ServerInstall job{port,
                             std::move(identity),
                             client_name(),
                             connection.name,
                             std::move(sources),
                             std::move(paired),
                             collector_times(app)};
    auto installed = co_await agent::install_collector(std::move(server.session), host, std::move(job));
    // A reference into installed, so the connection id set next is part of both the saved link and
    // the returned view. That id ties the link to the SSH connection it was installed over.
    auto& link = installed.link;
    link.connection_id = connection.id;
    co_await save_collector_link(app, service, link);
    // link, info and warning are separate members of installed, so moving one leaves the others
    // intact.
    co_return plans::to_json(plans::PairingView{std::move(link), std::move(installed.info),
                                                std::move(installed.warning), installed.report.notes});
}

Json collector_installers(App& app, const CommandArgs&) {
    auto feed = updater_feed_url(app);
    // The command answers null when there is no feed, and also when installer_lines gives nothing
    // for it.
    auto lines = feed ? agent::installer_lines(*feed) : std::nullopt;
    return lines ? plans::to_json(*lines) : Json();
}

}  // namespace

namespace agent_commands {

void register_collector_install_commands(CommandRegistry& registry) {
    registry.add_async("collector_install", collector_install);
    registry.add_sync("collector_installers", collector_installers);
}

}  // namespace agent_commands
}  // namespace av
