// The folder each entry of a database or image plan (a database, a machine, a volume) keeps at a
// destination. A folder is given once and remembered in the destination's state: it never moves
// when other entries come or go, and no two entries, however their names look alike, ever share
// one, so no entry's pruning counts another's files.
#pragma once
#include "backup/plans/records.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace av::plans {

// A name made safe for a file or folder (the caller's rule: `safe_file_stem`, or with "/" as "-").
using SafeName = std::function<std::string(std::string_view)>;

// One folder per entry (the entries distinct), in their order. A remembered folder is kept; a new
// entry gets its safe name when no other entry has or wants it, else the safe name, "-" and the
// first 8 hex digits of the entry's SHA-256, with "-2", "-3"... after it while that too is taken.
// An entry whose name is already safe takes precedence over look-alikes for its own name.
std::vector<std::string> distinct_entry_folders(const std::vector<std::string>& entries, const SafeName& safe_name,
                                                const EntryFolders& remembered = {});

// The remembered folders of a destination's run state (none when the plan has no such state).
EntryFolders remembered_folders(const SyncJob& job, const std::string& target_id);

}  // namespace av::plans
