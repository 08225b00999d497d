// The buckets of the active profile and the regions to address them in (list_buckets,
// list_buckets_with_regions, get_bucket_region), and refresh_s3_client, which empties the client,
// region and listing caches.
#pragma once

namespace av {

class CommandRegistry;

void register_bucket_commands(CommandRegistry& registry);

}  // namespace av
