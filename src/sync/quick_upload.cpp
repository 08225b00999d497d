/*
 * Turns paths from a command line, a drop or a page request into queued upload jobs. A launch is
 * parsed, merged with launches for the same destination that follow closely, then either queued to
 * its pinned destination or stored as a request that the page is told about and later submits by
 * id. These routes meet in queue_quick_upload, which checks profile and prefix, plans the files
 * and hands jobs to the transfer manager. In the coroutines, disk work and pinned-list changes run
 * on blocking workers, and pinning or unpinning is published once the list's lock is released.
 */
#include "sync/quick_upload.hpp"

#include "app/app.hpp"
#include "app/i18n.hpp"
#include "app/main_window.hpp"
#include "base/error.hpp"
#include "base/ids.hpp"
#include "base/logging.hpp"
#include "base/text.hpp"
#include "credentials/manager.hpp"
#include "storage/client.hpp"
#include "sync/desktop_integration.hpp"
#include "transfer/manager.hpp"
#include "transfer/upload_plan.hpp"

#include <boost/asio/steady_timer.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <set>

namespace av {
namespace fs = std::filesystem;
namespace {

std::shared_ptr<spdlog::logger> quick_upload_log() { return log::target(kQuickUploadLogTarget); }

// Follows links, so a link to a folder counts as a folder. A path that cannot be examined answers
// false and is therefore counted as a file.
bool is_folder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A copy of the profile (for its existence and id), read off the runtime: the secret store may block.
rt::awaitable<void> check_profile_exists(App& app, const std::string& profile_id) {
    auto profiles = app.state<ProfileState>();
    // The profile found is dropped: a missing one has to surface as an exception, which the await
    // carries to the caller.
    co_await rt::run_blocking([&profiles, &profile_id] { profiles->lookup_profile(profile_id); });
}

rt::awaitable<std::vector<std::string>> existing_unique_paths_off_runtime(std::vector<std::string> paths) {
    co_return co_await rt::run_blocking([&paths] { return existing_unique_paths(paths); });
}

// A request for the page: the window comes forward and the page is told.
rt::awaitable<void> ask_the_page(App& app, const std::vector<std::string>& files) {
    // The folder test touches the disk for each path, so the items are built on a worker; `files`
    // is borrowed and stays alive because this coroutine waits for the result.
    auto items = co_await rt::run_blocking([&files] {
        std::vector<QuickUploadItem> out;
        for (const auto& path : files) out.push_back({lossy_utf8(path), is_folder(path)});
        return out;
    });
    QuickUploadRequest request;
    request.request_id = new_uuid_v4();
    for (const auto& item : items) (item.is_dir ? request.folders : request.files)++;
    request.items = std::move(items);
    request.created_at = now_millis();
    // The payload is built before the request is moved away, and the request is stored before the
    // event goes out, so a page that answers at once already finds its id.
    auto payload = to_json(request);
    app.state<QuickUpload>()->add_request(std::move(request));
    reveal_main_window(app);
    app.emit("quick-upload-request", payload);
}

// By reference: an aggregate argument made inside co_await is destroyed twice by g++ 12.
rt::awaitable<void> process_launch_request(App& app, const QuickUpload::PendingLaunch& batch) {
    auto files = co_await existing_unique_paths_off_runtime(batch.files);
    // When no path is left the launch ends quietly: no request is stored and the window stays
    // where it is.
    if (files.empty()) co_return;
    auto state = app.state<QuickUpload>();
    if (batch.destination) {
        const std::string id = *batch.destination;
        // Looks up and touches the pin under one hold of the list's lock, so it cannot be removed
        // between the two steps. `found` is a copy and stays usable after the lock is released.
        auto pin = co_await rt::run_blocking([&state, &id] {
            return state->with_pinned([&](PinnedList& list) {
                auto found = find_pinned_destination(list, id);
                if (found) {
                    try {
                        // Recording the use is secondary: if the save fails, the upload still goes
                        // to the pin that was found.
                        touch_pinned_destination(list, id, now_millis());
                    } catch (const AppError& e) {
                        quick_upload_log()->warn("Could not update pinned destination: {}", e.text());
                    }
                }
                return found;
            });
        });
        if (!pin) {
            quick_upload_log()->warn("Pinned destination {} no longer exists; asking for one", id);
        } else {
            // The message is carried out of the handler because co_await is not allowed inside a
            // catch block, and the fallback below has to await. After a failure the user gets a
            // notification and then the same files as a request, so the launch is not lost.
            std::optional<std::string> failure;
            try {
                auto count = co_await queue_quick_upload(app, files, pin->profile_id, pin->bucket, pin->prefix);
                app.emit("quick-upload-queued", Json{{"count", count},
                                                     {"profile_id", pin->profile_id},
                                                     {"bucket", pin->bucket},
                                                     {"prefix", pin->prefix}});
                notify_files_queued(app, count);
                co_return;
            } catch (const AppError& e) {
                failure = e.text();
            }
            quick_upload_log()->error("Upload to a pinned destination failed to queue: {}", *failure);
            app.shell().show_notification(translate_text("Upload not started"), *failure);
        }
    }
    co_await ask_the_page(app, files);
}

// Each launch runs its own copy of this coroutine, and the last one to join a batch handles it. If
// launches 1 and 2 share a destination, the slot ends with sequence 2: coroutine 1 wakes, finds no
// match and stops, while coroutine 2 takes the files of both. Each joining launch thus restarts
// the wait.
rt::awaitable<void> debounce_launch_request(App& app, QuickUploadLaunch launch) {
    auto state = app.state<QuickUpload>();
    auto sequence = state->next_launch_sequence();
    auto pushed_out = state->join_launch(launch, sequence);
    // A batch pushed out by another destination must be handled here, without further delay. Its
    // own coroutine will no longer find its sequence in the slot, so nobody else would process it.
    if (pushed_out) co_await process_launch_request(app, *pushed_out);
    co_await rt::sleep_for(state->launch_batch_delay);
    auto batch = state->take_launch(sequence);
    if (batch) co_await process_launch_request(app, *batch);
}

}  // namespace

Json to_json(const QuickUploadRequest& request) {
    Json items = Json::array();
    for (const auto& item : request.items) items.push_back(Json{{"path", item.path}, {"is_dir", item.is_dir}});
    return Json{{"request_id", request.request_id},
                {"items", std::move(items)},
                {"files", request.files},
                {"folders", request.folders},
                {"created_at", request.created_at}};
}

// ---- QuickUpload

std::vector<PinnedDestination> QuickUpload::pinned_destinations() const {
    // Answers a copy, so callers can serialise or send the list without holding the lock.
    std::lock_guard lock(pinned_mutex_);
    return pinned_.entries;
}

void QuickUpload::add_request(QuickUploadRequest request) {
    std::lock_guard lock(requests_mutex_);
    // The id is copied first because the request that owns it is moved in the same call. A request
    // with an id already present replaces the old one.
    auto id = request.request_id;
    requests_.insert_or_assign(std::move(id), std::move(request));
}

// Answers a copy and leaves the request stored; submit_quick_upload removes it separately once its
// files are queued.
std::optional<QuickUploadRequest> QuickUpload::find_request(const std::string& id) const {
    std::lock_guard lock(requests_mutex_);
    auto it = requests_.find(id);
    if (it == requests_.end()) return std::nullopt;
    return it->second;
}

bool QuickUpload::remove_request(const std::string& id) {
    std::lock_guard lock(requests_mutex_);
    return requests_.erase(id) > 0;
}

std::vector<QuickUploadRequest> QuickUpload::requests() const {
    std::vector<QuickUploadRequest> out;
    {
        std::lock_guard lock(requests_mutex_);
        for (const auto& [id, request] : requests_) out.push_back(request);
    }
    // The map is ordered by id, which says nothing about age, hence the sort. It works on copies
    // after the lock is released; requests with equal times stay in id order.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.created_at < b.created_at; });
    return out;
}

std::optional<QuickUpload::PendingLaunch> QuickUpload::join_launch(const QuickUploadLaunch& launch,
                                                                   std::uint64_t sequence) {
    std::lock_guard lock(launch_mutex_);
    // Two launches without a destination also compare equal, so they share a batch just as two
    // with the same id do.
    if (launch_slot_ && launch_slot_->destination == launch.destination) {
        auto& files = launch_slot_->files;
        files.insert(files.end(), launch.files.begin(), launch.files.end());
        launch_slot_->sequence = sequence;
        return std::nullopt;
    }
    // Moving from an optional leaves it engaged, but the next line overwrites the slot. With an
    // empty slot this answers nothing, so the first launch pushes nothing out.
    auto pushed_out = std::move(launch_slot_);
    launch_slot_ = PendingLaunch{launch.files, launch.destination, sequence};
    return pushed_out;
}

std::optional<QuickUpload::PendingLaunch> QuickUpload::take_launch(std::uint64_t sequence) {
    std::lock_guard lock(launch_mutex_);
    // A different sequence means that a later launch joined or replaced the batch; an empty slot
    // means it was already taken.
    if (!launch_slot_ || launch_slot_->sequence != sequence) return std::nullopt;
    auto batch = std::move(launch_slot_);
    // The reset is needed because the moved-from optional still counts as holding a value, and the
    // next launch would join an emptied batch.
    launch_slot_.reset();
    return batch;
}

// ---- Launches

std::shared_ptr<QuickUpload> load_pinned_destinations(const fs::path& storage_dir) {
    return std::make_shared<QuickUpload>(read_pinned_destinations(storage_dir));
}

// Example: with cwd "/home", the arguments "app --upload --dest=ab -- -x" give destination "ab"
// and the file "/home/-x". Without the "--", "-x" would be skipped as an unknown option and the
// launch would have no files.
std::optional<QuickUploadLaunch> parse_quick_upload_args(const std::vector<std::string>& args, const std::string& cwd) {
    QuickUploadLaunch launch;
    bool upload = false;
    auto set_destination = [&](std::string value) {
        // An empty value clears the destination, so the launch becomes a request for the page.
        // When the option is repeated, the last one counts.
        launch.destination = value.empty() ? std::nullopt : std::optional<std::string>(std::move(value));
    };
    auto add_file = [&](const std::string& arg) {
        launch.files.push_back(arg.starts_with("/") ? arg : (fs::path(cwd) / arg).string());
    };
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") {
            // The file manager's entries end their options here: every name after it is a file,
            // "--dest=…" and "-x" included.
            for (++i; i < args.size(); ++i) add_file(args[i]);
        } else if (arg == "--upload") {
            upload = true;
        } else if (arg == "--dest") {
            // Takes the next argument as the id whatever it looks like, and steps over it so it is
            // not read again as a path. As the last argument it means no destination.
            set_destination(i + 1 < args.size() ? args[++i] : std::string());
        } else if (arg.starts_with("--dest=")) {
            set_destination(arg.substr(7));
        } else if (arg.starts_with("-")) {
            continue;
        } else {
            add_file(arg);
        }
    }
    if (!upload || launch.files.empty()) return std::nullopt;
    return launch;
}

