// Copying objects and folders from another profile into the active one: every object becomes a
// queued transfer job that reads with the source profile and writes with the destination profile.
#pragma once
#include <string>

namespace av {

class CommandRegistry;

// One selected source.
struct CopyItem {
    std::string profile_id;
    std::string bucket;
    std::string region;
    std::string key;  // object key, or folder prefix ending in "/"
    bool is_folder = false;
};

// The destination key of `source_key` (the item's own key, or a key listed under a folder item):
// prefix, the item's name, then the part of the source key below the folder.
std::string map_copy_destination_key(const CopyItem& item, const std::string& source_key, const std::string& prefix);

void register_cross_copy_commands(CommandRegistry& registry);

}  // namespace av
