/*
 * Writes and recognises run stamps through the dump timestamp helpers, so both share one format.
 */
#include "backup/runs/run_stamps.hpp"

#include "backup/engines/markers.hpp"

namespace av::runs {

std::string run_stamp(std::int64_t started_at) { return backup::dump_timestamp(started_at); }

bool is_run_stamp(std::string_view name) { return backup::dump_timestamp_time(name).has_value(); }

}  // namespace av::runs
