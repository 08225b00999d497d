// Commands that change or inspect single objects in place: permissions, metadata, content type,
// copy and move (server side, in one request or in parts), download and upload of one object,
// and deletion.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace av {

class CommandRegistry;

// A media type of at most 255 bytes, trimmed, with type, subtype, parameter names and the charset
// value in lower case; ConfigError otherwise.
std::string normalize_content_type(std::string_view text);

void register_operation_commands(CommandRegistry& registry);

}  // namespace av
