/*
 * Decides whether a run may write to its destination, returning the text of a refusal or nothing.
 * The saved plans and connections are looked at first, on a blocking thread and while the store is
 * held, which settles most cases without the network. Where a folder typed from the home folder
 * has to be compared with one typed from the root, the needed data is copied out, the server is
 * asked for the home folder, and the comparison is made again with full paths.
 */
#include "backup/runs/engine/destination_clash.hpp"

#include "backup/connections/saved_connections.hpp"
#include "backup/plans/log_targets.hpp"
#include "backup/plans/validation.hpp"
#include "backup/runs/steps/place_remote.hpp"
#include "base/logging.hpp"
#include "platform/runtime/attempt.hpp"

namespace av::runs {
using namespace plans;

namespace {

// What the store tells: a refusal, or the SFTP connection whose home folder alone can tell whether
// another pruning plan's folder there is this destination's, with the plans to compare again.
struct StoreVerdict {
    std::optional<std::string> refusal;
    std::optional<Connection> connection;
    // Filled only together with connection. It is a copy, so the paths in it can be rewritten
    // without touching the saved plans.
    std::vector<SyncJob> jobs;
};

// Another database or image plan has a folder on the destination's SFTP connection typed the other
// way (from the home folder or from the root).
bool needs_home_folder(const SyncData& data, const RunContext& context) {
    const auto* mine = std::get_if<ConnectionFolder>(&context.destination.destination);
    // Only a plain-files folder on a connection, in a plan that prunes, can clash in this way.
    if (!mine || context.destination.engine != Engine::Files || !prunes_its_destinations(context.plan.spec))
        return false;
    for (const auto& other : data.jobs) {
        if (other.id == context.plan.id || !prunes_its_destinations(other.spec)) continue;
        for (const auto& target : other.spec.targets) {
            const auto* theirs = std::get_if<ConnectionFolder>(&target.destination);
            // Two folders typed the same way were already compared as they stand. Only a mixed
            // pair, such as "dumps" and "/home/me/dumps", needs the home folder.
            if (theirs && target.engine == Engine::Files && theirs->connection_id == mine->connection_id &&
                starts_at_root(*theirs) != starts_at_root(*mine))
                return true;
        }
    }
    return false;
}

StoreVerdict store_verdict(const SyncStore& store, const RunContext& context) {
    // With a store that did not load there is nothing to compare against, so its load error is
    // handed back as the refusal.
    if (!store.available()) return {store.load_error()};
    const auto& data = store.data();
    const bool database = std::holds_alternative<DatabaseSource>(context.plan.spec.source);
    if (auto clash = repository_clash_text(data, context.destination, database)) return {std::move(clash)};
    if (auto other = plan_sharing_destination(data.jobs, context.plan.id, context.plan.spec, context.destination))
        return {shared_destination_text("This destination", *other)};
    if (!needs_home_folder(data, context)) return {};
    const auto& connection_id = std::get<ConnectionFolder>(context.destination.destination).connection_id;
    for (const auto& connection : data.connections)
        if (connection.id == connection_id && std::holds_alternative<SftpKind>(connection.kind))
            return {std::nullopt, connection, data.jobs};
    return {};
}

}  // namespace

rt::awaitable<std::optional<std::string>> destination_clash(const RunContext& context) {
    auto& service = context.service();
    auto verdict = co_await rt::run_blocking(
        [&] { return service.with_store([&](SyncStore& store) { return store_verdict(store, context); }); });
    // Without a connection there is nothing to ask the server, and the refusal is returned as it
    // is, which may be empty.
    if (verdict.refusal || !verdict.connection) co_return verdict.refusal;

    const auto& connection = *verdict.connection;
    auto home = co_await rt::attempt_text<std::exception>(connections::connection_home_folder(service, connection));
    if (!home) {
        log::target(kRunnerLog)
            ->warn("Could not learn the home folder on {}, so its folders are compared as typed: {}", connection.name,
                   home.failure());
        co_return std::nullopt;
    }
    // With "/home/me" as the home folder, "dumps" becomes "/home/me/dumps" and then matches a plan
    // that typed the full path. The run's own target gets the same treatment below, or the two
    // would still differ.
    for (auto& job : verdict.jobs)
        for (auto& target : job.spec.targets)
            target.destination = place_under_home(target.destination, connection.id, *home);
    auto target = context.destination;
    target.destination = place_under_home(target.destination, connection.id, *home);
    if (auto other = plan_sharing_destination(verdict.jobs, context.plan.id, context.plan.spec, target))
        co_return shared_destination_text("This destination", *other);
    co_return std::nullopt;
}

}  // namespace av::runs
