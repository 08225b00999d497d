/*
 * Parses dates and writes them back as RFC 3339 in UTC, without trailing zeros in the fraction;
 * malformed input gives an empty result.
 */
#include "base/time_text.hpp"

#include <gtest/gtest.h>

namespace av {
namespace {

TEST(Dates, InputFormatsAndRfc3339Output) {
    EXPECT_EQ(format_rfc3339(*parse_iso8601("2024-01-02T03:04:05Z")), "2024-01-02T03:04:05Z");
    EXPECT_EQ(format_rfc3339(*parse_iso8601("2024-01-02T03:04:05.000Z")), "2024-01-02T03:04:05Z");
    EXPECT_EQ(format_rfc3339(*parse_iso8601("2024-01-02T03:04:05.5Z")), "2024-01-02T03:04:05.5Z");
    // Digits past the microsecond are cut and not rounded, since rounding would give .123457.
    EXPECT_EQ(format_rfc3339(*parse_iso8601("2024-01-02T03:04:05.123456789Z")), "2024-01-02T03:04:05.123456Z");
    EXPECT_EQ(format_rfc3339(*parse_iso8601("2024-01-02T05:04:05+02:00")), "2024-01-02T03:04:05Z");
    EXPECT_EQ(format_rfc3339(*parse_http_date("Tue, 02 Jan 2024 03:04:05 GMT")), "2024-01-02T03:04:05Z");
    // In turn: no time, month 13, no zone, and a point with no digits after it.
    for (const char* bad : {"2024-01-02", "2024-13-02T03:04:05Z", "2024-01-02T03:04:05", "2024-01-02T03:04:05.Z"})
        EXPECT_FALSE(parse_iso8601(bad)) << bad;
    EXPECT_FALSE(parse_http_date("Tuesday, 02-Jan-24 03:04:05 GMT"));
}

}  // namespace
}  // namespace av
