// The collector screen's commands: list, pair, forget, information and settings.
#pragma once

namespace av {
class CommandRegistry;

void register_agent_commands(CommandRegistry& registry);

}  // namespace av
