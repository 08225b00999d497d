// The version history of one object (list_object_versions) and the guarded restore of an older
// version (restore_object_version), which queues one transfer job that replaces the object only
// while it is still in the state the user confirmed.
#pragma once

namespace av {

class CommandRegistry;

void register_version_commands(CommandRegistry& registry);

}  // namespace av
