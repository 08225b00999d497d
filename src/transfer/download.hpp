// The download road of a job: GetObject (once more in the bucket's real region when it fails),
// the body streamed under the bandwidth limit into a temporary file beside the destination, and
// the move into place under the job lock, so that a cancelled or removed job never replaces it.
#pragma once
#include "platform/runtime/runtime.hpp"
#include "storage/storage_context.hpp"
#include "transfer/job_run.hpp"

namespace av {

rt::awaitable<void> run_download(JobContext& context, const TransferJob& job, BucketHandle& bucket);

}  // namespace av
