// The filter rules every file copy of a run hands rclone: two fixed rules that keep the archive
// folder and the run marker out of every copy, then the plan's exclude and include patterns.
#pragma once
#include "backup/plans/records.hpp"

#include <string>
#include <vector>

namespace av::runs {

// "--filter" "- /.ambrel-archive/**" "--filter" "- /.ambrel-run.json".
std::vector<std::string> base_filter_args();
// The fixed rules, each exclude as "- p", each include as "+ p", and "- **" after any include.
std::vector<std::string> build_filter_args(const plans::JobSpec& spec);

}  // namespace av::runs
