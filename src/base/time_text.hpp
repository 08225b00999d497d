// Date-time texts: ISO 8601 (S3 listings, stored records, the engines' output, the page's dates),
// RFC 3339 in UTC as this program writes it, and IMF-fixdate (HTTP headers).
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace av {

// Date-times at microsecond precision.
using UtcTime = std::chrono::sys_time<std::chrono::microseconds>;

// "2024-01-02T03:04:05Z", with an optional fraction and a "Z" or "+hh:mm" zone.
std::optional<UtcTime> parse_iso8601(std::string_view text);
// "Tue, 02 Jan 2024 03:04:05 GMT"
std::optional<UtcTime> parse_http_date(std::string_view text);
// RFC 3339 in UTC with "Z"; the fraction only when not zero, trailing zeros trimmed.
std::string format_rfc3339(UtcTime time);

}  // namespace av
