// The body of every transfer job without a cloud target: checks the job, chooses the bucket's
// region and client, and runs one of four roads (web import, copy between profiles, download,
// upload of a local file), retrying a failed upload once in the bucket's real region.
#pragma once
#include "credentials/profile.hpp"
#include "platform/runtime/runtime.hpp"
#include "storage/client.hpp"
#include "transfer/job_handle.hpp"
#include "transfer/manager.hpp"
#include "transfer/records.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace av {

// What a run works with.
struct JobContext {
    JobHandle handle;  // the job being run
    TransferServices services;
    Profile profile;  // the job's profile, with its secret
    TransferTiming timing;
};

rt::awaitable<void> run_transfer_job(JobContext& context, TransferJob job);

// The runner of jobs without a cloud target: looks the job's profile up, then runs the job.
TransferRunner default_transfer_runner();

// The region to retry in: the discovered one, only when it differs from the one used.
std::optional<std::string> pick_retry_region(const std::optional<std::string>& discovered,
                                             const std::optional<std::string>& used);

// The jobs of a folder sync, one per planned entry, grouped as "Folder sync".
struct SyncPlanEntry {
    std::string key;
    SyncSource source;
};
std::vector<TransferJob> build_folder_sync_jobs(const std::vector<SyncPlanEntry>& entries,
                                                const std::string& profile_id, const std::string& bucket,
                                                const std::optional<std::string>& region, const std::string& group_id);

}  // namespace av
