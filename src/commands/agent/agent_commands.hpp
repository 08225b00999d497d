// The collector screen's commands: list, pair, forget, information and settings.
#pragma once

namespace av {
class CommandRegistry;

void register_agent_commands(CommandRegistry& registry);
// collector_check: the collector's verdict on an image source.
void register_collector_image_commands(CommandRegistry& registry);

}  // namespace av
