// The UTC stamp of a run's start that names what one run leaves at a destination (an image set's
// folder): "%Y-%m-%dT%H%M%SZ", which sorts by time.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace av::runs {

std::string run_stamp(std::int64_t started_at);

// True for a text that is exactly such a stamp of a valid time.
bool is_run_stamp(std::string_view name);

}  // namespace av::runs
