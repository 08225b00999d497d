// The folder copy of a run (a folder on this computer, on a connection or in a bucket, kept as
// files at the destination, plain or encrypted): the engine and the remotes of both sides, the
// encrypted-files layer, the bucket's versioning, then the copy step. The dumps of a database run
// take the same road into encrypted files.
#pragma once
#include "backup/plans/records.hpp"
#include "backup/runs/engine/run_context.hpp"
#include "platform/runtime/runtime.hpp"

#include <filesystem>

namespace av::runs {

// Never throws.
rt::awaitable<plans::RunRecord> run_folder_copy(const RunContext& context);

// A database run into an encrypted-files destination: the dump folder as it is, through the crypt
// layer with plain folder names. Never throws.
rt::awaitable<plans::RunRecord> copy_dumps_to_encrypted_files(const RunContext& context,
                                                              const std::filesystem::path& dump_folder);

}  // namespace av::runs
