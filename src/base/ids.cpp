/*
 * Takes a random UUID from libuuid and returns its text.
 */
#include "base/ids.hpp"

#include <uuid/uuid.h>

namespace av {

std::string new_uuid_v4() {
    uuid_t id;
    uuid_generate_random(id);
    // 36 characters plus the terminating null.
    char out[37];
    uuid_unparse_lower(id, out);
    return out;
}

}  // namespace av
