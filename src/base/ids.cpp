#include "base/ids.hpp"

#include <uuid/uuid.h>

#include <chrono>

namespace av {

std::string new_uuid_v4() {
    uuid_t id;
    uuid_generate_random(id);
    char out[37];
    uuid_unparse_lower(id, out);
    return out;
}

std::int64_t unix_millis_now() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t unix_now_secs() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace av
