// The download road of a job: GetObject (once more in the bucket's real region when it fails),
// the body streamed under the bandwidth limit into a temporary file beside the destination, and
// the move into place under the job lock, so that a cancelled or removed job never replaces it.
#pragma once
#include "platform/runtime/runtime.hpp"
#include "storage/storage_context.hpp"
#include "transfer/job_run.hpp"

#include <cstdint>

namespace av {

// What one request of a large download fetches: objects of two such ranges or more come in ranges,
// several at once (the part concurrency).
inline constexpr std::uint64_t kDownloadRangeBytes = 32u << 20;

rt::awaitable<void> run_download(JobContext& context, const TransferJob& job, BucketHandle& bucket);

namespace testing {
// Another range size, so that a small object is large; kDownloadRangeBytes restores it.
void set_download_range_bytes(std::uint64_t bytes);
}  // namespace testing

}  // namespace av
