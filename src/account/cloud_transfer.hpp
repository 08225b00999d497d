// The body of every transfer job with a cloud target: uploads (one presigned PUT, or parts four at
// a time completed with their ETags, recorded as pending until completed) and downloads (ranged GETs
// of fresh links into a temporary file, committed under the job lock). The transfer manager runs it
// as its cloud runner.
#pragma once
#include "platform/runtime/runtime.hpp"
#include "transfer/manager.hpp"
#include "transfer/records.hpp"

#include <cstddef>
#include <memory>

namespace av::account {

// The fixed profile id of cloud jobs.
inline constexpr const char* kCloudProfileId = "ambrel-account";
// Parts of one multipart upload in flight at once, whatever the part-concurrency setting.
inline constexpr std::size_t kCloudPartsAtOnce = 4;
// Part numbers whose links are asked for at once.
inline constexpr std::size_t kCloudLinkBatch = 100;

// Throws AppError; the manager turns it into the job's Failed text. A download completes itself.
rt::awaitable<void> run_cloud_transfer(std::shared_ptr<TransferManager> manager, TransferJob job);

// What TransferManager::set_cloud_runner takes.
TransferRunner cloud_transfer_runner();

}  // namespace av::account
