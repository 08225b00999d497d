/*
 * Turns cloud keys and upload plans into transfer jobs and hands them to the transfer manager. For
 * a download, each item becomes a list of files, with folders read through a paged listing. Each
 * key is then mapped to a relative local path, numbered if that name is taken, and checked as a
 * destination before its job is made. The set of chosen paths spans all items of one call. An
 * error in one item ends the build before a job reaches the queue, since queue_cloud_jobs takes
 * the finished list.
 */
#include "account/cloud_queue.hpp"

#include "account/checks.hpp"
#include "account/cloud_transfer.hpp"
#include "account/proxy.hpp"
#include "account/storage_api.hpp"
#include "app/app.hpp"
#include "base/encoding.hpp"
#include "base/error.hpp"
#include "base/ids.hpp"
#include "credentials/manager.hpp"
#include "storage/client.hpp"
#include "transfer/download_file.hpp"
#include "transfer/manager.hpp"

namespace av::account {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kMaxFolderFiles = 100000;
constexpr int kMaxCopyNumber = 9999;

// The text after the last '/' of `prefix` once its trailing '/' are gone.
std::string folder_group_name(std::string_view prefix) {
    while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
    auto slash = prefix.rfind('/');
    return std::string(slash == std::string_view::npos ? prefix : prefix.substr(slash + 1));
}

bool has_parent_component(const fs::path& path) {
    for (const auto& part : path)
        if (part == "..") return true;
    return false;
}

}  // namespace

// Walks the folder tree with an explicit stack instead of recursion. The strings are taken by
// value because the coroutine suspends and may outlive the caller's temporaries.
rt::awaitable<std::vector<CloudFileEntry>> collect_folder_files(std::string project, std::string bucket,
                                                                std::string prefix) {
    std::vector<CloudFileEntry> entries;
    std::vector<std::string> stack{std::move(prefix)};
    while (!stack.empty()) {
        // Moved out of the stack rather than referenced: sub-folders are pushed below while this
        // prefix is still needed for its next pages.
        const std::string listing = std::move(stack.back());
        stack.pop_back();
        std::string token;
        for (;;) {
            auto path =
                cloud_project_path(project, bucket) + "/objects?prefix=" + percent_encode(listing) + "&pageSize=1000";
            if (!token.empty()) path += "&pageToken=" + percent_encode(token);
            Json answer;
            try {
                answer = co_await send_proxied_cloud_request("GET", std::move(path), std::nullopt);
            } catch (const CloudCallFailed& f) {
                throw cloud_storage_message(f.failure);
            }
            if (answer.is_object()) {
                if (auto objects = answer.find("objects"); objects != answer.end() && objects->is_array()) {
                    for (const auto& object : *objects) {
                        auto key = json_text_member(object, "key");
                        if (key.empty() || key.back() == '/') continue;  // folder markers
                        std::uint64_t size = 0;
                        // A size that is missing or not readable as a number counts as 0; the file
                        // is still listed.
                        if (auto it = object.find("sizeBytes"); it != object.end())
                            size = json_u64_value(*it).value_or(0);
                        entries.push_back({std::move(key), size});
                    }
                }
                if (auto prefixes = answer.find("prefixes"); prefixes != answer.end() && prefixes->is_array()) {
                    for (const auto& p : *prefixes) {
                        if (!p.is_string()) continue;
                        const auto& sub = p.get_ref<const std::string&>();
                        // A followed prefix must extend the current one, so each step goes deeper
                        // and an answer that names the same or a higher folder cannot send the
                        // walk in a circle.
                        if (sub != listing && sub.starts_with(listing)) stack.push_back(sub);
                    }
                }
            }
            token = json_text_member(answer, "nextPageToken");
            if (token.empty()) break;
            if (entries.size() > kMaxFolderFiles)
                throw AppError::config("The folder has over 100,000 files. Download smaller folders.");
        }
    }
    co_return entries;
}

// With base "photos/", the key "photos/2024/a.jpg" gives "2024/a.jpg". A key outside the base
// keeps its last name alone, "a.jpg".
fs::path local_relative_path_for_key(std::string_view key, std::string_view base_prefix) {
    std::string_view rest;
    if (key.starts_with(base_prefix)) {
        rest = key.substr(base_prefix.size());
    } else {
        auto slash = key.rfind('/');
        rest = slash == std::string_view::npos ? key : key.substr(slash + 1);
    }
    fs::path out;
    while (!rest.empty()) {
        auto slash = rest.find('/');
        auto piece = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        // Empty pieces from doubled slashes are skipped. A ".." piece comes back as "file", so a
        // key cannot climb out of the download folder through its own segments.
        if (!piece.empty()) out /= local_file_name_for_key(piece);
    }
    return out.empty() ? fs::path("file") : out;
}

