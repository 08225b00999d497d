// The media type of an object by the extension of its name.
#pragma once
#include <string>
#include <string_view>

namespace av {

// The type registered for the extension of the last path segment of `name` (an object key or a
// local path), compared without case; "application/octet-stream" when there is no extension or
// no type for it. A name that begins with its only dot (".bashrc") has no extension.
std::string guess_content_type(std::string_view name);

}  // namespace av
