// Case-insensitive matching of names typed in any script.
#pragma once
#include <string>
#include <string_view>

namespace av {

// The Unicode default lower-case mapping, the same whatever the locale (never the Turkish dotless
// i; a final sigma becomes "ς"). Bytes that are not UTF-8 pass through unchanged.
std::string unicode_lower(std::string_view text);

}  // namespace av
