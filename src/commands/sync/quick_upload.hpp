// The quick-upload commands of the page: dropped files, pending requests, pinned destinations,
// destination browsing and the desktop-integration settings.
#pragma once

namespace av {

class CommandRegistry;

void register_sync_commands(CommandRegistry& registry);

}  // namespace av
