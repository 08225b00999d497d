// Folder sync: a preview says, for every local file, what a sync would do to the bucket prefix,
// and is kept (at most 4, each for 900 seconds, used once) so that the start queues exactly the
// previewed files with the proof of what each destination object looked like.
#pragma once
#include "base/json.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/s3/s3.hpp"
#include "sync/folder_scan.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace av {

class App;
class ProfileState;
class S3ClientManager;
class TransferManager;

struct SyncPreviewEntry {
    std::string key;
    std::uint64_t size = 0;
    std::string action;  // "New", "Changed", "Unverified", "Unchanged", "Filtered", "Skipped"
};

struct FolderSyncPreview {
    std::string id;
    std::vector<SyncPreviewEntry> entries;
    std::uint64_t new_files = 0;
    std::uint64_t changed_files = 0;
    std::uint64_t unverified_files = 0;
    std::uint64_t unchanged_files = 0;
    std::uint64_t remote_only_files = 0;
    std::uint64_t upload_bytes = 0;
    std::uint64_t filtered_files = 0;
    std::uint64_t skipped_files = 0;

    Json to_json() const;
};

struct SyncPlan {
    std::string profile_id;
    std::string bucket;
    std::vector<SyncFileEntry> uploads;
    FolderSyncPreview preview;
    std::optional<std::string> region;
    std::chrono::steady_clock::time_point created;
};

// The kept previews. The clock is injectable so that expiry can be tested.
class SyncPlans {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    explicit SyncPlans(Clock now = [] { return std::chrono::steady_clock::now(); });

    // Prunes expired plans, evicts the oldest when 4 remain, then keeps the plan under its id.
    void store(SyncPlan plan);
    // The plan, removed, or ConfigError with the refusal (the plan stays for the two later ones).
    SyncPlan take(const std::string& id, const std::string& expected_profile_id, bool replace_existing);
    std::chrono::steady_clock::time_point now() const { return now_(); }

private:
    Clock now_;
    std::mutex mutex_;
    std::map<std::string, SyncPlan> plans_;
};

// Whether the HEAD answer proves the object holds the file: same length, no encryption other than
// AES256, no customer key, and an ETag equal to the file's MD5 (quotes removed, any case).
bool etag_matches_file(const SyncFileEntry& entry, const s3::ObjectHead& head);

// The time the HEADs of one comparison may take: 120 seconds, and 25 ms more per HEAD, so that
// the largest folder (10,000 files, 8 HEADs in flight) still finishes over a link of 200 ms.
std::chrono::milliseconds comparison_time_limit(std::size_t heads);

// Fills the preview's entries and counts and the plan's uploads. Every included, listed, not
// skipped file is judged by a HEAD, up to 8 in flight, within `comparison_time_limit`. Entries and uploads keep scan order;
// when several files fail, the error names the first in scan order. Removes the files' keys from
// `remote`.
rt::awaitable<void> compare_sync_entries(std::vector<SyncFileEntry> entries,
                                         std::map<std::string, s3::ListedObject>& remote, const std::string& prefix,
                                         const SyncFilter& filter, bool skip_existing, const s3::S3Client& client,
                                         const std::string& bucket, FolderSyncPreview& preview,
                                         std::vector<SyncFileEntry>& uploads);

struct FolderSyncRequest {
    std::string local_path;
    std::string bucket;
    std::optional<std::string> region;
    std::string prefix;
    std::string expected_profile_id;
    SyncOptions options;
};

rt::awaitable<FolderSyncPreview> preview_folder_sync(ProfileState& profiles, S3ClientManager& s3, SyncPlans& plans,
                                                     FolderSyncRequest request);

// Queues one upload per planned file; the number of jobs queued.
rt::awaitable<std::size_t> start_folder_sync(App& app, const std::string& plan_id, bool replace_existing,
                                             const std::string& expected_profile_id);

}  // namespace av
