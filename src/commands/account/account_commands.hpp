// The cloud account's commands: sign-in and its steps, password reset, organisation switch, the
// session, the guarded API proxy and file preview.
#pragma once

namespace av {

class CommandRegistry;

void register_account_commands(CommandRegistry& registry);

}  // namespace av
