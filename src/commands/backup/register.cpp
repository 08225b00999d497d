/*
 * Gathers all groups of backup commands behind one function, which hands the same registry to each
 * group in turn; a new group joins by one more call here.
 */
#include "commands/backup/backup_commands.hpp"

namespace av {

void register_backup_commands(CommandRegistry& registry) {
    backup_commands::register_plan_commands(registry);
    backup_commands::register_run_commands(registry);
    backup_commands::register_connection_commands(registry);
    backup_commands::register_repository_commands(registry);
    backup_commands::register_report_commands(registry);
    backup_commands::register_engine_commands(registry);
    backup_commands::register_database_commands(registry);
    backup_commands::register_machine_commands(registry);
}

}  // namespace av
