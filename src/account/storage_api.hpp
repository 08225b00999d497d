// What every cloud transfer shares: paths of a project's bucket, the storage operations (start,
// part links, complete, abort, download link), the check of every storage link, the user's text
// for a failed storage call, and the pending-uploads file "ambrel-pending-uploads.json".
#pragma once
#include "account/proxy.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "platform/http/web_url.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace av::account {

std::string cloud_project_path(std::string_view project, std::string_view bucket);
std::optional<std::uint64_t> json_u64_value(const Json& value);
// The member's text; empty when it is missing or not a text.
std::string json_text_member(const Json& value, const char* name);

struct PendingUpload {
    std::string project_id;
    std::string bucket;
    std::string key;
    std::string upload_id;
};

struct PartLink {
    std::uint32_t number = 0;
    std::string url;
};

struct DownloadLink {
    std::optional<std::uint64_t> size;
    WebUrl link;
    std::string content_type;
};

// Throw AppError (cloud_storage_message of the failure).
rt::awaitable<Json> create_cloud_upload(std::string project, std::string bucket, std::string key, std::uint64_t size,
                                        std::string content_type);
rt::awaitable<std::vector<PartLink>> presign_upload_parts(std::string project, std::string bucket,
                                                          std::string upload_id, std::string key,
                                                          std::vector<std::uint32_t> numbers);
rt::awaitable<void> complete_cloud_upload(std::string project, std::string bucket, std::string upload_id,
                                          std::string key, std::vector<std::pair<std::uint32_t, std::string>> parts);
rt::awaitable<DownloadLink> presign_cloud_download(std::string project, std::string bucket, std::string key);
// True when the upload is gone from the server (aborted now, or already).
rt::awaitable<bool> abort_cloud_upload(PendingUpload upload);
std::vector<std::pair<std::string, std::string>> read_upload_headers(const Json& answer);

// Throws AppError AccessDenied "invalid storage link" or "the storage link points to an unknown
// server".
WebUrl check_storage_link(std::string_view text);

std::string cloud_failure_text(const CloudFailure& failure);
AppError cloud_storage_message(const CloudFailure& failure);

std::optional<std::filesystem::path> pending_uploads_path();
std::vector<PendingUpload> load_pending_uploads();
void add_pending_upload(const PendingUpload& entry);
void remove_pending_upload(const std::string& upload_id);
rt::awaitable<void> abort_pending_uploads();

// Holds a started multipart upload until it completes: dropped while armed, it aborts the upload
// on the server in the background and forgets its pending entry once that succeeded.
class UploadAbortGuard {
public:
    explicit UploadAbortGuard(PendingUpload upload) : upload_(std::move(upload)) {}
    ~UploadAbortGuard();
    UploadAbortGuard(const UploadAbortGuard&) = delete;
    UploadAbortGuard& operator=(const UploadAbortGuard&) = delete;

private:
    friend void disarm_upload_guard(UploadAbortGuard& guard);
    std::optional<PendingUpload> upload_;
};
// The upload completed: its pending entry goes, nothing is sent.
void disarm_upload_guard(UploadAbortGuard& guard);

}  // namespace av::account
