// File preview: cloud objects downloaded into the private folder "ambrel-temp" of the storage
// folder, registered under a preview id and served to the web view on the "ambrelpreview" scheme
// with byte ranges. Also the ranged fetch of storage links that every cloud download uses.
#pragma once
#include "base/json.hpp"
#include "platform/http/http.hpp"
#include "platform/runtime/runtime.hpp"
#include "transfer/body_pipe.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace av::account {

inline constexpr std::chrono::seconds kBodyChunkLimit{60};

// An answer of a storage link whose body is being read; dropping it stops the request.
struct DownloadBody {
    std::shared_ptr<BodyPipe> pipe;
    PipeTask task;
    bool range_ignored = false;  // asked from an offset, sent from the start
};
// One GET of a storage link from `start` ("range: bytes={start}-" when above 0). `body` for a 2xx
// answer; otherwise a retry: `status` 403/408/429/5xx, none when no answer came within `limit`.
// Another status throws S3Error "Ambrel Object Storage answered {}.".
struct RangeFetch {
    std::optional<DownloadBody> body;
    std::optional<int> status;
};
rt::awaitable<RangeFetch> fetch_download_range(std::string link, std::uint64_t start,
                                               std::chrono::steady_clock::duration limit = kBodyChunkLimit);
// The next chunk, none at the end of the body. A read error or `limit` without data throws
// BodyFailed (a failed attempt of the caller).
struct BodyFailed {};
rt::awaitable<std::optional<std::string>> next_body_chunk(DownloadBody& body,
                                                          std::chrono::steady_clock::duration limit = kBodyChunkLimit);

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
