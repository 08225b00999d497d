// The argument check and the local file-name rule of every cloud file command.
#pragma once
#include <string>
#include <string_view>

namespace av::account {

// ConfigError "Invalid {name}": empty, over 1,024 bytes, or a control character.
void check_text_argument(std::string_view value, std::string_view name);
std::string sanitize_file_name_chars(std::string_view text);
// A safe local name from the key's last segment; never empty.
std::string local_file_name_for_key(std::string_view key);

}  // namespace av::account
