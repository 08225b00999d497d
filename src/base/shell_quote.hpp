// A value as one word of a POSIX shell command: single-quoted, with each ' written as '\''.
#pragma once
#include <string>
#include <string_view>

namespace av {

std::string shell_quote(std::string_view text);

}  // namespace av
