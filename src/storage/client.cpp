/*
 * Turns a stored profile into a ready S3 client and keeps clients, bucket regions and sorted
 * listings for reuse. A request for a client resolves region and credentials into an SdkConfig,
 * builds the client from it and stores the handle under the profile's key and the region. All
 * three caches share one mutex: readers take it shared, writers exclusively. The two request
 * coroutines at the end work on a client alone and touch no cache, so a region they find is kept
 * only when a caller passes it to remember_bucket_region.
 */
#include "storage/client.hpp"

#include "base/error.hpp"
#include "credentials/manager.hpp"
#include "storage/errors.hpp"

namespace av {
namespace {

const std::string kDefaultRegion = "us-east-1";

}  // namespace

// A changed updated_at gives a new key, so an edited profile no longer finds the client and
// regions cached for its former state; those entries stay until clear_s3_caches. A never updated
// profile "p1" gives "p1:". ListingCache::forget_bucket relies on the colon after the id.
std::string profile_client_key(const Profile& profile) {
    return profile.id + ":" + (profile.updated_at ? s3::format_rfc3339(*profile.updated_at) : std::string());
}

SdkConfig load_profile_sdk_config(const std::optional<std::string>& region, const Profile& profile) {
    SdkConfig config;
    // Only presence counts: a region that is given but empty still wins over the profile's.
    config.region = region ? *region : profile.region ? *profile.region : kDefaultRegion;
    // For any other credential type the credentials stay default constructed.
    if (const auto* custom = std::get_if<CustomEndpointCredentials>(&profile.credential_type))
        config.credentials = {custom->access_key_id, custom->secret_access_key};
    return config;
}

S3ClientHandle build_s3_client(const SdkConfig& config, const Profile& profile) {
    check_profile_endpoint(profile);
    // std::get throws std::bad_variant_access for another credential type, so only custom-endpoint
    // profiles get past this line.
    const auto& custom = std::get<CustomEndpointCredentials>(profile.credential_type);
    s3::ClientConfig settings;
    settings.endpoint = normalize_endpoint_url(custom.endpoint_url);
    settings.region = config.region;
    settings.path_style = profile.path_style.value_or(true);
    settings.credentials = config.credentials;
    try {
        return std::make_shared<const s3::S3Client>(std::move(settings));
    } catch (const s3::S3Failure& failure) {
        throw AppError::s3(failure.full_text());
    }
}

Json to_json(const BucketEntry& entry) {
    // An absent value becomes JSON null, so each key is present in the object whatever is known
    // about the bucket.
    auto nullable = [](const auto& v) { return v ? Json(*v) : Json(); };
    return {{"name", entry.name},
            {"region", nullable(entry.region)},
            {"creation_date", nullable(entry.creation_date)},
            {"object_count", nullable(entry.object_count)},
            {"total_size", nullable(entry.total_size)},
            {"total_size_formatted", nullable(entry.total_size_formatted)}};
}

S3ClientHandle S3ClientManager::client_for_region(const Profile& profile, const std::string& region) {
    Key key{profile_client_key(profile), region};
    // Exclusive from the start, since a shared lock cannot be upgraded between the lookup and the
    // insert. If the build throws, nothing has been stored and the next call tries again.
    std::unique_lock lock(mutex_);
    if (auto it = clients_.find(key); it != clients_.end()) return it->second;
    // Built under the lock: concurrent first uses of one key end up with one client.
    auto client = build_s3_client(load_profile_sdk_config(region, profile), profile);
    clients_.insert_or_assign(std::move(key), client);
    return client;
}

S3ClientHandle S3ClientManager::client_for_profile(const Profile& profile) {
    return client_for_region(profile, profile.region.value_or(kDefaultRegion));
}

std::optional<std::string> S3ClientManager::cached_bucket_region(const Profile& profile,
                                                                 const std::string& bucket) const {
    std::shared_lock lock(mutex_);
    auto it = bucket_regions_.find({profile_client_key(profile), bucket});
    if (it == bucket_regions_.end()) return std::nullopt;
    // The text is copied while the lock is still held, so the result does not depend on the map
    // entry afterwards.
    return it->second;
}

void S3ClientManager::remember_bucket_region(const Profile& profile, const std::string& bucket,
                                             const std::string& region) {
    std::unique_lock lock(mutex_);
    bucket_regions_.insert_or_assign({profile_client_key(profile), bucket}, region);
}

std::shared_ptr<const SortedListing> S3ClientManager::lookup_sorted_listing(const SortedListingKey& key) const {
    std::shared_lock lock(mutex_);
    return listings_.lookup(key);
}

void S3ClientManager::store_sorted_listing(const SortedListingKey& key, std::shared_ptr<const SortedListing> listing) {
    std::unique_lock lock(mutex_);
    listings_.store(key, std::move(listing));
}

// Takes the bare profile id rather than the client key, so listings stored before an edit of the
// profile are dropped too.
void S3ClientManager::forget_bucket_caches(const std::string& profile_id, const std::string& bucket) {
    std::unique_lock lock(mutex_);
    listings_.forget_bucket(profile_id, bucket);
}

void S3ClientManager::clear_s3_caches() {
    // One lock spans the three clears, so no other member can see some caches emptied and others
    // not.
    std::unique_lock lock(mutex_);
    clients_.clear();
    bucket_regions_.clear();
    listings_.clear();
}

rt::awaitable<std::string> lookup_bucket_region(const s3::S3Client& client, const std::string& bucket) {
    try {
        s3::CallOptions options;
        options.timeout = std::chrono::seconds(10);
        std::string constraint = co_await client.get_bucket_location(bucket, options);
        // S3 reports buckets in us-east-1 with no location constraint, which arrives here as an
        // empty string.
        co_return constraint.empty() ? kDefaultRegion : constraint;
    } catch (const s3::S3Failure& failure) {
        if (failure.kind() == s3::FailureKind::Timeout)
            throw AppError::s3("GetBucketLocation timed out for '" + bucket + "'");
        throw AppError::s3("GetBucketLocation failed for '" + bucket + "': " + s3_failure_kind_text(failure));
    }
}

rt::awaitable<std::vector<BucketEntry>> list_all_buckets(const s3::S3Client& client) {
    std::vector<s3::ListedBucket> listed;
    try {
        listed = co_await client.list_buckets();
    } catch (const s3::S3Failure& failure) {
        throw AppError::s3(s3_failure_kind_text(failure));
    }
    std::vector<BucketEntry> buckets;
    buckets.reserve(listed.size());
    for (auto& bucket : listed) {
        // Only name and creation date are filled in; region, counts and sizes stay empty and are
        // written as null by to_json.
        BucketEntry entry;
        entry.name = std::move(bucket.name);
        if (bucket.creation_date) entry.creation_date = s3::format_rfc3339(*bucket.creation_date);
        buckets.push_back(std::move(entry));
    }
    co_return buckets;
}

}  // namespace av
