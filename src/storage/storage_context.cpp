#include "commands/storage_context.hpp"

#include "app.hpp"
#include "credentials/manager.hpp"
#include "logging.hpp"

#include <fmt/format.h>
#include <glib.h>

namespace av {
namespace {

bool is_white_space(gunichar c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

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

std::string_view trim_white_space(std::string_view text) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    while (begin < end) {
        gunichar c = g_utf8_get_char_validated(begin, end - begin);
        if (c >= 0x110000 || !is_white_space(c)) break;
        begin = g_utf8_next_char(begin);
    }
    while (end > begin) {
        const char* prev = g_utf8_find_prev_char(begin, end);
        if (!prev) break;
        gunichar c = g_utf8_get_char_validated(prev, end - prev);
        if (c >= 0x110000 || !is_white_space(c)) break;
        end = prev;
    }
    return {begin, static_cast<std::size_t>(end - begin)};
}

}  // namespace av
