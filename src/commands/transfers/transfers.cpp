/*
 * Turns the page's transfer calls into TransferJobs and hands them to the shared TransferManager.
 * The upload and download commands check the local path and the active profile first, build their
 * jobs, then pass them to queue_jobs, which stores them and starts the queue; they answer with a
 * job id or a count, not with the outcome of the transfer. Folder commands scan or list the whole
 * folder before queueing, so a failure in that step queues nothing. The listing and limit commands
 * work on the manager directly.
 */
#include "commands/transfers/transfers.hpp"

#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/ids.hpp"
#include "base/json_fields.hpp"
#include "base/logging.hpp"
#include "commands/storage/bucket_args.hpp"
#include "credentials/manager.hpp"
#include "storage/listing.hpp"
#include "storage/storage_context.hpp"
#include "transfer/download_file.hpp"
#include "transfer/local_paths.hpp"
#include "transfer/manager.hpp"

#include <sys/stat.h>

#include <map>
#include <set>

namespace av {
namespace fs = std::filesystem;
namespace {

// Shared pointers, so the three objects stay alive while a command is suspended at an await.
struct States {
    std::shared_ptr<TransferManager> transfers;
    std::shared_ptr<S3ClientManager> s3;
    std::shared_ptr<ProfileState> profiles;
};

States states(const App& app) {
    return {app.state<TransferManager>(), app.state<S3ClientManager>(), app.state<ProfileState>()};
}

// What every queue command starts with: a usable local path and the profile the page meant.
struct QueueCommand {
    // The states travel with the profile so that a command goes on with the same objects that the
    // guard was run on.
    States s;
    Profile profile;
};

// The path is checked before the profile, so a bad path is reported first. The string parameters
// are references into the caller's frame and must stay alive until this coroutine has finished.
rt::awaitable<QueueCommand> open_queue_command(const App& app, const std::string& local_path,
                                               const std::string& expected) {
    check_local_path(local_path);
    QueueCommand command{states(app), {}};
    command.profile =
        co_await guarded_active_profile(*command.s.profiles, expected, AppError::config("No active profile"));
    co_return command;
}

// Hands the jobs over and starts a queue drain.
rt::awaitable<void> queue_jobs(App& app, const States& s, std::vector<TransferJob> jobs) {
    s.transfers->attach_app_handle(app);
    co_await s.transfers->enqueue_transfers(std::move(jobs));
    // The drain starts after the enqueue has completed, so it can find the new jobs. It is not
    // awaited, which lets the command answer while the transfers are still to run.
    start_transfer_queue(s.transfers, s.s3, s.profiles);
}

// Built with push_back because a braced list would copy the job instead of moving it.
std::vector<TransferJob> one_job(TransferJob job) {
    std::vector<TransferJob> jobs;
    jobs.push_back(std::move(job));
    return jobs;
}

// A failing stat gives 0, the same as an empty file, so a caller cannot tell the two apart.
std::uint64_t file_length_or_zero(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// The jobs of one folder command form one group.
void put_in_one_group(std::vector<TransferJob>& jobs, const std::string& bucket, const std::string& prefix) {
    const std::string group_id = new_uuid_v4();
    for (auto& job : jobs) {
        job.parent_group_id = group_id;
        job.group_name = "s3://" + bucket + "/" + prefix;
    }
}

// What an upload may replace: `replaceEtag`, only the version the user was asked about;
// `overwrite`, whatever the key holds when it runs; neither, nothing.
std::optional<std::string> replace_choice(const CommandArgs& args) {
    // The etag is tested first, so the narrower permission wins: with both replaceEtag "e1" and
    // overwrite true the result is "e1", not kAnyVersion.
    if (auto etag = args.optional<std::string>("replaceEtag")) return etag;
    if (args.optional<bool>("overwrite").value_or(false)) return std::string(kAnyVersion);
    return std::nullopt;
}

// Queues one file. The page's size is used unless it is 0, and the replace choice travels inside
// the job, because it matters when the upload runs and not when it is queued.
rt::awaitable<Json> queue_upload(App& app, CommandArgs args) {
    const auto common = ObjectArgs::decode(args);
    auto local_path = args.required<std::string>("localPath");
    auto total = args.required<std::uint64_t>("totalBytes");
    auto may_replace = replace_choice(args);

    auto [s, profile] = co_await open_queue_command(app, local_path, common.expected_profile);
    // Zero may mean that the page did not know the size, so the file is asked; an empty or
    // unreadable file leaves it at 0.
    if (total == 0) total = file_length_or_zero(local_path);
    auto job =
        new_transfer_job(TransferType::Upload, profile.id, common.bucket, common.region, common.key, local_path, total);
    job.kind = PlainTransfer{std::move(may_replace)};
    // Copied before the job is moved into the queue, since the job must not be read after that.
    std::string id = job.id;
    co_await queue_jobs(app, s, one_job(std::move(job)));
    co_return id;
}

using Versions = std::map<std::string, std::string>;

// The versions by key that a folder's files may replace, those the question was about; a file
// whose key is not among them must find its key free.
std::optional<Versions> folder_replace_versions(const CommandArgs& args) {
    // An absent argument and an empty map differ: absent leaves the decision to replace_choice,
    // while an empty map lets no file of the folder replace anything.
    return args.optional_with("replaceEtags", [](const Json& v) { return JsonCodec<Versions>::read(v); });
}

// Scans a local folder and queues one upload per file found, as one group. Answers with the number
// of jobs, which is 0 for a scan that finds nothing.
rt::awaitable<Json> queue_folder_upload(App& app, CommandArgs args) {
    const auto common = BucketArgs::decode(args);
    // The three names refer to members of common, so common has to live as long as they are used;
    // it does, in the coroutine frame.
    const auto& [bucket, region, expected] = common;
    auto prefix = args.required<std::string>("prefix");
    auto local_path = args.required<std::string>("localPath");
    auto may_replace = replace_choice(args);
    auto versions = folder_replace_versions(args);

    auto [s, profile] = co_await open_queue_command(app, local_path, expected);
    std::vector<ScannedFile> files;
    try {
        // The lambda copies the path and prefix, so the blocking work does not depend on this
        // frame's variables. Running it through run_blocking keeps a long scan from holding up
        // other coroutines.
        auto scan = [local_path, prefix] { return scan_upload_folder(local_path, prefix); };
        files = co_await rt::run_blocking(scan);
    } catch (const AppError&) {
        // An AppError already has its kind and text, so it passes unchanged; without this clause
        // the next one could turn it into an I/O error.
        throw;
    } catch (const std::exception& e) {
        throw AppError::io(e.what());
    }
    std::vector<TransferJob> jobs;
    jobs.reserve(files.size());
    for (auto& file : files) {
        jobs.push_back(new_transfer_job(TransferType::Upload, profile.id, bucket, region, std::move(file.key),
                                        file.local_path.string(), file.size));
        jobs.back().scanned_origin = std::move(file.origin);
        // With a version map the general choice is ignored. For the map {"a/x": "e1"}, the job for
        // "a/x" may replace "e1", while "a/y" keeps the kind that new_transfer_job gave it.
        if (!versions) {
            // The key is looked up in the job further on, not in the scanned file, whose key has
            // been moved from by then.
            jobs.back().kind = PlainTransfer{may_replace};
        } else if (auto version = versions->find(jobs.back().key); version != versions->end()) {
            jobs.back().kind = PlainTransfer{version->second};
        }
    }
    put_in_one_group(jobs, bucket, prefix);
    // Taken before the jobs are moved away.
    auto count = static_cast<std::uint32_t>(jobs.size());
    co_await queue_jobs(app, s, std::move(jobs));
    co_return count;
}

rt::awaitable<Json> queue_download(App& app, CommandArgs args) {
    const auto common = ObjectArgs::decode(args);
    auto local_path = args.required<std::string>("localPath");
    auto total = args.required<std::uint64_t>("totalBytes");
    auto overwrite = args.required<bool>("overwrite");

    auto [s, profile] = co_await open_queue_command(app, local_path, common.expected_profile);
    // Opened before the job is built, so an exception here fails the command with nothing queued.
    auto destination = open_download_destination(local_path, overwrite);
    auto job = new_transfer_job(TransferType::Download, profile.id, common.bucket, common.region, common.key,
                                local_path, total);
    // Held through a shared pointer to const, so copies of the job share one destination that none
    // of them can change.
    job.download_destination = std::make_shared<const DownloadDestination>(std::move(destination));
    std::string id = job.id;
    co_await queue_jobs(app, s, one_job(std::move(job)));
    co_return id;
}

// Every object below the prefix; after a failure, once more in the bucket's discovered region.
rt::awaitable<std::vector<s3::ListedObject>> list_download_folder(App& app, S3ClientManager& s3, const Profile& profile,
                                                                  const std::string& bucket,
                                                                  const std::optional<std::string>& region,
                                                                  const std::string& prefix) {
    const auto limit = storage_time_limits(app).folder_listing;
    BucketHandle handle(s3, profile, bucket, region);
    RegionRetry<AppError> how{"ambrel_data_lib::commands::transfer",
                              "queue_folder_download listing failed, attempting region discovery: {}"};
    // The listing's own limits are final: another region would list the same folder.
    how.final_failure = [](const AppError& e) { return e.kind() == AppError::Kind::ConfigError; };
    how.lookup_failure_final = true;
    // The second failure gets its own prefix, which tells it apart from a failure of the first
    // listing.
    how.retry_error = [](const AppError& e) { return AppError::s3("Retry folder listing failed: " + e.text()); };
    // The lambda captures by reference, which holds because the request is awaited here and this
    // frame outlives it.
    co_return co_await handle.request<std::vector<s3::ListedObject>, AppError>(
        [&](const s3::S3Client& client) { return list_folder_with_timeout(client, bucket, prefix, limit); }, how);
}

// The version of the object at `key`; none when there is none.
rt::awaitable<std::optional<std::string>> head_version(const s3::S3Client& client, std::string bucket, std::string key,
                                                       std::chrono::milliseconds limit) {
    s3::CallOptions options;
    options.timeout = limit;
    s3::HeadObjectRequest request{std::move(bucket), std::move(key), std::nullopt};
    // attempt hands a failure back as a value, so a missing object can be told from other errors
    // without a catch block.
    auto head = co_await rt::attempt<s3::S3Failure>(client.head_object(std::move(request), std::move(options)));
    if (head) co_return std::move(head->etag);
    const auto& failure = head.failure();
    // Either sign is enough: the status 404 or the code "NotFound".
    if (failure.status() == 404 || failure.code() == "NotFound") co_return std::nullopt;
    // Thrown on as the storage failure it is, so that the region retry around this call can act on
    // it.
    throw failure;
}

// What an upload to `key` would meet, for the question before anything replaces: the version of
// the object at `key`, or with `folder` of each object below "key/" (one listing, every page), by
// key. A look-up that fails fails the command: a name that could not be checked is not free.
rt::awaitable<Json> read_taken_versions(App& app, CommandArgs args) {
    const auto common = ObjectArgs::decode(args);
    const bool folder = args.optional<bool>("folder").value_or(false);
    auto s = states(app);
    auto profile =
        co_await guarded_active_profile(*s.profiles, common.expected_profile, AppError::config("No active profile"));
    // An empty object is the answer when nothing is in the way.
    Json versions = Json::object();
    if (folder) {
        // The slash limits the listing to the folder itself: for the key "docs" it finds "docs/a"
        // but not "docs2/a".
        auto below = common.key + "/";
        auto objects = co_await list_download_folder(app, *s.s3, profile, common.bucket, common.region, below);
        for (auto& object : objects)
            if (object.etag) versions[object.key] = *object.etag;
        co_return versions;
    }
    BucketHandle handle(*s.s3, profile, common.bucket, common.region);
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(storage_time_limits(app).bucket_request);
    const auto how = s3_region_retry("ambrel_data_lib::commands::transfer",
                                     "head_object failed, attempting region discovery: {}", "Retry head failed: {}");
    auto etag = co_await handle.request<std::optional<std::string>>(
        [&](const s3::S3Client& client) { return head_version(client, common.bucket, common.key, limit); }, how);
    if (etag) versions[common.key] = *etag;
    co_return versions;
}

// Lists the folder in the bucket, maps keys to local paths, checks the destinations and only then
// queues. Keys that cannot be downloaded become failed jobs in the same group, so the user sees
// them beside the others.
rt::awaitable<Json> queue_folder_download(App& app, CommandArgs args) {
    const auto common = BucketArgs::decode(args);
    const auto& [bucket, region, expected] = common;
    auto prefix = args.required<std::string>("prefix");
    auto local_path = args.required<std::string>("localPath");

    auto [s, profile] = co_await open_queue_command(app, local_path, expected);
    auto objects = co_await list_download_folder(app, *s.s3, profile, bucket, region, prefix);

    // For "/home/u/dl/" the loop below drops the trailing slash and leaves "/home/u/dl", whose
    // parent "/home/u" becomes the base. The test against root_path ends the loop for "/", which
    // is its own parent.
    fs::path root(local_path);
    while (!root.has_filename() && root != root.root_path()) root = root.parent_path();  // trailing "/"
    fs::path base = root.parent_path();
    // A bare name such as "dl" has no parent path and is refused here.
    if (base.empty()) throw AppError::io("Choose a download directory");
    // The base is opened once, and the destinations are checked relative to this handle, not by
    // their full paths.
    auto directory = open_directory_fd(base);

    // Each kept object has two paths. With root "/home/u/dl", prefix "p/" and key "p/a/b.txt",
    // local is "/home/u/dl/a/b.txt" for the job, and below_base is "dl/a/b.txt" for the check
    // against the opened base.
    struct Kept {
        std::string key;
        std::uint64_t size;
        fs::path local;
        fs::path below_base;
    };
    std::vector<Kept> kept;
    std::vector<std::pair<std::string, std::string>> skipped;  // key, why
    std::set<fs::path> seen;
    for (const auto& object : objects) {
        std::string_view remainder(object.key);
        if (remainder.starts_with(prefix)) remainder.remove_prefix(prefix.size());
        // The key equals the prefix, so no name is left for a file.
        if (remainder.empty()) continue;
        // A missing or negative size counts as 0. The clamp comes before the cast, because -1 as
        // an unsigned number would be enormous.
        auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(object.size.value_or(0), 0));
        // A folder marker (an empty object whose key ends in "/"), as the program makes them itself.
        if (remainder.ends_with('/') && size == 0) continue;
        // One key that cannot be a file here does not hold back the rest of the folder.
        auto relative = relative_download_path(remainder);
        if (!relative) {
            skipped.emplace_back(object.key, "Skipped: this key cannot be a file name in the folder.");
            continue;
        }
        auto local = root / *relative;
        // Two keys can lead to the same local path. The first one listed keeps it; later ones are
        // reported as skipped instead of writing to the same file.
        if (!seen.insert(local).second) {
            skipped.emplace_back(object.key, "Skipped: another object of the folder downloads to " + local.string());
            continue;
        }
        kept.push_back({object.key, size, local, root.filename() / *relative});
    }

    std::vector<TransferJob> jobs;
    jobs.reserve(kept.size());
    // Nothing is queued until this loop is through, so an exception from one destination check
    // fails the whole command and leaves no partial group.
    for (auto& k : kept) {
        auto destination = check_download_destination(directory, k.below_base, false);
        auto job =
            new_transfer_job(TransferType::Download, profile.id, bucket, region, k.key, k.local.string(), k.size);
        job.download_destination = std::make_shared<const DownloadDestination>(std::move(destination));
        jobs.push_back(std::move(job));
    }
    // Counted before the skipped keys are added: with five usable keys and one skipped the answer
    // is 5, while the group holds six jobs.
    auto count = static_cast<std::uint32_t>(jobs.size());
    // The skipped keys stand in the group as failed jobs that name them and say why.
    for (auto& [key, why] : skipped) {
        auto job = new_transfer_job(TransferType::Download, profile.id, bucket, region, key, root.string(), 0);
        // The status and finishing time are set before queueing, so the job enters the list as
        // already ended.
        job.status = TransferStatus::failed(std::move(why));
        job.finished_at = unix_millis_now();
        jobs.push_back(std::move(job));
    }
    put_in_one_group(jobs, bucket, prefix);
    co_await queue_jobs(app, s, std::move(jobs));
    co_return count;
}

rt::awaitable<Json> list_transfers(App& app, CommandArgs) {
    // Starts as an array, so an empty transfer list is sent as [] and not as null.
    Json list = Json::array();
    for (const auto& job : app.state<TransferManager>()->snapshot_transfers())
        list.push_back(transfer_job_to_json(job));
    co_return list;
}

rt::awaitable<Json> cancel_transfer(App& app, CommandArgs args) {
    co_return app.state<TransferManager>()->cancel_transfer(args.required<std::string>("jobId"));
}

rt::awaitable<Json> remove_transfer(App& app, CommandArgs args) {
    co_return app.state<TransferManager>()->remove_transfer(args.required<std::string>("jobId"));
}

rt::awaitable<Json> clear_completed_transfers(App& app, CommandArgs) {
    co_return app.state<TransferManager>()->clear_completed_transfers();
}

rt::awaitable<Json> set_transfer_concurrency(App& app, CommandArgs args) {
    // The limit is passed on as sent, as in the two setters below; all three answer null.
    app.state<TransferManager>()->set_max_concurrency(args.required<std::uint32_t>("maxConcurrency"));
    co_return Json();
}

rt::awaitable<Json> set_transfer_part_concurrency(App& app, CommandArgs args) {
    app.state<TransferManager>()->set_part_concurrency(args.required<std::uint32_t>("parts"));
    co_return Json();
}

rt::awaitable<Json> set_transfer_bandwidth(App& app, CommandArgs args) {
    app.state<TransferManager>()->set_bandwidth_limit(args.required<std::uint64_t>("bytesPerSecond"));
    co_return Json();
}

rt::awaitable<Json> retry_transfer(App& app, CommandArgs args) {
    auto s = states(app);
    // The replace choice is read from this call, so the page can send a new answer to the replace
    // question with the retry.
    auto job = s.transfers->build_retry_job(args.required<std::string>("jobId"), replace_choice(args));
    // No job could be built for this id; the page gets null instead of an id, and nothing is
    // queued.
    if (!job) co_return Json();
    std::string id = job->id;
    co_await queue_jobs(app, s, one_job(std::move(*job)));
    co_return id;
}

}  // namespace

void register_transfer_commands(CommandRegistry& registry) {
    registry.add_async("queue_upload", queue_upload);
    registry.add_async("queue_folder_upload", queue_folder_upload);
    registry.add_async("read_taken_versions", read_taken_versions);
    registry.add_async("queue_download", queue_download);
    registry.add_async("queue_folder_download", queue_folder_download);
    registry.add_async("list_transfers", list_transfers);
    registry.add_async("cancel_transfer", cancel_transfer);
    registry.add_async("remove_transfer", remove_transfer);
    registry.add_async("clear_completed_transfers", clear_completed_transfers);
    registry.add_async("set_transfer_concurrency", set_transfer_concurrency);
    registry.add_async("set_transfer_part_concurrency", set_transfer_part_concurrency);
    registry.add_async("set_transfer_bandwidth", set_transfer_bandwidth);
    registry.add_async("retry_transfer", retry_transfer);
}

}  // namespace av
