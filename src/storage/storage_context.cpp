#include "storage/storage_context.hpp"

#include "app/app.hpp"
#include "credentials/manager.hpp"
#include "base/logging.hpp"

#include <fmt/format.h>

namespace av {

StorageTimeLimits storage_time_limits(const App& app) {
    auto limits = app.try_state<StorageTimeLimits>();
    return limits ? *limits : StorageTimeLimits{};
}

void check_expected_profile(const std::optional<std::string>& expected, const std::string& active_id) {
    if (!expected || *expected != active_id)
        throw AppError::config("The active profile changed. Copy or select the items again.");
}

rt::awaitable<std::optional<Profile>> find_active_profile(const ProfileState& profiles) {
    co_return co_await rt::run_blocking([&profiles] { return profiles.lookup_active_profile(); });
}

rt::awaitable<Profile> guarded_active_profile(const ProfileState& profiles, const std::optional<std::string>& expected,
                                              AppError if_none) {
    auto profile = co_await find_active_profile(profiles);
    if (!profile) throw if_none;
    check_expected_profile(expected, profile->id);
    co_return std::move(*profile);
}

rt::awaitable<Profile> object_command_profile(const ProfileState& profiles,
                                              const std::optional<std::string>& expected) {
    co_return co_await guarded_active_profile(profiles, expected, AppError::profile_not_found("No active profile"));
}

rt::awaitable<Profile> url_command_profile(const ProfileState& profiles, const std::optional<std::string>& expected) {
    co_return co_await guarded_active_profile(profiles, expected, AppError::config("Choose a connection."));
}

BucketClient bucket_client(S3ClientManager& s3, const Profile& profile, const std::string& bucket,
                           const std::optional<std::string>& region) {
    auto chosen = s3.cached_bucket_region(profile, bucket);
    if (!chosen) chosen = region;
    if (chosen) return {s3.client_for_region(profile, *chosen), chosen};
    return {s3.client_for_profile(profile), std::nullopt};
}

rt::awaitable<std::optional<BucketClient>> rediscover_bucket_client(S3ClientManager& s3, const Profile& profile,
                                                                    const std::string& bucket) {
    auto region = co_await discover_bucket_region(s3, profile, bucket);
    if (!region) co_return std::nullopt;
    co_return BucketClient{s3.client_for_region(profile, *region), region};
}

void log_region_retry(const RegionRetryTexts& texts, const std::string& failure_text) {
    log::target(texts.log_target)->warn(fmt::runtime(texts.warning), failure_text);
}

void throw_retry_failure(const RegionRetryTexts& texts, const s3::S3Failure& failure) {
    throw AppError::s3(fmt::format(fmt::runtime(texts.retry), failure.kind_text()));
}


}  // namespace av
