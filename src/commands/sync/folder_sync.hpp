// The folder-sync commands (preview, start) and the URL import command.
#pragma once

namespace av {

class CommandRegistry;

void register_folder_sync_commands(CommandRegistry& registry);

}  // namespace av
