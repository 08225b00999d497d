/*
 * Lists the versions of an object and restores an older one through the transfer queue. Both
 * commands take the active profile, make a client for the given region, run their S3 work under a
 * time limit and then check that the profile is unchanged before using the result. Listing returns
 * one page and the cursor for the next; restoring packs the prepared source and guard into a
 * TransferJob, so the id it returns means queued, not yet restored.
 */
#include "commands/storage/versions.hpp"

#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "base/error.hpp"
#include "base/ids.hpp"
#include "commands/storage/bucket_args.hpp"
#include "credentials/manager.hpp"
#include "platform/runtime/time_limit.hpp"
#include "storage/client.hpp"
#include "storage/storage_context.hpp"
#include "storage/versions.hpp"
#include "transfer/manager.hpp"
#include "transfer/records.hpp"

namespace av {
namespace {

rt::awaitable<Profile> versions_command_profile(const App& app, const std::string& expected) {
    co_return co_await guarded_active_profile(*app.state<ProfileState>(), expected,
                                              AppError::config("Select a profile."));
}

// The client for exactly the region the page names: these commands neither use the bucket-region
// cache nor discover regions.
S3ClientHandle versions_command_client(const App& app, const Profile& profile, const std::string& region) {
    return app.state<S3ClientManager>()->client_for_region(profile, region);
}

// The profile as it is now must be the one the command started with (same id, not edited since).
rt::awaitable<void> check_profile_unchanged(const App& app, const std::string& expected, const Profile& before,
                                            std::string changed_text) {
    // The S3 work before this call suspends the command, and the profile can be edited meanwhile;
    // what was read with the old settings is then dropped.
    auto now = co_await versions_command_profile(app, expected);
    if (profile_client_key(now) != profile_client_key(before)) throw AppError::config(changed_text);
}

// The history commands' arguments, whose region is always given.
struct HistoryArgs {
    // References into the ObjectArgs passed to history_args, not copies. The commands keep that
    // object as a local, so the references hold across each co_await; a temporary would leave them
    // dangling.
    const std::string& bucket;
    const std::string& key;
    const std::string& region;
    const std::string& expected;
};
HistoryArgs history_args(const ObjectArgs& common) {
    return {common.bucket, common.key, *common.region, common.expected_profile};
}

struct HistoryPage {
    std::string versioning;
    VersionsPage page;
};

rt::awaitable<HistoryPage> load_history_page(const s3::S3Client& client, std::string bucket, std::string key,
                                             std::optional<Cursor> cursor) {
    // The bucket is copied here because the next call still needs it and moves it away. The client
    // is only a reference, so the caller must keep its handle until this coroutine ends.
    auto versioning = co_await read_bucket_versioning(client, bucket);
    auto page = co_await list_versions_page(client, std::move(bucket), std::move(key), std::move(cursor),
                                            kVersionHistoryPageSize);
    co_return HistoryPage{std::move(versioning), std::move(page)};
}

rt::awaitable<Json> list_object_versions(App& app, CommandArgs args) {
    const auto common = ObjectArgs::decode(args, BucketArgs::kHistoryKeys);
    const auto& [bucket, key, region, expected] = history_args(common);
    auto cursor = args.optional_with("cursor", record_from_json<Cursor>);

    check_version_key(key);
    auto profile = co_await versions_command_profile(app, expected);
    auto client = versions_command_client(app, profile, region);
    auto loaded = co_await within_time_limit(storage_time_limits(app).history_page,
                                             load_history_page(*client, bucket, key, std::move(cursor)));
    if (!loaded) throw AppError::s3("Loading history timed out. Try again.");
    co_await check_profile_unchanged(app, expected, profile, "Profile settings changed. Load history again.");

    co_return Json{{"versioning", loaded->versioning},
                   {"versions", JsonCodec<std::vector<ObjectVersion>>::write(loaded->page.versions)},
                   {"next", JsonCodec<std::optional<Cursor>>::write(loaded->page.next)}};
}

rt::awaitable<Json> restore_object_version(App& app, CommandArgs args) {
    const auto common = ObjectArgs::decode(args, BucketArgs::kHistoryKeys);
    const auto& [bucket, key, region, expected] = history_args(common);
    const auto version_id = args.required<std::string>("versionId");
    const auto expected_current = args.required<std::string>("expectedCurrentVersion");
    const auto confirmed = args.required<bool>("confirmed");

    auto profile = co_await versions_command_profile(app, expected);
    auto client = versions_command_client(app, profile, region);
    check_version_key(key);
    // Compares only the ids the caller sent: choosing "v3" while "v3" is the expected current
    // version is refused, as there would be nothing to restore.
    if (!confirmed || version_id.empty() || expected_current.empty() || version_id == expected_current)
        throw AppError::config("Select an older data version and confirm the restore.");

    auto prepared =
        co_await within_time_limit(storage_time_limits(app).restore_preparation,
                                   prepare_version_restore(*client, bucket, key, expected_current, version_id));
    if (!prepared) throw AppError::s3("Restore preparation timed out; nothing was queued.");
    co_await check_profile_unchanged(app, expected, profile,
                                     "Profile settings changed. Refresh history and confirm again.");

    // Read once, written once.
    auto job = new_transfer_job(TransferType::Upload, profile.id, bucket, region, key, "", 2 * prepared->size);
    const auto identity = profile_client_key(profile);
    // Source and destination are the same bucket, region and key; the version id and etag tie the
    // source to the version that was prepared, and the guard travels with the job.
    job.kind = VersionRestore{RemoteSource{profile.id, identity, identity, bucket, region, key, prepared->etag,
                                           version_id, prepared->size, true},
                              prepared->guard};
    job.parent_group_id = new_uuid_v4();
    job.group_name = "Version restore";
    // Copied before the job is moved into the list, since the lookup and the return value below
    // still need it.
    const auto id = job.id;

    auto transfers = app.state<TransferManager>();
    transfers->attach_app_handle(app);
    std::vector<TransferJob> jobs;
    jobs.push_back(std::move(job));
    co_await transfers->enqueue_transfers(std::move(jobs));
    // A failure while queueing can show up as the job's status instead of an exception. It is
    // turned into an error here, so the caller does not get the id of a job that has already
    // failed; a job that is not found passes.
    if (auto queued = transfers->get_transfer(id); queued && queued->status.kind() == TransferStatus::Kind::Failed)
        throw AppError::io(queued->status.message());
    // Comes after the failure test, so a restore that could not be queued does not start the
    // queue.
    start_transfer_queue(transfers, app.state<S3ClientManager>(), app.state<ProfileState>());
    co_return Json(id);
}

}  // namespace

void register_version_commands(CommandRegistry& registry) {
    registry.add_async("list_object_versions", list_object_versions);
    registry.add_async("restore_object_version", restore_object_version);
}

}  // namespace av
