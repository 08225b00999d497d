// The dated run-folder copy step: every run makes a complete copy of the source in a folder of
// its own under the destination, named after the run's start (UTC). Unchanged files are copied on
// the server from the previous complete folder where the destination can do so. A folder counts
// as a kept copy only once it is finished and verified, and only then are older folders beyond
// `keep` removed, so a failed or cancelled run never takes away the last good copy.
#pragma once
#include "backup/runs/steps/copy_tally.hpp"

namespace av::runs {

// Never throws: every ending is the run's record.
rt::awaitable<plans::RunRecord> run_folder_copy_step(CopyJob job);

}  // namespace av::runs
