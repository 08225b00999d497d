// Quick upload: files handed over by a launch from the file manager ("--upload" with paths and an
// optional "--dest ID"), by a second launch or by a drop on the window become queued uploads. A
// launch that names no usable pinned destination becomes a request the page completes.
//
// `QuickUpload` is the managed state: the launch batch, the pinned list and the pending requests,
// each behind its own lock, never two held at once and none held while files are planned.
#pragma once
#include "base/json.hpp"
#include "platform/runtime/runtime.hpp"
#include "sync/pinned.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace av {

class App;

struct QuickUploadLaunch {
    std::vector<std::string> files;
    std::optional<std::string> destination;  // a pinned destination's id
};

struct QuickUploadItem {
    std::string path;
    bool is_dir = false;
};

struct QuickUploadRequest {
    std::string request_id;
    std::vector<QuickUploadItem> items;
    std::uint32_t files = 0;
    std::uint32_t folders = 0;
    std::int64_t created_at = 0;
};
Json to_json(const QuickUploadRequest& request);

class QuickUpload {
public:
    explicit QuickUpload(PinnedList pinned) : pinned_(std::move(pinned)) {}

    // Runs `f` on the pinned list under its lock. The list operations write the file: call this
    // from a blocking worker.
    template <typename F>
    auto with_pinned(F&& f) {
        std::lock_guard lock(pinned_mutex_);
        return f(pinned_);
    }
    std::vector<PinnedDestination> pinned_destinations() const;

    void add_request(QuickUploadRequest request);
    std::optional<QuickUploadRequest> find_request(const std::string& id) const;
    bool remove_request(const std::string& id);
    // Oldest first.
    std::vector<QuickUploadRequest> requests() const;

    // How long a launch waits for others to join its batch (tests shorten it).
    std::chrono::milliseconds launch_batch_delay{400};

    // The launch batch (see debounce in quick_upload.cpp).
    struct PendingLaunch {
        std::vector<std::string> files;
        std::optional<std::string> destination;
        std::uint64_t sequence = 0;
    };
    std::uint64_t next_launch_sequence() { return ++launch_sequence_; }
    // Joins the batch, or replaces one with another destination and answers the replaced batch.
    std::optional<PendingLaunch> join_launch(const QuickUploadLaunch& launch, std::uint64_t sequence);
    // The batch, when `sequence` was the last launch to join it.
    std::optional<PendingLaunch> take_launch(std::uint64_t sequence);

private:
    std::mutex launch_mutex_;
    std::optional<PendingLaunch> launch_slot_;
    std::atomic<std::uint64_t> launch_sequence_{0};

    mutable std::mutex pinned_mutex_;
    PinnedList pinned_;

    mutable std::mutex requests_mutex_;
    std::map<std::string, QuickUploadRequest> requests_;
};

// The state of `storage_dir` with its pinned list read (see read_pinned_destinations).
std::shared_ptr<QuickUpload> load_pinned_destinations(const std::filesystem::path& storage_dir);

// The launch in a command line (program path first): "--upload", optional "--dest ID" or
// "--dest=ID", and paths, relative ones joined to `cwd`; after "--" every argument is a path.
// Nothing without "--upload" or paths.
std::optional<QuickUploadLaunch> parse_quick_upload_args(const std::vector<std::string>& args, const std::string& cwd);

// Batches the launch with others arriving within the batch delay, then queues it to its pinned
// destination or offers it to the page. Returns at once.
void spawn_quick_upload_request(App& app, QuickUploadLaunch launch);

// The paths that still exist (links followed), each once, in order; the others logged. Blocking.
std::vector<std::string> existing_unique_paths(const std::vector<std::string>& paths);

// Checks the profile and the prefix, plans the files (folders walked) and queues one upload per
// file through the transfer manager; the number queued. `overwrite` lets the uploads replace objects
// of the same name (the user said so); otherwise such uploads fail. A file whose key is in `versions`
// may replace only that version (the one the user was asked about). AppError; nothing is queued on failure.
rt::awaitable<std::uint32_t> queue_quick_upload(App& app, std::vector<std::string> files, std::string profile_id,
                                                std::string bucket, std::string prefix, bool overwrite = false,
                                                std::map<std::string, std::string> versions = {});

// "Uploading" / "{count} files queued." unless the main window has the focus.
void notify_files_queued(App& app, std::uint32_t count);

// ---- What the page's commands do (thin bodies in commands/sync)

rt::awaitable<std::uint32_t> queue_dropped_upload(App& app, std::vector<std::string> paths, std::string profile_id,
                                                  std::string bucket, std::string prefix, bool overwrite,
                                                  std::map<std::string, std::string> versions);
rt::awaitable<std::uint32_t> submit_quick_upload(App& app, std::string request_id, std::string profile_id,
                                                 std::string bucket, std::string prefix, bool pin);
rt::awaitable<PinnedDestination> pin_destination(App& app, std::string profile_id, std::string bucket,
                                                 std::string prefix);
rt::awaitable<bool> unpin_destination(App& app, std::string id);

// After a change of the pinned list: the file manager's entries rewritten, then
// "pinned-destinations-changed" with the whole list.
rt::awaitable<void> publish_pinned_destinations(App& app);

}  // namespace av
