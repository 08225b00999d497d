/*
 * Decodes the arguments that bucket and object commands share, with the caller choosing the names
 * of bucket and region.
 */
#include "commands/storage/bucket_args.hpp"

namespace av {

BucketArgs BucketArgs::decode(const CommandArgs& args, const Keys& keys) {
    BucketArgs out;
    out.bucket = args.required<std::string>(keys.bucket);
    if (keys.region_required)
        out.region = args.required<std::string>(keys.region);
    else
        out.region = args.optional<std::string>(keys.region);
    out.expected_profile = args.required<std::string>("expectedProfileId");
    return out;
}

ObjectArgs ObjectArgs::decode(const CommandArgs& args, const Keys& keys) {
    ObjectArgs out;
    // Assigning through the base reference fills the inherited fields and leaves only the key to
    // read.
    static_cast<BucketArgs&>(out) = BucketArgs::decode(args, keys);
    out.key = args.required<std::string>("key");
    return out;
}

}  // namespace av
