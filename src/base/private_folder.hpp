// Folders that hold secrets or a user's data while it waits: only their owner may list or enter them.
#pragma once
#include <filesystem>

namespace av {

// Makes `folder` (its parents as usual) with mode 0700, or sets an existing one to 0700, so a
// folder made earlier with a looser mode does not stay open. Throws AppError (IoError). Blocks.
void make_private_folder(const std::filesystem::path& folder);

// Removes `folder` with everything in it, when it is there, and makes it again, private and
// empty: the work folder of a run, which may hold what an earlier run left. Throws AppError. Blocks.
void make_empty_private_folder(const std::filesystem::path& folder);

// Removes a work folder with everything in it. One that cannot go only costs space until the next
// run empties it, so a failure is not reported. Blocks.
void remove_work_folder(const std::filesystem::path& folder);

}  // namespace av
