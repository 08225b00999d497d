// The plan editor's list of what an image source could back up.
#include "agent/collector.hpp"
#include "agent/identity.hpp"
#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "backup/connections/saved_connections.hpp"
#include "backup/plans/records.hpp"
#include "backup/plans/service.hpp"
#include "backup/sources/images/collector_image.hpp"
#include "backup/sources/images/openstack.hpp"
#include "backup/sources/images/server_images.hpp"
#include "base/error.hpp"
#include "commands/backup/backup_commands.hpp"
#include "commands/backup/common.hpp"
#include "platform/runtime/attempt.hpp"

namespace av::backup_commands {
namespace {

Json entry(std::string name, std::string detail) {
    return Json{{"name", std::move(name)}, {"detail", std::move(detail)}};
}

// The machines (kvm) or volumes (lvm) of a signed-in server.
rt::awaitable<Json> list_server(ssh::SshSession& session, plans::ImagePlatform platform) {
    Json out = Json::array();
    if (platform == plans::ImagePlatform::Kvm) {
        auto machines = co_await sources::list_kvm_machines(session);
        for (auto& row : machines) out.push_back(entry(std::move(row.name), std::move(row.state)));
    } else {
        auto volumes = co_await sources::list_lvm_volumes(session);
        for (auto& row : volumes) out.push_back(entry(std::move(row.name), std::move(row.size)));
    }
    co_return out;
}

// kvm and lvm: the server of the source's saved connection, over SSH, with its saved password.
rt::awaitable<Json> list_over_ssh(plans::SyncService& service, const plans::ImageSource& source) {
    const auto connection = co_await connections::load_connection(service, source.connection_id);
    auto server = co_await connections::open_connection_session(service, connection, source.sudo);
    co_return co_await rt::cleaned_up(list_server(server.session, source.platform),
                                      [&] { return ssh::disconnect(std::move(server.session)); });
}

// The disks the paired collector reports for its server.
rt::awaitable<Json> list_collector_disks(plans::SyncService& service, const plans::ImageSource& source) {
    auto link = co_await connections::load_collector(service, source.collector_id);
    auto identity = co_await rt::run_blocking([&service] { return agent::load_client_identity(service.secrets()); });
    auto info = co_await agent::fetch_collector_info(std::move(link), std::move(identity));
    Json out = Json::array();
    for (auto& row : sources::collector_disk_labels(info.disks))
        out.push_back(entry(std::move(row.id), std::move(row.label)));
    co_return out;
}

// openstack: the servers of the project, signed in with the typed secret or the plan's saved one.
rt::awaitable<Json> list_openstack(plans::SyncService& service, const plans::ImageSource& source,
                                   std::optional<std::string> secret, std::optional<std::string> job_id) {
    if ((!secret || secret->empty()) && job_id) secret = co_await read_secret(service, source_secret_name(*job_id));
    if (!secret || secret->empty()) throw AppError::sync("Enter the application credential secret.");
    const auto session = co_await sources::openstack_sign_in(source, std::move(*secret));
    Json out = Json::array();
    auto rows = co_await sources::list_openstack_servers(session);
    for (auto& row : rows) out.push_back(entry(std::move(row.name), std::move(row.status)));
    co_return out;
}

rt::awaitable<Json> list_machines_command(App& app, CommandArgs args) {
    auto source = args.required_with("source", plans::read_record<plans::ImageSource>);
    // Used by OpenStack only: the SSH sign-in always uses the connection's saved secret.
    auto secret = args.optional<std::string>("secret");
    auto job_id = args.optional<std::string>("jobId");
    auto& service = sync_service(app);
    switch (source.platform) {
    case plans::ImagePlatform::Kvm:
    case plans::ImagePlatform::Lvm: co_return co_await list_over_ssh(service, source);
    case plans::ImagePlatform::Openstack:
        co_return co_await list_openstack(service, source, std::move(secret), std::move(job_id));
    case plans::ImagePlatform::Collector: co_return co_await list_collector_disks(service, source);
    }
    throw AppError::sync("This build cannot list this kind of server.");
}

}  // namespace

void register_machine_commands(CommandRegistry& registry) {
    registry.add_async("sync_list_machines", list_machines_command);
}

}  // namespace av::backup_commands
