// The reason phrases of HTTP status codes as registered with IANA, for texts that name a status.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace av::http {

// The registered phrase of a code ("Not Found" for 404); nothing for an unregistered one.
std::optional<std::string_view> reason_phrase(int status);
// "404 Not Found"; a code without a registered phrase is followed by "<unknown status code>".
std::string status_text(int status);

}  // namespace av::http
