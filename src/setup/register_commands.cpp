#include "commands/bucket_management.hpp"
#include "commands/buckets.hpp"
#include "commands/cross_copy.hpp"
#include "commands/objects.hpp"
#include "commands/operations.hpp"
#include "commands/profiles.hpp"
#include "commands/shell_commands.hpp"
#include "commands/transfers.hpp"
#include "commands/urls.hpp"
#include "commands/versions.hpp"
#include "dispatcher.hpp"

namespace av {

void register_storage_commands(CommandRegistry& registry) {
    register_bucket_commands(registry);
    register_bucket_management_commands(registry);
    register_object_commands(registry);
    register_operation_commands(registry);
    register_url_commands(registry);
    register_version_commands(registry);
    register_cross_copy_commands(registry);
}

void register_all_commands(CommandRegistry& registry) {
    register_shell_commands(registry);
    register_profile_commands(registry);
    register_transfer_commands(registry);
    register_storage_commands(registry);
}

}  // namespace av
