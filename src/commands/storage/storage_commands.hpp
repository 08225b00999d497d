// The storage browser's commands: buckets, objects, operations, links, versions, cross-profile copy.
#pragma once

namespace av {

class CommandRegistry;

void register_storage_commands(CommandRegistry& registry);

}  // namespace av
