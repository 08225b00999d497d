// What the storage commands share: the active-profile guard, the bucket client resolution with
// its region rule and its one region discovery after a failed request, the time limits, and small
// text rules.
#pragma once
#include "credentials/profile.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/s3/s3.hpp"
#include "storage/client.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace av {

class App;
class ProfileState;

// ---- Time limits --------------------------------------------------------------------------------

// Limits of the storage commands beyond the single request. A managed state of this type replaces
// the defaults (tests shorten them).
struct StorageTimeLimits {
    std::chrono::steady_clock::duration bucket_request = std::chrono::seconds(120);
    std::chrono::steady_clock::duration folder_listing = std::chrono::seconds(120);
    std::chrono::steady_clock::duration copy_preparation = std::chrono::seconds(120);
    std::chrono::steady_clock::duration history_page = std::chrono::seconds(60);
    std::chrono::steady_clock::duration restore_preparation = std::chrono::seconds(60);
};
StorageTimeLimits storage_time_limits(const App& app);

// ---- Active profile -----------------------------------------------------------------------------

// Refuses unless `expected` is exactly the active profile's id: ConfigError "The active profile
// changed. Copy or select the items again."
void check_expected_profile(const std::optional<std::string>& expected, const std::string& active_id);

// The active profile with its secret (read on a blocking worker: the secret store may block), or
// nothing.
rt::awaitable<std::optional<Profile>> find_active_profile(const ProfileState& profiles);

// The active profile, checked against `expected`; `if_none` when no profile is active.
rt::awaitable<Profile> guarded_active_profile(const ProfileState& profiles, const std::optional<std::string>& expected,
                                              AppError if_none);

// The object commands' form: ProfileNotFound "No active profile" when none is active.
rt::awaitable<Profile> object_command_profile(const ProfileState& profiles,
                                              const std::optional<std::string>& expected);

// The URL commands' form: ConfigError "Choose a connection." when none is active.
rt::awaitable<Profile> url_command_profile(const ProfileState& profiles, const std::optional<std::string>& expected);

// ---- Bucket clients -----------------------------------------------------------------------------

struct BucketClient {
    S3ClientHandle client;
    std::optional<std::string> region;  // the region addressed, when one was known
};

// The region remembered for (profile, bucket) wins, then the region the page sent; with a region
// its client, without one the profile's own client.
BucketClient bucket_client(S3ClientManager& s3, const Profile& profile, const std::string& bucket,
                           const std::optional<std::string>& region);

// After a request for the bucket failed: the bucket's region looked up and remembered, with its
// client; nothing when the look-up failed.
rt::awaitable<std::optional<BucketClient>> rediscover_bucket_client(S3ClientManager& s3, const Profile& profile,
                                                                    const std::string& bucket);

// How one command reports the failure of a request that is repeated once in the discovered region.
struct RegionRetryTexts {
    std::string_view log_target;
    std::string_view warning;  // "{}" receives the first failure's short text
    std::string_view retry;    // "{}" receives the second failure's short text
};

// The warning that precedes a region discovery, and the error of a failed repeat.
void log_region_retry(const RegionRetryTexts& texts, const std::string& failure_text);
[[noreturn]] void throw_retry_failure(const RegionRetryTexts& texts, const s3::S3Failure& failure);

// Sends `request` through `bucket`; after an S3 failure discovers the bucket's region and sends it
// once more there (`bucket` then holds that client). S3Error with the first failure's short text
// when no region is found, with `texts.retry` when the second request fails too.
template <typename T>
rt::awaitable<T> with_region_retry(S3ClientManager& s3, const Profile& profile, const std::string& bucket_name,
                                   BucketClient& bucket, const RegionRetryTexts& texts,
                                   const std::function<rt::awaitable<T>(const s3::S3Client&)>& request) {
    std::string first_failure;
    try {
        co_return co_await request(*bucket.client);
    } catch (const s3::S3Failure& failure) {
        first_failure = failure.kind_text();
    }
    log_region_retry(texts, first_failure);
    auto found = co_await rediscover_bucket_client(s3, profile, bucket_name);
    if (!found) throw AppError::s3(first_failure);
    bucket = std::move(*found);
    try {
        co_return co_await request(*bucket.client);
    } catch (const s3::S3Failure& failure) {
        throw_retry_failure(texts, failure);
    }
}

}  // namespace av
