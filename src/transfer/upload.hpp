// The upload of a job's local file: one conditional PutObject below 100 MiB, the multipart upload
// from there on. Every upload is a conditional write: it creates a key that must not exist yet, or
// replaces exactly the object version the user saw, keeping that object's attributes.
#pragma once
#include "platform/runtime/runtime.hpp"
#include "storage/client.hpp"
#include "transfer/destination.hpp"
#include "transfer/records.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace av {

class JobHandle;

// The time limit of one upload request body: 100 KiB/s at least, 60 s to 30 min; with a bandwidth
// limit at least four times the paced duration plus a minute. Saturates instead of overflowing.
std::uint64_t request_timeout_secs(std::uint64_t bytes, std::uint64_t bandwidth_limit);

// Where the upload's bytes count from: after the source's size for a copy between profiles.
std::uint64_t upload_base_position(const TransferJob& job);

// Uploads `job.local_path` to the job's bucket and key. `replaced_etag`: the version the upload
// replaces, which the object must still be; none: the key must not exist.
rt::awaitable<void> upload_local_file(JobHandle handle, S3ClientHandle client, TransferJob job,
                                      std::string content_type, std::optional<DestinationAttributes> attributes,
                                      std::optional<std::string> replaced_etag);

// The detailed text of a failed S3 request (its full text), or of any other failure.
std::string failure_detail(std::exception_ptr error);

// Ends the text of a request that timed out before S3 answered at all.
inline constexpr const char* kNoResponseAdvice =
    " with no response from S3 (check the endpoint, region, network/proxy, and TLS configuration)";

}  // namespace av
