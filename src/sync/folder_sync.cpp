/*
 * Turns a local folder and a bucket prefix into a preview of what an upload would change, then
 * queues exactly that upload later. The preview scans the folder, lists the prefix, and lets
 * compare_sync_entries sort the files into actions, asking the bucket by HEAD where the listing
 * cannot decide. The files to upload are stored in SyncPlans as a plan under the preview's id,
 * with the ETag seen for each compared object. start_folder_sync takes that plan out, so a preview
 * must come first and serves one start. The active profile is checked at both ends of the preview
 * and again at the start, because a plan belongs to the profile it was made with.
 */
#include "sync/folder_sync.hpp"

#include "app/app.hpp"
#include "base/error.hpp"
#include "base/ids.hpp"
#include "base/text.hpp"
#include "credentials/manager.hpp"
#include "platform/runtime/time_limit.hpp"
#include "storage/client.hpp"
#include "storage/listing.hpp"
#include "storage/storage_context.hpp"
#include "transfer/job_run.hpp"
#include "transfer/manager.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <exception>
#include <limits>
#include <memory>

namespace av {
namespace {
namespace asio = boost::asio;

constexpr auto kPlanLifetime = std::chrono::seconds(900);
constexpr std::size_t kMaxPlans = 4;
constexpr std::size_t kHeadsAtOnce = 8;

// The bound is inclusive: a plan aged exactly 900 seconds is already expired. The steady clock
// keeps a change of the system time from stretching or cutting a plan's life.
bool expired(const SyncPlan& plan, std::chrono::steady_clock::time_point now) {
    return now - plan.created >= kPlanLifetime;
}

// HTTP sends an ETag inside double quotes, while a local MD5 has none, so both ends are stripped
// before comparing. Repeated quotes go too, and a text made of quotes alone becomes empty.
std::string without_quotes(std::string_view etag) {
    while (!etag.empty() && etag.front() == '"') etag.remove_prefix(1);
    while (!etag.empty() && etag.back() == '"') etag.remove_suffix(1);
    return std::string(etag);
}

// A missing encryption header counts as plain. With other values, such as aws:kms, S3 does not
// give the MD5 of the content as ETag, so a differing ETag says nothing about the file.
bool plain_encryption(const s3::ObjectHead& head) {
    const auto& sse = head.stored.server_side_encryption;
    return !sse || *sse == "AES256";
}

rt::awaitable<Profile> check_sync_profile(const ProfileState& profiles, const std::string& expected) {
    co_return co_await guarded_active_profile(profiles, expected, AppError::config("Select a profile"));
}

// One HEAD of a compared key; the failure as the preview reports it.
rt::awaitable<s3::ObjectHead> head_for_compare(const s3::S3Client& client, const std::string& bucket,
                                               const std::string& key) {
    // An S3Failure is reworded to name the key. Any other exception passes through unchanged.
    std::optional<std::string> failure;
    s3::HeadObjectRequest request{bucket, key, std::nullopt};
    try {
        co_return co_await client.head_object(std::move(request));
    } catch (const s3::S3Failure& e) {
        failure = e.kind_text();
    }
    throw AppError::s3("Cannot compare " + key + ": " + *failure);
}

// What the listing and the filter settle before a request is sent. Head means the action is still
// open and waits for the object's HEAD.
enum class Verdict { Filtered, New, Skipped, Head };
// The largest index stands for "no failure", so the comparisons with first_failure and the
// std::min in head_worker work without a special case.
constexpr std::size_t kNoFailure = std::numeric_limits<std::size_t>::max();

// The HEADs of one comparison, handed out in scan order to a few workers that share one strand.
// A failure at position i stops handing out positions after i, but the positions before it still
// finish, so the failure reported is the first one in scan order whatever the answers' timing.
struct HeadRound {
    HeadRound(const s3::S3Client* client, const std::string* bucket) : client(client), bucket(bucket) {}

