// The commands of the application shell: interface language, log-file info and CSV export.
#pragma once

namespace av {

class CommandRegistry;

void register_shell_commands(CommandRegistry& registry);

}  // namespace av
