// File preview: cloud objects downloaded into the private folder "ambrel-temp" of the storage
// folder, registered under a preview id and served to the web view on the "ambrelpreview" scheme
// with byte ranges. Also the ranged fetch of storage links that every cloud download uses.
#pragma once
#include "base/json.hpp"
#include "platform/http/http.hpp"
#include "platform/runtime/runtime.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace av::account {

// One GET of a storage link from `start`. Retry: no answer (no status) or 403/408/429/5xx. Another
// non-2xx status throws S3Error "Ambrel Object Storage answered {}.". `on_start` learns before the
// first piece whether the server ignored the range (sent the object from its start); `on_piece`
// gets the body. A body stalled for 60 seconds or cut is a Retry.
struct RangeFetch {
    bool complete = false;
    std::optional<int> status;
};
rt::awaitable<RangeFetch> fetch_download_range(std::string link, std::uint64_t start,
                                               std::function<void(bool range_ignored)> on_start,
                                               std::function<void(std::string_view)> on_piece);

struct DownloadedFile {
    std::string id;
    std::filesystem::path path;
    std::string content_type;
    std::uint64_t size = 0;
};
// Throws AppError; the folder it made is gone again on failure.
rt::awaitable<DownloadedFile> download_cloud_file_to_temp(std::string subfolder, std::string project,
                                                          std::string bucket, std::string key,
                                                          std::optional<std::uint64_t> limit);

inline constexpr std::uint64_t kPreviewLimit = 536870912;
inline constexpr std::uint64_t kPreviewRangeBytes = 8388608;

// {"id","url","contentType","size","name"}
rt::awaitable<Json> open_preview(std::string project, std::string bucket, std::string key);
void remove_preview_entry(const std::string& id);
// Removes "ambrel-temp" and forgets every preview; never fails.
void clear_preview_files();
// ConfigError "The app data folder is not available" before the setup step.
std::filesystem::path preview_temp_dir();

struct PreviewResponse {
    int status = 0;
    http::Headers headers;
    std::string body;
};
// `path` is the request URL's path, `range` the value of its Range header.
PreviewResponse serve_preview_request(std::string_view path, const std::optional<std::string>& range);

}  // namespace av::account
