// S3 clients of the storage profiles: the endpoint rules, how a client is built from a profile,
// and `S3ClientManager`, the shared cache of clients per (profile client key, region), of the
// regions where buckets were found, and of sorted folder listings.
#pragma once
#include "credentials/profile.hpp"
#include "platform/http/web_url.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/s3/s3.hpp"
#include "storage/listing_cache.hpp"

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace av {

// ---- Endpoint and public base addresses -----------------------------------------------------

// ---- Clients --------------------------------------------------------------------------------

using S3ClientHandle = std::shared_ptr<const s3::S3Client>;

// "{id}:{updated_at as RFC 3339}", with nothing after the colon when the profile was never updated.
std::string profile_client_key(const Profile& profile);

struct SdkConfig {
    std::string region;
    s3::Credentials credentials;
};

// Region: the given one, else the profile's, else "us-east-1"; the profile's static access key.
SdkConfig load_profile_sdk_config(const std::optional<std::string>& region, const Profile& profile);
// Runs the endpoint check, then builds the client (path style unless the profile says false).
S3ClientHandle build_s3_client(const SdkConfig& config, const Profile& profile);

// One bucket of a ListBuckets answer, as the bucket commands return it.
struct BucketEntry {
    std::string name;
    std::optional<std::string> region;
    std::optional<std::string> creation_date;  // RFC 3339 UTC
    std::optional<std::uint64_t> object_count;
    std::optional<std::uint64_t> total_size;
    std::optional<std::string> total_size_formatted;
};
Json to_json(const BucketEntry& entry);

// The shared cache. Every member takes the lock itself, for the shortest time: a handle handed out
// stays usable after the caches are cleared, and no request is ever sent with the lock held.
class S3ClientManager {
public:
    // The client for the profile (its secret filled in) in `region`, built on first use. Concurrent
    // first uses wait for each other and share one client. ConfigError from the endpoint check.
    S3ClientHandle client_for_region(const Profile& profile, const std::string& region);
    // The client in the profile's own region ("us-east-1" when it stores none).
    S3ClientHandle client_for_profile(const Profile& profile);

    std::optional<std::string> cached_bucket_region(const Profile& profile, const std::string& bucket) const;
    void remember_bucket_region(const Profile& profile, const std::string& bucket, const std::string& region);

    std::shared_ptr<const SortedListing> lookup_sorted_listing(const SortedListingKey& key) const;
    void store_sorted_listing(const SortedListingKey& key, std::shared_ptr<const SortedListing> listing);
    // Drops the sorted listings of one bucket of a profile (clients and regions stay).
    void forget_bucket_caches(const std::string& profile_id, const std::string& bucket);
    // Empties every cache: clients, regions and listings.
    void clear_s3_caches();

private:
    using Key = std::pair<std::string, std::string>;
    mutable std::shared_mutex mutex_;
    std::map<Key, S3ClientHandle> clients_;      // (profile client key, region)
    std::map<Key, std::string> bucket_regions_;  // (profile client key, bucket)
    ListingCache listings_;
};

// GetBucketLocation within 10 seconds; an empty constraint is "us-east-1". S3Error otherwise.
rt::awaitable<std::string> lookup_bucket_region(const s3::S3Client& client, const std::string& bucket);

// One ListBuckets request; S3Error with the short failure text.
rt::awaitable<std::vector<BucketEntry>> list_all_buckets(const s3::S3Client& client);

}  // namespace av
