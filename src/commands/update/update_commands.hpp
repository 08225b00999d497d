// The updater's commands: read the state, check now, install now, ask whether work runs, save
// the settings, install as soon as the program is idle, and dismiss the note of the last update.
#pragma once

namespace av {

class CommandRegistry;

void register_update_commands(CommandRegistry& registry);

}  // namespace av
