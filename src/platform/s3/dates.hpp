// Date-time texts of the S3 API: ISO 8601 in XML, IMF-fixdate in Last-Modified.
#pragma once
#include "platform/s3/s3.hpp"

#include <optional>
#include <string_view>

namespace av::s3::detail {

// "2024-01-02T03:04:05Z", with an optional fraction and a "Z" or "+hh:mm" zone.
std::optional<Timestamp> parse_iso8601(std::string_view text);
// "Tue, 02 Jan 2024 03:04:05 GMT"
std::optional<Timestamp> parse_http_date(std::string_view text);

}  // namespace av::s3::detail