    // client, bucket and the strings behind keys are borrowed. They must outlive the workers,
    // which holds because compare_sync_entries does not go on until send_heads has ended.
    const s3::S3Client* client;
    const std::string* bucket;
    std::vector<const std::string*> keys;
    // heads and failures run parallel to keys: position i of each belongs to keys[i]. A position
    // that was handed out ends with one of the two filled.
    std::vector<std::optional<s3::ObjectHead>> heads;
    std::vector<std::exception_ptr> failures;
    // The next position to hand out. Everything below it has already been given to a worker.
    std::size_t next = 0;
    std::size_t first_failure = kNoFailure;
};

// One of several identical loops that draw positions from the shared round until none are left.
// The shared strand lets them change the round without a lock, since they can interleave only
// where one of them waits.
rt::awaitable<void> head_worker(std::shared_ptr<HeadRound> round) {
    for (;;) {
        auto cancel = co_await asio::this_coro::cancellation_state;
        // A cancelled worker leaves before it takes another position; send_heads notices the gap.
        if (cancel.cancelled() != asio::cancellation_type::none) co_return;
        // Positions go out in rising order, so when position 5 fails, 0 to 4 are already with a
        // worker. If 3 is still in flight and fails as well, first_failure drops from 5 to 3, and
        // nothing new is handed out.
        if (round->next >= round->keys.size() || round->next >= round->first_failure) co_return;
        // The position is claimed before the first wait below. Claiming it after the wait would
        // let two workers send the same HEAD.
        const std::size_t i = round->next++;
        try {
            auto head = co_await head_for_compare(*round->client, *round->bucket, *round->keys[i]);
            // action_from_head dereferences the ETag and stores it as the expected state of the
            // object, so an answer without one is recorded as a failure of this position.
            if (!head.etag || head.etag->empty())
                throw AppError::s3("Destination has no ETag; safe replacement is unavailable");
            round->heads[i] = std::move(head);
        } catch (...) {
            // The exception is kept instead of leaving the worker, so the other workers can finish
            // earlier positions and the first failure in scan order can be chosen.
            round->failures[i] = std::current_exception();
            round->first_failure = std::min(round->first_failure, i);
        }
    }
}

// Sends the round's HEADs, at most kHeadsAtOnce at a time, and returns when every worker has
// ended: a cancelled comparison stops the requests in flight and leaves nothing running.
rt::awaitable<void> send_heads(std::shared_ptr<HeadRound> round) {
    if (round->keys.empty()) co_return;
    // Both vectors get their full size before a worker starts, so workers write to their own slots
    // and no reallocation happens meanwhile.
    round->heads.resize(round->keys.size());
    round->failures.resize(round->keys.size());
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    // The co_spawn inside decltype is not evaluated; it just names the element type. The deferred
    // operations pushed below start running when the parallel group is launched.
    std::vector<decltype(asio::co_spawn(strand, head_worker(round), asio::deferred))> workers;
    // Small rounds get fewer workers: 3 keys start 3, while 500 keys start 8.
    for (std::size_t i = 0; i < std::min(kHeadsAtOnce, round->keys.size()); ++i)
        workers.push_back(asio::co_spawn(strand, head_worker(round), asio::deferred));
    auto [order, errors] = co_await asio::experimental::make_parallel_group(std::move(workers))
                               .async_wait(asio::experimental::wait_for_all(), asio::deferred);
    (void)order;
    // Failed HEADs were caught inside the workers, so an exception found here ended a worker in
    // some other way.
    for (auto& error : errors)
        if (error) std::rethrow_exception(error);
    // Workers that saw the cancellation leave positions unanswered without a failure of their own.
    const bool unanswered = std::find(round->heads.begin(), round->heads.end(), std::nullopt) != round->heads.end();
    // Gaps are normal after a recorded failure, because later positions are no longer handed out.
    // Without a failure, a gap means the round was cancelled, and going on would dereference an
    // empty head.
    if (round->first_failure == kNoFailure && unanswered)
        throw boost::system::system_error(asio::error::operation_aborted);
}

// The action of a listed file from its HEAD; keeps the ETag as the proof of what was seen.
std::string action_from_head(SyncFileEntry& entry, const s3::ObjectHead& head) {
    // Set whatever the verdict, so an upload that replaces an object carries the ETag seen at
    // preview time.
    entry.source.expected_etag = head.etag;
    const bool same_length =
        head.content_length && static_cast<std::uint64_t>(*head.content_length) == entry.source.size;
    // The order matters: a proven match comes first. With equal lengths, an ETag that is not 32
    // characters long, as with multipart uploads, or an encryption other than AES256 cannot be
    // compared with an MD5, so the result is "Unverified". A different length proves a change
    // whatever the ETag looks like.
    if (etag_matches_file(entry, head)) return "Unchanged";
    if (same_length && (without_quotes(*head.etag).size() != 32 || !plain_encryption(head))) return "Unverified";
    return "Changed";
}

// Returns a reference so the caller can increment the counter in place. An action not named here
// falls through to skipped_files, so a new action needs its own line.
std::uint64_t& count_of(FolderSyncPreview& preview, const std::string& action) {
    if (action == "New") return preview.new_files;
    if (action == "Changed") return preview.changed_files;
    if (action == "Unverified") return preview.unverified_files;
    if (action == "Unchanged") return preview.unchanged_files;
    if (action == "Filtered") return preview.filtered_files;
    return preview.skipped_files;
}

}  // namespace

Json FolderSyncPreview::to_json() const {
    Json list = Json::array();
    for (const auto& e : entries) list.push_back(Json{{"key", e.key}, {"size", e.size}, {"action", e.action}});
    Json out = Json::object();
    out["id"] = id;
    out["entries"] = std::move(list);
    out["new_files"] = new_files;
    out["changed_files"] = changed_files;
    out["unverified_files"] = unverified_files;
    out["unchanged_files"] = unchanged_files;
    out["remote_only_files"] = remote_only_files;
    out["upload_bytes"] = upload_bytes;
    out["filtered_files"] = filtered_files;
    out["skipped_files"] = skipped_files;
    return out;
}

SyncPlans::SyncPlans(Clock now) : now_(std::move(now)) {}

// Pruning comes before the size check so that an expired plan does not cost a live one its place.
// With 4 live plans, the one with the smallest created time goes and the new one makes 4 again.
void SyncPlans::store(SyncPlan plan) {
    std::lock_guard lock(mutex_);
    const auto now = now_();
    std::erase_if(plans_, [&](const auto& item) { return expired(item.second, now); });
    if (plans_.size() >= kMaxPlans) {
        auto oldest = std::min_element(plans_.begin(), plans_.end(), [](const auto& a, const auto& b) {
            return a.second.created < b.second.created;
        });
        plans_.erase(oldest);
    }
    // The age counts from here, not from the start of the scan, and overwrites whatever the caller
    // put in created.
    plan.created = now;
    std::string id = plan.preview.id;
    plans_.insert_or_assign(std::move(id), std::move(plan));
}

// Lookup, checks and removal happen under one lock, so two starts with the same id cannot both get
// the plan.
SyncPlan SyncPlans::take(const std::string& id, const std::string& expected_profile_id, bool replace_existing) {
    std::lock_guard lock(mutex_);
    auto it = plans_.find(id);
    if (it == plans_.end()) throw AppError::config("Preview expired or was already used. Preview again.");
    const auto& plan = it->second;
    // This refusal leaves the plan in the map; an expired one is removed by a later store.
    if (plan.profile_id != expected_profile_id || expired(plan, now_()))
        throw AppError::config("Profile changed or preview expired. Preview again.");
    // New files overwrite nothing that was seen, so a plan of just those needs no confirmation.
    // One changed or unverified file is enough to ask, and the plan stays so the same id works
    // once the user agrees.
    if (!replace_existing && plan.preview.changed_files + plan.preview.unverified_files > 0)
        throw AppError::config("Confirm replacement of existing objects before syncing.");
    // Moved out before the erase, which destroys the map's element and leaves the reference above
    // dangling.
    SyncPlan taken = std::move(it->second);
    plans_.erase(it);
    return taken;
}

// For 10,000 HEADs this gives 120 + 250 = 370 seconds; for none, 120 seconds.
std::chrono::milliseconds comparison_time_limit(std::size_t heads) {
    return std::chrono::seconds(120) + std::chrono::milliseconds(25) * static_cast<std::int64_t>(heads);
}

bool etag_matches_file(const SyncFileEntry& entry, const s3::ObjectHead& head) {
    // A missing length counts as a mismatch. It is tested before the cast, which would need a
    // value.
    if (!head.content_length || static_cast<std::uint64_t>(*head.content_length) != entry.source.size) return false;
    if (!plain_encryption(head) || head.sse_customer_algorithm || !head.etag) return false;
    auto etag = without_quotes(*head.etag);
    return ascii_lower(etag) == ascii_lower(entry.md5);
}

rt::awaitable<void> compare_sync_entries(std::vector<SyncFileEntry> entries,
                                         std::map<std::string, s3::ListedObject>& remote, const std::string& prefix,
                                         const SyncFilter& filter, bool skip_existing, const s3::S3Client& client,
                                         const std::string& bucket, FolderSyncPreview& preview,
                                         std::vector<SyncFileEntry>& uploads) {
    // First what needs no request, in scan order; a file outside the prefix ends the walk there,
    // so no HEAD is sent for a file the comparison would never have reached.
    std::vector<Verdict> verdicts;
    verdicts.reserve(entries.size());
    bool outside_prefix = false;
    auto round = std::make_shared<HeadRound>(&client, &bucket);
    for (const auto& entry : entries) {
        // Erased before the prefix and filter checks, so filtered and skipped files are not
        // counted later as remote only. The erase count also tells whether the listing had the
        // key.
        const bool listed = remote.erase(entry.key) > 0;
        if (!entry.key.starts_with(prefix)) {
            outside_prefix = true;
            break;
        }
        // Patterns see the path below the prefix: with prefix "photos/", the key "photos/a/b.jpg"
        // is matched as "a/b.jpg".
        if (!sync_filter_allows(filter, std::string_view(entry.key).substr(prefix.size()))) {
            verdicts.push_back(Verdict::Filtered);
        } else if (!listed) {
            verdicts.push_back(Verdict::New);
        } else if (skip_existing) {
            verdicts.push_back(Verdict::Skipped);
        } else {
            // Only a HEAD tells the object's encryption: a listed ETag equal to the file's MD5
            // does not prove the object is stored as the file was.
            verdicts.push_back(Verdict::Head);
            // Points into entries, which must not grow, shrink or have elements moved out until
            // the round is over.
            round->keys.push_back(&entry.key);
        }
    }

    if (!co_await within_time_limit(comparison_time_limit(round->keys.size()), send_heads(round)))
        throw AppError::s3("Comparison timed out. Choose a smaller folder.");
    // Checked before outside_prefix because these files came earlier in the scan than the one that
    // ended the walk.
    if (round->first_failure < round->keys.size()) std::rethrow_exception(round->failures[round->first_failure]);
    if (outside_prefix) throw AppError::config("File outside sync prefix");

    // Counts Head verdicts, since heads has no slots for the others. For Filtered, Head, New,
    // Head, the files at 1 and 3 read heads 0 and 1.
    std::size_t next_head = 0;
    for (std::size_t i = 0; i < verdicts.size(); ++i) {
        auto& entry = entries[i];
        std::string action;
        switch (verdicts[i]) {
        case Verdict::Filtered: action = "Filtered"; break;
        case Verdict::New: action = "New"; break;
        case Verdict::Skipped: action = "Skipped"; break;
        case Verdict::Head: action = action_from_head(entry, *round->heads[next_head++]); break;
        }
        ++count_of(preview, action);
        // The preview copies the key here, before the entry may be moved into uploads below.
        preview.entries.push_back({entry.key, entry.source.size, action});
        if (action == "New" || action == "Changed" || action == "Unverified") {
            preview.upload_bytes += entry.source.size;
            uploads.push_back(std::move(entry));
        }
    }
}

rt::awaitable<FolderSyncPreview> preview_folder_sync(ProfileState& profiles, S3ClientManager& s3, SyncPlans& plans,
                                                     FolderSyncRequest request) {
    compile_sync_filters(request.options);  // bad patterns are refused before any work
    const Profile first = co_await check_sync_profile(profiles, request.expected_profile_id);
    // Keys are the prefix followed directly by the relative path, so "photos" and "a.jpg" would
    // give "photosa.jpg". An empty prefix is accepted and means the root of the bucket.
    if (!request.prefix.empty() && request.prefix.back() != '/')
        throw AppError::config("Sync destination must be a folder prefix");

    // The scan blocks while it reads and hashes files, so it runs through run_blocking, with its
    // own copies of the path and prefix.
    auto scan = [root = request.local_path, prefix = request.prefix] { return scan_sync_folder(root, prefix); };
    auto entries = co_await rt::run_blocking(scan);

    auto client = request.region ? s3.client_for_region(first, *request.region) : s3.client_for_profile(first);
    const auto filter = compile_sync_filters(request.options);
    std::map<std::string, s3::ListedObject> remote;
    auto listed = co_await list_folder_with_timeout(*client, request.bucket, request.prefix);
    for (auto& object : listed) remote.emplace(object.key, std::move(object));

    FolderSyncPreview preview;
    preview.id = new_uuid_v4();
    std::vector<SyncFileEntry> uploads;
    co_await compare_sync_entries(std::move(entries), remote, request.prefix, filter, request.options.skip_existing,
                                  *client, request.bucket, preview, uploads);
    // Must follow the comparison, which has removed the local files' keys from remote. Keys ending
    // in "/" are folder markers, not files, and are left out.
    preview.remote_only_files = static_cast<std::uint64_t>(
        std::count_if(remote.begin(), remote.end(), [](const auto& item) { return !item.first.ends_with('/'); }));

    // The scan and the HEADs can take minutes, so the profile is read again. If its client key
    // differs from the first, the comparison may describe another account or endpoint, and no plan
    // is stored.
    const Profile second = co_await check_sync_profile(profiles, request.expected_profile_id);
    const auto identity = profile_client_key(second);
    if (identity != profile_client_key(first))
        throw AppError::config("Profile settings changed during preview. Preview again.");
    for (auto& upload : uploads) upload.source.profile_identity = identity;

    // The preview is copied because it is also returned. The empty last field is created, which
    // store fills in.
    SyncPlan plan{request.expected_profile_id, request.bucket, std::move(uploads), preview, request.region, {}};
    plans.store(std::move(plan));
    co_return preview;
}

rt::awaitable<std::size_t> start_folder_sync(App& app, const std::string& plan_id, bool replace_existing,
                                             const std::string& expected_profile_id) {
    auto profiles = app.state<ProfileState>();
    auto transfers = app.state<TransferManager>();
    auto s3 = app.state<S3ClientManager>();
    // Comes before take, so a profile that fails this check does not use up the plan.
    co_await check_sync_profile(*profiles, expected_profile_id);
    // From here the plan is gone from SyncPlans. If a later step throws, a new preview is needed.
    SyncPlan plan = app.state<SyncPlans>()->take(plan_id, expected_profile_id, replace_existing);

    std::vector<SyncPlanEntry> entries;
    entries.reserve(plan.uploads.size());
    for (auto& upload : plan.uploads) entries.push_back({std::move(upload.key), std::move(upload.source)});
    auto jobs = build_folder_sync_jobs(entries, plan.profile_id, plan.bucket, plan.region, plan.preview.id);
    std::vector<std::string> ids;
    // The ids and the count are read before the jobs are moved into the queue.
    for (const auto& job : jobs) ids.push_back(job.id);
    const std::size_t count = jobs.size();

    transfers->attach_app_handle(app);
    co_await transfers->enqueue_transfers(std::move(jobs));
    // A job that could not be queued shows up as Failed in its own status, so each id is looked up
    // again. The first failure found is thrown before the queue is started.
    for (const auto& id : ids) {
        auto job = transfers->get_transfer(id);
        if (job && job->status.kind() == TransferStatus::Kind::Failed)
            throw AppError::io("Sync could not be queued: " + job->status.message());
    }
    start_transfer_queue(transfers, s3, profiles);
    co_return count;
}

}  // namespace av
