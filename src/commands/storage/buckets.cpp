/*
 * Lists the buckets of the active profile through the shared S3ClientManager, or works out the
 * region a bucket is addressed in. That region comes from the profile's own settings, and the
 * handlers that determine one also record it with the manager before they return it. Refreshing
 * needs no profile: it empties the manager's caches and returns an empty value. Registration binds
 * the handlers to their command names.
 */
#include "commands/storage/buckets.hpp"

#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "credentials/manager.hpp"
#include "storage/client.hpp"
#include "storage/storage_context.hpp"

namespace av {
namespace {

// These commands take no expected profile: they work on whichever profile is active.
rt::awaitable<Profile> bucket_listing_profile(const ProfileState& profiles) {
    auto profile = co_await find_active_profile(profiles);
    if (!profile) throw TextError("No active profile selected");
    co_return std::move(*profile);
}

// Buckets of an endpoint profile live in the profile's own region; no server is asked.
std::string profile_region(const Profile& profile) { return profile.region.value_or("us-east-1"); }

// The client handle stays in this coroutine's frame while the listing is awaited, so the reference
// passed to list_all_buckets stays valid.
rt::awaitable<std::vector<BucketEntry>> list_profile_buckets(App& app, const Profile& profile) {
    auto client = app.state<S3ClientManager>()->client_for_profile(profile);
    co_return co_await list_all_buckets(*client);
}

Json to_json(const std::vector<BucketEntry>& buckets) {
    Json out = Json::array();
    for (const auto& bucket : buckets) out.push_back(to_json(bucket));
    return out;
}

rt::awaitable<Json> list_buckets(App& app, CommandArgs) {
    auto profile = co_await bucket_listing_profile(*app.state<ProfileState>());
    co_return to_json(co_await list_profile_buckets(app, profile));
}

rt::awaitable<Json> list_buckets_with_regions(App& app, CommandArgs) {
    auto profile = co_await bucket_listing_profile(*app.state<ProfileState>());
    auto buckets = co_await list_profile_buckets(app, profile);
    const auto region = profile_region(profile);
    auto s3 = app.state<S3ClientManager>();
    // Every bucket gets the same region, that of the profile; a profile without one gives
    // us-east-1 throughout.
    for (auto& bucket : buckets) {
        s3->remember_bucket_region(profile, bucket.name, region);
        bucket.region = region;
    }
    co_return to_json(buckets);
}

rt::awaitable<Json> get_bucket_region(App& app, CommandArgs args) {
    auto bucket = args.required<std::string>("bucketName");
    auto profile = co_await bucket_listing_profile(*app.state<ProfileState>());
    // A profile that can have no client has no bucket regions either.
    check_profile_endpoint(profile);
    // The bucket name is not looked up: a profile set to eu-west-1 answers eu-west-1 for whatever
    // name is asked.
    const auto region = profile_region(profile);
    app.state<S3ClientManager>()->remember_bucket_region(profile, bucket, region);
    co_return Json(region);
}

rt::awaitable<Json> refresh_s3_client(App& app, CommandArgs) {
    app.state<S3ClientManager>()->clear_s3_caches();
    co_return Json();
}

}  // namespace

void register_bucket_commands(CommandRegistry& registry) {
    registry.add_async("list_buckets", list_buckets);
    registry.add_async("list_buckets_with_regions", list_buckets_with_regions);
    registry.add_async("get_bucket_region", get_bucket_region);
    registry.add_async("refresh_s3_client", refresh_s3_client);
}

}  // namespace av
