// The road of a copy between two profiles (and of a restore of an older object version): the
// source object is read with a conditional GetObject, checked against what was queued, gathered
// in a private temporary file under the bandwidth limit, and uploaded to the destination with its
// content headers and user metadata. Nothing is ever copied server-side: the two profiles may
// live on different services.
#pragma once
#include "credentials/profile.hpp"
#include "platform/runtime/runtime.hpp"
#include "transfer/job_run.hpp"

namespace av {

// Passes only while the source was made in this run and neither profile changed since
// (ConfigError "Copy profile settings changed or the app restarted. Copy the objects again.").
void verify_copy_profile_identity(const RemoteSource& source, const Profile& source_profile,
                                  const Profile& destination_profile);

rt::awaitable<void> run_remote_copy(JobContext& context, const TransferJob& job);

}  // namespace av
