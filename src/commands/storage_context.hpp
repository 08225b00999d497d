// What the storage commands share: the active-profile guard, the bucket client resolution with
// its region rule and one-time region discovery, and small text rules.
#pragma once
#include <string_view>

namespace av {

// The text without Unicode white space (the White_Space property) at either end.
std::string_view trim_white_space(std::string_view text);

}  // namespace av
