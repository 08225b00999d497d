// Readings of the wall clock that records, tokens and schedules carry.
#pragma once
#include <cstdint>

namespace av {

// Milliseconds since the Unix epoch (UTC).
std::int64_t unix_millis_now();
// Whole seconds since the Unix epoch (UTC).
std::int64_t unix_now_secs();

}  // namespace av