fs::path choose_unique_local_path(const fs::path& folder, const fs::path& relative, std::set<fs::path>& chosen) {
    // A broken link or an entry that cannot be examined counts as taken.
    auto taken = [&](const fs::path& candidate) {
        // Paths picked earlier in this call may not be on disk yet, so looking in the folder alone
        // could give two files the same name.
        if (chosen.contains(candidate)) return true;
        std::error_code ec;
        return fs::symlink_status(folder / candidate, ec).type() != fs::file_type::not_found;
    };
    fs::path pick = relative;
    if (taken(relative)) {
        std::string name = relative.filename().string();
        if (name.empty()) name = "file";
        std::string stem = name, extension;
        // The number goes before the last extension: "a.tar.gz" becomes "a.tar (1).gz". A leading
        // dot does not start an extension, so ".env" becomes ".env (1)".
        if (auto dot = name.rfind('.'); dot != std::string::npos && dot != 0) {
            stem = name.substr(0, dot);
            extension = name.substr(dot);
        }
        for (int n = 1; n <= kMaxCopyNumber; ++n) {
            auto candidate = relative.parent_path() / (stem + " (" + std::to_string(n) + ")" + extension);
            if (!taken(candidate)) {
                pick = std::move(candidate);
                break;
            }
        }
    }
    chosen.insert(pick);
    return pick;
}

rt::awaitable<std::vector<TransferJob>> build_cloud_download_jobs(std::string project, std::string bucket,
                                                                  std::vector<DownloadItem> items,
                                                                  std::string base_prefix, std::string local_dir) {
    check_text_argument(project, "project");
    check_text_argument(bucket, "bucket");
    const fs::path folder(local_dir);
    std::error_code ec;
    // The error code keeps is_directory from throwing; a folder that cannot be examined gets the
    // same message as one that does not exist.
    if (!folder.is_absolute() || has_parent_component(folder) || !fs::is_directory(folder, ec))
        throw AppError::config("Choose a download folder");
    // Opened once, so that the destinations of all items are checked against the same directory.
    auto directory = open_directory_fd(folder);

    std::vector<TransferJob> jobs;
    std::set<fs::path> chosen;
    for (auto& item : items) {
        check_text_argument(item.key, "key");
        std::vector<CloudFileEntry> files;
        std::optional<std::pair<std::string, std::string>> group;  // id, name
        if (item.folder || item.key.ends_with('/')) {
            // The closing slash keeps a folder "photos" from also matching keys such as
            // "photos2/x".
            auto prefix = item.key.ends_with('/') ? item.key : item.key + "/";
            files = co_await collect_folder_files(project, bucket, prefix);
            // One new id for each folder item, shared by its files, so two folders with the same
            // last name remain separate groups.
            group.emplace(new_uuid_v4(), folder_group_name(prefix));
        } else {
            files.push_back({item.key, item.size.value_or(0)});
        }
        for (auto& file : files) {
            // The key must be read here, before it is moved into the job below.
            auto relative =
                choose_unique_local_path(folder, local_relative_path_for_key(file.key, base_prefix), chosen);
            auto destination = check_download_destination(directory, relative, false);
            auto job = new_transfer_job(TransferType::Download, kCloudProfileId, bucket, std::nullopt,
                                        std::move(file.key), (folder / relative).string(), file.size);
            job.ambrel = AmbrelTarget{project};
            job.download_destination = std::make_shared<const DownloadDestination>(std::move(destination));
            if (group) {
                job.parent_group_id = group->first;
                job.group_name = group->second;
            }
            jobs.push_back(std::move(job));
        }
    }
    // Reached when no item was given, or when the folders held nothing but folder markers.
    if (jobs.empty()) throw AppError::config("There is nothing to download here");
    co_return jobs;
}

std::vector<TransferJob> build_cloud_upload_jobs(std::vector<UploadPlanEntry> plan, const std::string& project,
                                                 const std::string& bucket) {
    std::vector<TransferJob> jobs;
    jobs.reserve(plan.size());
    for (auto& entry : plan) {
        auto job = new_transfer_job(TransferType::Upload, kCloudProfileId, bucket, std::nullopt, std::move(entry.key),
                                    entry.local_path.string(), entry.size);
        job.ambrel = AmbrelTarget{project};
        // Carried along because file_body later passes it to the body that reads the file.
        job.scanned_origin = std::move(entry.origin);
        if (entry.group_id) {
            job.parent_group_id = entry.group_id;
            job.group_name = entry.group_label;
        }
        jobs.push_back(std::move(job));
    }
    return jobs;
}

rt::awaitable<std::uint32_t> queue_cloud_jobs(App& app, std::vector<TransferJob> jobs) {
    // Counted first, since the jobs are moved away below.
    auto count = static_cast<std::uint32_t>(jobs.size());
    auto transfers = app.state<TransferManager>();
    // The app handle is attached before the jobs go in, and the queue is started once they are all
    // in it.
    transfers->attach_app_handle(app);
    co_await transfers->enqueue_transfers(std::move(jobs));
    // Cloud jobs need no storage profile; the queue takes the states when they exist.
    start_transfer_queue(transfers, app.try_state<S3ClientManager>(), app.try_state<ProfileState>());
    co_return count;
}

}  // namespace av::account
