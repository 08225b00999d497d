// The profile commands of the page: list, read, add, edit, select and delete storage profiles,
// the locked profiles and the endpoint policy, the connection test, and the three AWS commands
// that this build refuses.
#pragma once

namespace av {

class CommandRegistry;

void register_profile_commands(CommandRegistry& registry);

}  // namespace av
