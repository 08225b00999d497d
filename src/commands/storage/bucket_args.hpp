// The common start of a storage or transfer command's arguments, decoded once: the profile guard
// "expectedProfileId", the bucket with the region the page knows, and the key when there is one.
#pragma once
#include "base/command_args.hpp"
#include "storage/storage_context.hpp"

#include <string>
#include <string_view>

namespace av {

struct BucketArgs : BucketTarget {
    // How the command names its bucket and region.
    struct Keys {
        std::string_view bucket;
        std::string_view region;
        bool region_required;
    };
    static constexpr Keys kObjectKeys{"bucketName", "bucketRegion", false};  // object commands
    static constexpr Keys kAddressKeys{"bucket", "region", false};           // public addresses
    static constexpr Keys kHistoryKeys{"bucket", "region", true};            // version history
    static constexpr Keys kNewBucketKeys{"bucketName", "region", true};      // bucket creation

    static BucketArgs decode(const CommandArgs& args, const Keys& keys = kObjectKeys);
};

struct ObjectArgs : BucketArgs {
    std::string key;

    static ObjectArgs decode(const CommandArgs& args, const Keys& keys = kObjectKeys);
};

}  // namespace av
