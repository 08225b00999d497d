// The plan editor's database check.
#include "commands/backup/backup_commands.hpp"
#include "commands/backup/common.hpp"

#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "backup/plans/records.hpp"
#include "backup/plans/service.hpp"
#include "backup/sources/databases/checks.hpp"

namespace av::backup_commands {
namespace {

// Checks the source as the editor holds it, so a plan can be tested before it is saved. Everything
// but the password comes from the page, and the plan's id serves only to look that up.
rt::awaitable<Json> check_database_command(App& app, CommandArgs args) {
    auto source = args.required_with("source", plans::read_record<plans::DatabaseSource>);
    auto secret = args.optional<std::string>("secret");
    auto job_id = args.optional<std::string>("jobId");
    auto& service = sync_service(app);
    // A typed password wins; else the one saved for the plan; else none.
    std::optional<std::string> password;
    // An empty password counts as not typed, so an edited plan is checked with its saved one.
    // Without text and without a plan id the check runs with no password.
    if (secret && !secret->empty())
        password = std::move(secret);
    else if (job_id)
        password = co_await read_secret(service, source_secret_name(*job_id));
    auto check = co_await sources::check_database_server(source, std::move(password), service.db_tools_dir(),
                                                         service.data_dir() / "sync-run");
    co_return plans::to_json(check);
}

}  // namespace

void register_database_commands(CommandRegistry& registry) {
    registry.add_async("sync_check_database", check_database_command);
}

}  // namespace av::backup_commands
