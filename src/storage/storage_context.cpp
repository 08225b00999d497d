/*
 * Prepares what a storage command needs before it sends requests: the checked active profile, a
 * client for the right region of its bucket, and the time limits. open_bucket_command joins these
 * steps, loading and checking the profile first and then building the BucketHandle from it. When a
 * request fails, the handle can look up the bucket's region, remember it in the client manager and
 * switch its own client.
 */
#include "storage/storage_context.hpp"

#include "app/app.hpp"
#include "base/logging.hpp"
#include "credentials/manager.hpp"

#include <fmt/format.h>

namespace av {

StorageTimeLimits storage_time_limits(const App& app) {
    auto limits = app.try_state<StorageTimeLimits>();
    return limits ? *limits : StorageTimeLimits{};
}

void check_expected_profile(const std::optional<std::string>& expected, const std::string& active_id) {
    // A missing expectation is refused like a wrong one, so a caller cannot skip the guard by
    // leaving it out.
    if (!expected || *expected != active_id)
        throw AppError::config("The active profile changed. Copy or select the items again.");
}

rt::awaitable<std::optional<Profile>> find_active_profile(const ProfileState& profiles) {
    // The worker uses `profiles` by reference, so the caller must keep it alive until the await
    // ends.
    co_return co_await rt::run_blocking([&profiles] { return profiles.lookup_active_profile(); });
}

rt::awaitable<Profile> guarded_active_profile(const ProfileState& profiles, const std::optional<std::string>& expected,
                                              AppError if_none) {
    auto profile = co_await find_active_profile(profiles);
    // Tested before the comparison, so that having no profile gives the caller's own error and not
    // the one about a change.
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

RegionRetry<s3::S3Failure> s3_region_retry(std::string_view log_target, std::string_view warning,
                                           std::string_view retry) {
    RegionRetry<s3::S3Failure> how{log_target, warning};
    // Captures the view, not the text: `retry` must outlive the returned object, as a string
    // literal does.
    how.retry_error = [retry](const s3::S3Failure& failure) {
        return AppError::s3(fmt::format(fmt::runtime(retry), failure.kind_text()));
    };
    return how;
}

BucketHandle::BucketHandle(S3ClientManager& s3, Profile profile, std::string bucket,
                           const std::optional<std::string>& region)
    : s3_(&s3), profile_(std::move(profile)), bucket_(std::move(bucket)) {
    // Uses the members, because the parameters were moved from in the initializer list.
    region_ = s3.cached_bucket_region(profile_, bucket_);
    if (!region_) region_ = region;
    client_ = region_ ? s3.client_for_region(profile_, *region_) : s3.client_for_profile(profile_);
}

rt::awaitable<bool> BucketHandle::follow_region(std::string_view log_target) {
    // The look-up goes through the profile's own client, as `client_` may be addressing the wrong
    // region.
    auto own = s3_->client_for_profile(profile_);
    auto found = co_await rt::attempt<AppError>(lookup_bucket_region(*own, bucket_));
    if (!found) {
        log::target(log_target)->error("Failed to detect bucket region: {}", found.failure().text());
        lookup_failure_ = found.failure();
        co_return false;
    }
    log::target(log_target)->info("Detected correct region for bucket '{}': {}", bucket_, *found);
    s3_->remember_bucket_region(profile_, bucket_, *found);
    client_ = s3_->client_for_region(profile_, *found);
    // Moved last, since the lines above still read the region. On failure neither client nor
    // region is touched.
    region_ = std::move(*found);
    co_return true;
}

void BucketHandle::log_retry(std::string_view log_target, std::string_view warning, const std::string& text) {
    log::target(log_target)->warn(fmt::runtime(warning), text);
}

rt::awaitable<BucketCommand> open_bucket_command(App& app, const BucketTarget& target) {
    auto profile = co_await object_command_profile(*app.state<ProfileState>(), target.expected_profile);
    // The handle keeps a plain pointer to this manager; returning the shared pointer beside it
    // keeps the manager alive.
    auto s3 = app.state<S3ClientManager>();
    // Passes a copy of the profile, which is moved into the result afterwards.
    BucketHandle bucket(*s3, profile, target.bucket, target.region);
    co_return BucketCommand{std::move(profile), std::move(s3), std::move(bucket)};
}

}  // namespace av
