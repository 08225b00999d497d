/*
 * Gathers the storage command groups behind one call: register_storage_commands passes the same
 * CommandRegistry to a registration function per group, so a caller needs no knowledge of the
 * single groups, and a new group is hooked in here.
 */
#include "app/dispatcher.hpp"
#include "commands/storage/bucket_management.hpp"
#include "commands/storage/buckets.hpp"
#include "commands/storage/cross_copy.hpp"
#include "commands/storage/objects.hpp"
#include "commands/storage/operations.hpp"
#include "commands/storage/storage_commands.hpp"
#include "commands/storage/urls.hpp"
#include "commands/storage/versions.hpp"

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

}  // namespace av
