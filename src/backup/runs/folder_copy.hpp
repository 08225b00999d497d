// The folder copy of a run (a folder on this computer, on a connection or in a bucket, kept as
// files at the destination, plain or encrypted): the engine and the remotes of both sides, the
// encrypted-files layer, the bucket's versioning, then the copy step.
#pragma once
#include "backup/plans/records.hpp"
#include "backup/runs/run_context.hpp"
#include "platform/runtime/runtime.hpp"

namespace av::runs {

// Never throws.
rt::awaitable<plans::RunRecord> run_folder_copy(const RunContext& context);

}  // namespace av::runs
