/*
 * Reads the system's wall clock, which can be set back, so a later reading may be the smaller one.
 */
#include "base/clock.hpp"

#include <chrono>

namespace av {

std::int64_t unix_millis_now() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t unix_now_secs() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace av
