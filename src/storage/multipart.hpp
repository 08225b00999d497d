// What every multipart writer shares: the part plan, fixed by the object size alone, and the abort
// guard, which makes sure an upload that was started but not completed is aborted exactly once,
// also when the task that owns it fails, is cancelled or is dropped.
#pragma once
#include "platform/runtime/runtime.hpp"
#include "platform/s3/s3.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace av {

// The log target of multipart uploads, whichever writer runs them.
inline constexpr std::string_view kMultipartLogTarget = "ambrel_data_lib::s3::multipart";

inline constexpr std::uint32_t kMaxMultipartParts = 10'000;
inline constexpr std::uint64_t kMinMultipartPartSize = 134'217'728;  // 128 MiB
inline constexpr std::uint64_t kMultipartPartGranularity = 1'048'576;
inline constexpr std::uint64_t kMaxMultipartObjectSize = 50'000'000'000'000;

struct PartRange {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::int32_t part_number = 0;
};

struct MultipartPlan {
    std::vector<PartRange> parts;  // part-number order
    std::uint64_t part_size = 0;   // every part but the last has exactly this length
};

// ConfigError for an empty object or one above 50,000,000,000,000 bytes.
MultipartPlan plan_multipart_parts(std::uint64_t size);

class MultipartAbortGuard;

// Takes the upload id out of the guard and sends AbortMultipartUpload within `limit` (60 seconds).
// Nothing when the guard is not armed. S3Error on failure. The request finishes even when the
// caller is cancelled meanwhile.
rt::awaitable<void> abort_multipart_upload(MultipartAbortGuard& guard,
                                           std::chrono::milliseconds limit = std::chrono::seconds(60));

// Owned by the task that runs one multipart upload. Armed while the upload is open; the owner
// disarms it after CompleteMultipartUpload succeeded. Released while still armed, it starts a
// best-effort abort in the background.
class MultipartAbortGuard {
public:
    MultipartAbortGuard(std::shared_ptr<const s3::S3Client> client, std::string bucket, std::string key,
                        std::string upload_id);
    ~MultipartAbortGuard();
    MultipartAbortGuard(MultipartAbortGuard&& other) noexcept;
    MultipartAbortGuard& operator=(MultipartAbortGuard&&) = delete;
    MultipartAbortGuard(const MultipartAbortGuard&) = delete;
    MultipartAbortGuard& operator=(const MultipartAbortGuard&) = delete;

    bool armed() const { return upload_id_.has_value(); }
    void disarm() { upload_id_.reset(); }

    const std::string& bucket() const { return bucket_; }
    const std::string& key() const { return key_; }

private:
    friend rt::awaitable<void> abort_multipart_upload(MultipartAbortGuard& guard, std::chrono::milliseconds limit);
    friend void schedule_multipart_abort(MultipartAbortGuard& guard);

    std::shared_ptr<const s3::S3Client> client_;
    std::string bucket_;
    std::string key_;
    std::optional<std::string> upload_id_;
};

MultipartAbortGuard new_multipart_abort_guard(std::shared_ptr<const s3::S3Client> client, std::string bucket,
                                              std::string key, std::string upload_id);

// Run when an armed guard is released: starts `best_effort_abort_task` without waiting for it.
void schedule_multipart_abort(MultipartAbortGuard& guard);

// Aborts the upload; a failure is only logged.
rt::awaitable<void> best_effort_abort_task(std::shared_ptr<const s3::S3Client> client, std::string bucket,
                                           std::string key, std::string upload_id);

}  // namespace av
