// The transfer commands of the page: queue uploads and downloads (single files and folders), list
// the transfers, cancel, remove, clear and retry them, and change the three limits.
#pragma once

namespace av {

class CommandRegistry;

void register_transfer_commands(CommandRegistry& registry);

}  // namespace av
