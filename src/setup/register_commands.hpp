// Every module's commands, registered with the dispatcher in one call.
#pragma once

namespace av {

class CommandRegistry;

void register_all_commands(CommandRegistry& registry);

}  // namespace av
