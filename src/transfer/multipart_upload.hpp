// The multipart upload of a file of 100 MiB or more: parts sent several at once with retries, a
// plain upload's state kept in its job so that it continues after a failure or a restart, the
// conditional completion and the check of the stored object.
#pragma once
#include "platform/runtime/runtime.hpp"
#include "platform/s3/s3.hpp"
#include "storage/client.hpp"
#include "transfer/destination.hpp"
#include "transfer/job_handle.hpp"
#include "transfer/manager.hpp"
#include "transfer/records.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace av {

// `replaced_etag` as for upload_local_file: the completion's If-Match, else If-None-Match "*".
rt::awaitable<void> upload_multipart(JobHandle handle, S3ClientHandle client, TransferJob job, std::string content_type,
                                     std::optional<DestinationAttributes> attributes, std::uint64_t size,
                                     std::optional<std::string> replaced_etag);

// Aborts the multipart upload that a job kept on the server for its resume, once the job is to go.
// True when the server no longer holds it (aborted now, or gone already); a failure is logged.
rt::awaitable<bool> abort_kept_upload(TransferServices services, TransferJob job);

// Whether another attempt of a failed ListParts or UploadPart may succeed.
bool is_transient_s3_error(const s3::S3Failure& failure);

// The modification time of a file in Unix milliseconds; nothing when it cannot be read.
std::optional<std::int64_t> modified_millis(const std::filesystem::path& path);

}  // namespace av
