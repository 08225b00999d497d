/*
 * Passes one registry by reference through the registration function of each command module listed
 * here, so they all fill the same object. Nothing is returned or caught: an exception from one
 * call leaves the modules after it unregistered. A module called from here joins the registry only
 * when its line is reached.
 */
#include "setup/register_commands.hpp"

#include "commands/account/account_commands.hpp"
#include "commands/agent/agent_commands.hpp"
#include "commands/app/shell_commands.hpp"
#include "commands/backup/backup_commands.hpp"
#include "commands/profiles/profiles.hpp"
#include "commands/storage/storage_commands.hpp"
#include "commands/sync/folder_sync.hpp"
#include "commands/sync/quick_upload.hpp"
#include "commands/transfers/transfers.hpp"
#include "commands/update/update_commands.hpp"

namespace av {

void register_all_commands(CommandRegistry& registry) {
    register_shell_commands(registry);
    register_profile_commands(registry);
    register_transfer_commands(registry);
    register_storage_commands(registry);
    register_sync_commands(registry);
    register_folder_sync_commands(registry);
    register_backup_commands(registry);
    register_agent_commands(registry);
    register_collector_image_commands(registry);
    register_account_commands(registry);
    register_update_commands(registry);
}

}  // namespace av
