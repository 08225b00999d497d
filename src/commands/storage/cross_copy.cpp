/*
 * Turns a selection of files and folders in one profile into transfer jobs that write to the
 * active profile. The request is checked first, then folders are expanded, each object is
 * inspected with a HEAD request and its destination key is computed, all under one time limit.
 * Jobs stay in a local vector until that has succeeded and both profiles are confirmed unchanged;
 * then they are enqueued together and the queue is started. A failure during preparation therefore
 * leaves nothing queued.
 */
#include "commands/storage/cross_copy.hpp"

#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "base/error.hpp"
#include "base/ids.hpp"
#include "base/json_fields.hpp"
#include "credentials/manager.hpp"
#include "platform/runtime/time_limit.hpp"
#include "storage/client.hpp"
#include "storage/listing.hpp"
#include "storage/storage_context.hpp"
#include "storage/versions.hpp"
#include "transfer/manager.hpp"
#include "transfer/records.hpp"

#include <fmt/format.h>

#include <map>

namespace av {

// All five fields are required in the JSON; the default of false on is_folder does not make
// isFolder optional.
template <>
struct JsonRecord<CopyItem> {
    static constexpr std::string_view expected = "struct CopyItem";
    static constexpr auto fields = std::tuple{
        field::required("profileId", &CopyItem::profile_id), field::required("bucket", &CopyItem::bucket),
        field::required("region", &CopyItem::region),        field::required("key", &CopyItem::key),
        field::required("isFolder", &CopyItem::is_folder),
    };
};

namespace {

constexpr std::size_t kMaxDestinationKeyBytes = 1024;
// This limit counts selected items, while kMaxCopyJobs counts the objects left after folders are
// expanded: one selected folder can reach the second limit alone.
constexpr std::size_t kMaxCopyItems = 10'000;
constexpr std::size_t kMaxCopyJobs = 10'000;

// The prefix is either empty, for the bucket root, or ends in "/"; copy_between_profiles checks
// this before any key is built.
struct CopyDestination {
    Profile profile;
    std::string bucket;
    std::string region;
    std::string prefix;
};

// One job per source object, after every source was inspected; the whole request is refused when
// anything is wrong, before anything is queued.
rt::awaitable<std::vector<TransferJob>> list_copy_sources(const std::vector<CopyItem>& items,
                                                          const std::map<std::string, S3ClientHandle>& clients,
                                                          const Profile& source_profile,
                                                          const CopyDestination& destination,
                                                          std::chrono::steady_clock::duration folder_limit) {
    std::vector<TransferJob> jobs;
    // Maps each destination key to the bucket and key that claimed it, so that two sources cannot
    // overwrite each other. With prefix "in/", the files "a/x.txt" and "b/x.txt" both give
    // "in/x.txt" and the request is refused.
    std::map<std::string, std::pair<std::string, std::string>> sources_by_destination;
    const auto group_id = new_uuid_v4();
    const auto group_name = fmt::format("Copy: {} to {}", source_profile.name, destination.profile.name);
    const auto source_identity = profile_client_key(source_profile);
    const auto destination_identity = profile_client_key(destination.profile);

    for (const auto& item : items) {
        // Called for its checks alone, the result is dropped: a bucket root or an unnamed folder
        // is refused before a listing is started for it.
        map_copy_destination_key(item, item.key, destination.prefix);
        // at() finds an entry because the caller made a client for the region of every item.
        const auto& client = *clients.at(item.region);
        std::vector<std::string> keys;
        if (item.is_folder) {
            auto objects = co_await list_folder_with_timeout(client, item.bucket, item.key, folder_limit);
            for (auto& object : objects) {
                if (object.key.empty()) throw AppError::s3("Source listing has an unnamed object.");
                keys.push_back(std::move(object.key));
            }
        } else {
            keys.push_back(item.key);
        }

        for (const auto& key : keys) {
            auto destination_key = map_copy_destination_key(item, key, destination.prefix);
            // try_emplace leaves an existing entry as it is, so on a clash known still points at
            // the source that came first.
            auto [known, inserted] = sources_by_destination.try_emplace(destination_key, item.bucket, key);
            if (!inserted) {
                if (known->second == std::pair{item.bucket, key}) continue;  // selected twice
                throw AppError::config(
                    fmt::format("Multiple source objects map to {}. Select them separately.", destination_key));
            }
            // Tested before the HEAD request, so object 10,001 costs no further call. Repeated
            // selections were skipped above and do not count.
            if (jobs.size() >= kMaxCopyJobs)
                throw AppError::config("Copy exceeds 10,000 objects. Select a smaller folder.");

            s3::HeadObjectRequest head_request{item.bucket, key, std::nullopt};
            auto head = co_await rt::attempt<s3::S3Failure>(client.head_object(std::move(head_request)));
            if (!head) throw AppError::s3(fmt::format("Cannot inspect source {}: {}", key, head.failure().full_text()));
            auto [etag, size] = check_copy_source(*head);

            // Read once, written once.
            auto job = new_transfer_job(TransferType::Upload, destination.profile.id, destination.bucket,
                                        destination.region, destination_key, "", 2 * size);
            // The client keys of both profiles travel with the job, next to the ETag and size
            // found during inspection, so the job records which settings and which content it was
            // prepared for.
            job.kind = RemoteSource{source_profile.id,
                                    source_identity,
                                    destination_identity,
                                    item.bucket,
                                    item.region,
                                    key,
                                    etag,
                                    std::nullopt,
                                    size,
                                    true};
            job.parent_group_id = group_id;
            job.group_name = group_name;
            jobs.push_back(std::move(job));
        }
    }
    co_return jobs;
}

// Neither profile may have been switched or edited while the sources were inspected.
rt::awaitable<void> check_profiles_unchanged(const ProfileState& profiles, const Profile& destination,
                                             const Profile& source) {
    const char* const changed = "Profile settings changed during preparation. Copy again.";
    auto active = co_await find_active_profile(profiles);
    if (!active) throw AppError::config("Destination profile changed.");
    // Client keys are compared rather than ids, because a profile can be edited and keep its id.
    if (profile_client_key(*active) != profile_client_key(destination)) throw AppError::config(changed);
    auto now = co_await rt::run_blocking([&] { return profiles.lookup_profile(source.id); });
    if (profile_client_key(now) != profile_client_key(source)) throw AppError::config(changed);
}

rt::awaitable<Json> copy_between_profiles(App& app, CommandArgs args) {
    const auto items = args.required_with("items", JsonCodec<std::vector<CopyItem>>::read);
    CopyDestination destination;
    destination.bucket = args.required<std::string>("destinationBucket");
    destination.region = args.required<std::string>("destinationRegion");
    destination.prefix = args.required<std::string>("destinationPrefix");
    const auto expected = args.required<std::string>("expectedProfileId");

    // A prefix such as "photos" is refused, since appending the name "a.jpg" would give
    // "photosa.jpg"; "photos/" and the empty prefix pass. The emptiness test must also come before
    // items.front() below.
    if (items.empty() || items.size() > kMaxCopyItems || destination.bucket.empty() || destination.region.empty() ||
        (!destination.prefix.empty() && !destination.prefix.ends_with('/')))
        throw AppError::config("Choose 1 to 10,000 source items and a destination folder.");
    const auto& source_id = items.front().profile_id;
    if (source_id == expected || std::any_of(items.begin(), items.end(), [&](const CopyItem& item) {
            return item.profile_id != source_id || item.bucket.empty() || item.region.empty();
        }))
        throw AppError::config("Cross-profile copy needs one source profile and a different destination profile.");

    auto profiles = app.state<ProfileState>();
    // The destination is the active profile and must be the one the caller expected; the source is
    // looked up by id and need not be active.
    destination.profile =
        co_await guarded_active_profile(*profiles, expected, AppError::config("Select a destination profile."));
    auto source_profile = co_await rt::run_blocking([&] { return profiles->lookup_profile(source_id); });

    auto s3 = app.state<S3ClientManager>();
    std::map<std::string, S3ClientHandle> clients;
    // Items of the same region share one client, and list_copy_sources finds it again by that
    // region.
    for (const auto& item : items)
        if (!clients.contains(item.region))
            clients.emplace(item.region, s3->client_for_region(source_profile, item.region));

    const auto limits = storage_time_limits(app);
    // The outer limit covers the whole preparation, the inner one each folder listing. An empty
    // result means that time ran out, and the jobs built so far are dropped.
    auto jobs = co_await within_time_limit(
        limits.copy_preparation, list_copy_sources(items, clients, source_profile, destination, limits.folder_listing));
    if (!jobs) throw AppError::s3("Copy preparation timed out; nothing was queued. Select fewer objects.");
    co_await check_profiles_unchanged(*profiles, destination.profile, source_profile);

    std::vector<std::string> ids;
    // The ids are copied out first because the job vector is moved into the transfer manager.
    for (const auto& job : *jobs) ids.push_back(job.id);
    auto transfers = app.state<TransferManager>();
    transfers->attach_app_handle(app);
    co_await transfers->enqueue_transfers(std::move(*jobs));
    // Enqueueing returns no outcome here, so failures are read from the job states. The first
    // failed job ends the command with its message, before the queue is started.
    for (const auto& id : ids)
        if (auto queued = transfers->get_transfer(id); queued && queued->status.kind() == TransferStatus::Kind::Failed)
            throw AppError::io(queued->status.message());
    start_transfer_queue(transfers, s3, profiles);
    // The result counts queued objects, not selected items: a folder of 40 objects gives 40.
    co_return Json(ids.size());
}

}  // namespace

// With prefix "backup/", the folder item "photos/2024/" and the listed key "photos/2024/jan/a.jpg"
// give the name "2024" and the tail "/jan/a.jpg", hence "backup/2024/jan/a.jpg". The folder's own
// marker key gives the tail "/" and so "backup/2024/". A file item "docs/a.txt" loses its parent
// folders and becomes "backup/a.txt".
std::string map_copy_destination_key(const CopyItem& item, const std::string& source_key, const std::string& prefix) {
    if (item.key.empty() || (item.is_folder && !item.key.ends_with('/')))
        throw AppError::config("Select files or named folders, not a bucket root.");
    std::string_view path = item.key;
    if (item.is_folder) path.remove_suffix(1);
    auto slash = path.rfind('/');
    auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // Reached by a folder such as "a//", whose last segment is empty, and by a file item whose key
    // ends in "/".
    if (name.empty()) throw AppError::config("Invalid source name");

    std::string tail;
    if (item.is_folder) {
        if (!source_key.starts_with(item.key)) throw AppError::s3("Source listing returned an unrelated key.");
        tail = "/" + source_key.substr(item.key.size());
    } else if (source_key != item.key) {
        throw AppError::config("Source key mismatch");
    }
    std::string destination = prefix;
    destination.append(name).append(tail);
    // The size is counted in bytes, so accented letters use up more than one; exactly 1,024 is
    // still accepted.
    if (destination.size() > kMaxDestinationKeyBytes) throw AppError::config("Destination key exceeds 1,024 bytes.");
    return destination;
}

void register_cross_copy_commands(CommandRegistry& registry) {
    registry.add_async("copy_between_profiles", copy_between_profiles);
}

}  // namespace av
