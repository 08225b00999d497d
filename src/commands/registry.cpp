/*
 * Fills the command registry, shell commands first and then profile commands.
 */
#include "commands/profiles.hpp"
#include "commands/shell_commands.hpp"
#include "dispatcher.hpp"

namespace av {

void register_all_commands(CommandRegistry& registry) {
    register_shell_commands(registry);
    register_profile_commands(registry);
}

}  // namespace av
