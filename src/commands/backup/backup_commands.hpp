// The backup plan commands of the page: plans and their runs, connections and cloud-drive
// sign-ins, encrypted backups and key files, restores, reporting and engine status.
#pragma once

namespace av {

class CommandRegistry;

void register_backup_commands(CommandRegistry& registry);

namespace backup_commands {
void register_plan_commands(CommandRegistry& registry);
void register_run_commands(CommandRegistry& registry);
void register_connection_commands(CommandRegistry& registry);
void register_repository_commands(CommandRegistry& registry);
void register_report_commands(CommandRegistry& registry);
void register_engine_commands(CommandRegistry& registry);
void register_database_commands(CommandRegistry& registry);
void register_machine_commands(CommandRegistry& registry);
}  // namespace backup_commands

}  // namespace av
