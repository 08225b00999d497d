// Whether the collector can image a source as the page holds it, before any run starts it.
#include "agent/collector.hpp"
#include "agent/disk_stream.hpp"
#include "agent/identity.hpp"
#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "backup/connections/saved_connections.hpp"
#include "backup/plans/collector_views.hpp"
#include "backup/plans/service.hpp"
#include "backup/plans/service_tasks.hpp"
#include "commands/agent/agent_commands.hpp"
#include "commands/agent/collector_common.hpp"

namespace av {
namespace {

rt::awaitable<Json> collector_check(App& app, CommandArgs args) {
    auto source = args.required_with("source", plans::read_record<plans::ImageSource>);
    auto& service = plans::sync_service(app);
    // The source names its collector only by id; what is needed to connect comes from the stored
    // link.
    auto link = co_await connections::load_collector(service, source.collector_id);
    auto identity = co_await agent_commands::client_identity(service);
    const auto times = agent_commands::collector_times(app);
    // The link and identity are moved because nothing below needs them. The client must stay alive
    // until check_image has finished, since the check works on the client's channel.
    auto client = co_await agent::connect_to_link(std::move(link), std::move(identity), times.channel);
    // Built from the source in the arguments and not from a stored plan, so unsaved changes are
    // part of the check.
    auto request = agent::image_request_from_source(source);
    auto check = co_await agent::check_image(client->channel(), std::move(request));
    co_return plans::to_json(check);
}

}  // namespace

void register_collector_image_commands(CommandRegistry& registry) {
    registry.add_async("collector_check", collector_check);
}

}  // namespace av
