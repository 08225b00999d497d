// What the storage commands share: the active-profile guard, the bucket handle with its region
// rule and its one region discovery after a failed request, and the time limits. Their arguments
// are decoded in commands/storage.
#pragma once
#include "base/error.hpp"
#include "base/text.hpp"
#include "credentials/profile.hpp"
#include "platform/runtime/attempt.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/s3/s3.hpp"
#include "storage/client.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace av {

// The log target of the object operations (copy, move, delete, permissions).
inline constexpr std::string_view kOperationsLogTarget = "ambrel_data_lib::commands::operations";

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
rt::awaitable<Profile> object_command_profile(const ProfileState& profiles, const std::optional<std::string>& expected);

// The URL commands' form: ConfigError "Choose a connection." when none is active.
rt::awaitable<Profile> url_command_profile(const ProfileState& profiles, const std::optional<std::string>& expected);

// ---- The bucket of a command ----------------------------------------------------------------------

// The bucket a command works on, with the region the page knows, and the profile the page expects
// to be active.
struct BucketTarget {
    std::string bucket;
    std::optional<std::string> region;
    std::string expected_profile;
};

// ---- Bucket handle ------------------------------------------------------------------------------

// How a command reports a request that is repeated once in the bucket's discovered region.
template <typename E>
struct RegionRetry {
    std::string_view log_target;
    std::string_view warning;  // "{}" receives the first failure's text
    // The error of a failed repeat; unset: the failure as it is.
    std::function<AppError(const E&)> retry_error = nullptr;
    // The error when no region is found; unset: the first failure as it is.
    std::function<AppError(const E&)> first_error = nullptr;
    // Failures that are not about the region, thrown at once; unset: none.
    std::function<bool(const E&)> final_failure = nullptr;
    // When set, a failed region look-up is thrown as it is, in place of `first_error`.
    bool lookup_failure_final = false;
};

// The usual form: S3Error with the short text, `retry` ("{}" receives it) after a failed repeat.
RegionRetry<s3::S3Failure> s3_region_retry(std::string_view log_target, std::string_view warning,
                                           std::string_view retry);

// A failure as the command reports it, and its text for the log.
inline AppError as_app_error(const AppError& error) { return error; }
inline AppError as_app_error(const s3::S3Failure& failure) { return AppError::s3(failure.kind_text()); }
inline std::string failure_text(const AppError& error) { return error.text(); }
inline std::string failure_text(const s3::S3Failure& failure) { return failure.kind_text(); }

// The client of one bucket of a profile. The region remembered for (profile, bucket) wins, then
// the region the page sent; without either, the profile's own client. After a failed request it
// can follow the bucket to the region the service names for it. Keeps a pointer to `s3`, which
// must outlive it.
class BucketHandle {
public:
    BucketHandle(S3ClientManager& s3, Profile profile, std::string bucket, const std::optional<std::string>& region);

    const std::string& name() const noexcept { return bucket_; }
    const s3::S3Client& client() const noexcept { return *client_; }
    const S3ClientHandle& shared_client() const noexcept { return client_; }
    // The region addressed, when one was known.
    const std::optional<std::string>& region() const noexcept { return region_; }

    // Looks the bucket's region up through the profile's own client, remembers it and addresses it
    // from now on. False, with the reason logged under `log_target`, when the look-up fails.
    rt::awaitable<bool> follow_region(std::string_view log_target);

    // Sends `send` through the bucket's client; after a failure of type E the bucket's region is
    // followed and `send` repeated once there (see RegionRetry for the errors).
    template <typename T, typename E = s3::S3Failure>
    rt::awaitable<T> request(std::function<rt::awaitable<T>(const s3::S3Client&)> send, const RegionRetry<E>& how) {
        auto first = co_await rt::attempt<E>(send(*client_));
        if (first) co_return finish(std::move(first));
        const E& failure = first.failure();
        if (how.final_failure && how.final_failure(failure)) throw failure;
        log_retry(how.log_target, how.warning, failure_text(failure));
        if (!co_await follow_region(how.log_target)) {
            if (how.lookup_failure_final) throw *lookup_failure_;
            throw how.first_error ? how.first_error(failure) : as_app_error(failure);
        }
        auto second = co_await rt::attempt<E>(send(*client_));
        if (second) co_return finish(std::move(second));
        throw how.retry_error ? how.retry_error(second.failure()) : as_app_error(second.failure());
    }

private:
    template <typename A>
    static auto finish(A&& attempt) {
        if constexpr (std::is_same_v<std::decay_t<decltype(*attempt)>, std::monostate>)
            return;
        else
            return std::move(*attempt);
    }
    static void log_retry(std::string_view log_target, std::string_view warning, const std::string& text);

    S3ClientManager* s3_;
    Profile profile_;
    std::string bucket_;
    S3ClientHandle client_;
    std::optional<std::string> region_;
    std::optional<AppError> lookup_failure_;  // of the last failed follow_region
};

// ---- Commands on one bucket ---------------------------------------------------------------------

// The active profile, checked against the command's guard (ProfileNotFound "No active profile"
// when none is active), and the handle of its bucket.
struct BucketCommand {
    Profile profile;
    std::shared_ptr<S3ClientManager> s3;
    BucketHandle bucket;

    // The bucket's sorted listings are stale after a change.
    void forget_listings() const { s3->forget_bucket_caches(profile.id, bucket.name()); }
};
rt::awaitable<BucketCommand> open_bucket_command(App& app, const BucketTarget& target);

}  // namespace av
