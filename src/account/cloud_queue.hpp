// Cloud files and folders turned into transfer jobs: downloads (folders listed through the storage
// API, unique local names, checked destinations) and uploads (from an upload plan), queued on the
// transfer manager as cloud jobs.
#pragma once
#include "platform/runtime/runtime.hpp"
#include "transfer/records.hpp"
#include "transfer/upload_plan.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace av {
class App;
}

namespace av::account {

struct DownloadItem {
    std::string key;
    std::optional<std::uint64_t> size;
    bool folder = false;
};

struct CloudFileEntry {
    std::string key;
    std::uint64_t size = 0;
};
// Every file below `prefix`, sub-folders first found last listed first. AppError.
rt::awaitable<std::vector<CloudFileEntry>> collect_folder_files(std::string project, std::string bucket,
                                                                std::string prefix);

// The key below `base_prefix` (or its last name) as a relative local path of safe names; never empty.
std::filesystem::path local_relative_path_for_key(std::string_view key, std::string_view base_prefix);
// `relative` when neither chosen in this call nor present in `folder`, else "name (n).ext"; the
// result joins `chosen`.
std::filesystem::path choose_unique_local_path(const std::filesystem::path& folder,
                                               const std::filesystem::path& relative,
                                               std::set<std::filesystem::path>& chosen);

// The jobs of `ambrel_queue_download`; nothing is queued. AppError.
rt::awaitable<std::vector<TransferJob>> build_cloud_download_jobs(std::string project, std::string bucket,
                                                                  std::vector<DownloadItem> items,
                                                                  std::string base_prefix, std::string local_dir);
// One cloud upload job per planned file.
std::vector<TransferJob> build_cloud_upload_jobs(std::vector<UploadPlanEntry> plan, const std::string& project,
                                                 const std::string& bucket);

// Queues the jobs on the app's transfer manager (whose cloud runner runs them) and starts the
// queue; the number queued.
rt::awaitable<std::uint32_t> queue_cloud_jobs(App& app, std::vector<TransferJob> jobs);

}  // namespace av::account