// The launch is moved into the coroutine's frame, but `app` is held by reference and has to
// outlive the batch delay and the queueing.
void spawn_quick_upload_request(App& app, QuickUploadLaunch launch) {
    rt::spawn(debounce_launch_request(app, std::move(launch)), "quick-upload launch");
}

std::vector<std::string> existing_unique_paths(const std::vector<std::string>& paths) {
    std::vector<std::string> kept;
    std::set<std::string> seen;
    for (const auto& path : paths) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            quick_upload_log()->warn("Skipping {}: it no longer exists", path);
            continue;
        }
        // Duplicates are found by spelling: "/a/b" and "/a/./b" are both kept. The first
        // occurrence sets the position.
        if (seen.insert(path).second) kept.push_back(path);
    }
    return kept;
}

rt::awaitable<std::uint32_t> queue_quick_upload(App& app, std::vector<std::string> files, std::string profile_id,
                                                std::string bucket, std::string prefix, bool overwrite,
                                                std::map<std::string, std::string> versions) {
    // Profile and prefix are checked before any file is visited, so a bad destination fails
    // without walking folders.
    co_await check_profile_exists(app, profile_id);
    prefix = normalize_key_prefix(prefix);
    std::vector<UploadPlanEntry> plan;
    try {
        plan = co_await rt::run_blocking([&files, &prefix, &bucket] {
            std::vector<fs::path> paths(files.begin(), files.end());
            return plan_upload_paths(paths, prefix, bucket);
        });
    } catch (const AppError&) {
        throw;
    } catch (const std::exception& e) {
        // Filesystem errors become AppError because process_launch_request catches that type to
        // fall back to the page. The handler above lets an existing AppError keep its own kind and
        // text.
        throw AppError::io(e.what());
    }
    // An empty plan is an error rather than a count of 0, so no caller reports success with
    // nothing queued.
    if (plan.empty()) throw AppError::config("There are no files to upload");

    std::vector<TransferJob> jobs;
    jobs.reserve(plan.size());
    for (auto& entry : plan) {
        auto job = new_transfer_job(TransferType::Upload, profile_id, bucket, std::nullopt, std::move(entry.key),
                                    entry.local_path.string(), entry.size);
        job.scanned_origin = std::move(entry.origin);
        // The lookup uses job.key because entry.key was moved into the job. A listed version wins
        // over `overwrite`, so a file the user was asked about stays tied to that version; with
        // neither, the job keeps the kind it was created with.
        if (auto version = versions.find(job.key); version != versions.end())
            job.kind = PlainTransfer{version->second};
        else if (overwrite)
            job.kind = PlainTransfer{kAnyVersion};
        if (entry.group_id) {
            job.parent_group_id = entry.group_id;
            job.group_name = entry.group_label;
        }
        jobs.push_back(std::move(job));
    }
    // The count is taken before the jobs are moved into the queue.
    auto count = static_cast<std::uint32_t>(jobs.size());
    auto transfers = app.state<TransferManager>();
    transfers->attach_app_handle(app);
    co_await transfers->enqueue_transfers(std::move(jobs));
    start_transfer_queue(transfers, app.state<S3ClientManager>(), app.state<ProfileState>());
    co_return count;
}

