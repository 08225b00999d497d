// Identifiers and clock readings that records of every module carry.
#pragma once
#include <cstdint>
#include <string>

namespace av {

// A random version 4 UUID in its 36-character lower-case form.
std::string new_uuid_v4();
// Milliseconds since the Unix epoch (UTC).
std::int64_t unix_millis_now();
// Whole seconds since the Unix epoch (UTC).
std::int64_t unix_now_secs();

}  // namespace av