void notify_files_queued(App& app, std::uint32_t count) {
    // With the main window focused no desktop notification is shown.
    if (app.shell().main_window_focused()) return;
    auto body = translate_template(count == 1 ? "{count} file queued." : "{count} files queued.",
                                   {{"count", std::to_string(count)}});
    app.shell().show_notification(translate_text("Uploading"), body);
}

// ---- The page's commands

rt::awaitable<std::uint32_t> queue_dropped_upload(App& app, std::vector<std::string> paths, std::string profile_id,
                                                  std::string bucket, std::string prefix, bool overwrite,
                                                  std::map<std::string, std::string> versions) {
    auto files = co_await existing_unique_paths_off_runtime(std::move(paths));
    // Unlike a launch, a drop with nothing left is reported as an error, since the page is waiting
    // for an answer.
    if (files.empty()) throw AppError::config("The dropped files are no longer there");
    co_return co_await queue_quick_upload(app, std::move(files), std::move(profile_id), std::move(bucket),
                                          std::move(prefix), overwrite, std::move(versions));
}

rt::awaitable<std::uint32_t> submit_quick_upload(App& app, std::string request_id, std::string profile_id,
                                                 std::string bucket, std::string prefix, bool pin) {
    auto state = app.state<QuickUpload>();
    auto request = state->find_request(request_id);
    if (!request) throw AppError::config("This upload request is no longer available");
    std::vector<std::string> paths;
    for (const auto& item : request->items) paths.push_back(item.path);
    auto files = co_await existing_unique_paths_off_runtime(std::move(paths));
    auto count = co_await queue_quick_upload(app, std::move(files), profile_id, bucket, prefix);
    // Removed only after queueing succeeded: a failure above leaves the request stored, so the
    // page can submit the same id again.
    state->remove_request(request_id);
    if (pin) {
        co_await rt::run_blocking([&state, &profile_id, &bucket, &prefix] {
            return state->with_pinned([&](PinnedList& list) {
                // Receives the prefix as the page sent it; queue_quick_upload normalised its own
                // copy, and the upsert normalises again.
                return upsert_pinned_destination(list, profile_id, bucket, prefix, now_millis());
            });
        });
        co_await publish_pinned_destinations(app);
    }
    co_return count;
}

rt::awaitable<PinnedDestination> pin_destination(App& app, std::string profile_id, std::string bucket,
                                                 std::string prefix) {
    // The list itself does not know which profiles exist, so this check comes before the pin is
    // written.
    co_await check_profile_exists(app, profile_id);
    auto state = app.state<QuickUpload>();
    auto pin = co_await rt::run_blocking([&state, &profile_id, &bucket, &prefix] {
        return state->with_pinned([&](PinnedList& list) {
            return upsert_pinned_destination(list, profile_id, bucket, prefix, now_millis());
        });
    });
    co_await publish_pinned_destinations(app);
    co_return pin;
}

rt::awaitable<bool> unpin_destination(App& app, std::string id) {
    auto state = app.state<QuickUpload>();
    bool removed = co_await rt::run_blocking([&state, &id] {
        return state->with_pinned([&](PinnedList& list) { return remove_pinned_destination(list, id); });
    });
    // An unknown id changed nothing, so neither the file manager's menu nor the page is updated.
    if (removed) co_await publish_pinned_destinations(app);
    co_return removed;
}

rt::awaitable<void> publish_pinned_destinations(App& app) {
    // Locks the list itself, so it must not be called from inside with_pinned: the mutex is not
    // recursive.
    auto pins = app.state<QuickUpload>()->pinned_destinations();
    try {
        co_await apply_file_manager_integration(app);
    } catch (const AppError& e) {
        // A failed menu update is only logged, because the list has already changed and the page
        // still has to hear of it.
        log::target(kQuickUploadLogTarget)->warn("Could not update the file manager menu: {}", e.text());
    }
    app.emit("pinned-destinations-changed", to_json(pins));
}

}  // namespace av
