/*
 * Converts between date-time texts and UTC time points with microseconds. Both parsers check the
 * separators at fixed positions, read the digits through one helper and build the result through
 * another that rejects impossible dates. Malformed text gives nullopt instead of an exception.
 */
#include "base/time_text.hpp"

#include <array>
#include <charconv>
#include <cstdio>

namespace av {

std::string format_rfc3339(UtcTime time) {
    using namespace std::chrono;
    // Rounding down, not toward zero, keeps the time of day from going negative before 1970: one
    // microsecond before the epoch is 1969-12-31T23:59:59.999999Z.
    auto day = floor<days>(time);
    year_month_day ymd{day};
    hh_mm_ss hms{time - day};
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
    std::string out = buf;
    auto micros = hms.subseconds().count();
    // Half a second is 500000, printed as ".500000" and trimmed to ".5". As the value is not zero,
    // the trimming stops at a digit before it reaches the point.
    if (micros != 0) {
        std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(micros));
        std::string fraction = buf;
        while (fraction.back() == '0') fraction.pop_back();
        out += fraction;
    }
    return out + "Z";
}

namespace {

// Reads a field of fixed width. The whole field must be consumed, so "1:" fails where two digits
// are expected.
bool number(std::string_view text, std::size_t pos, std::size_t len, int& out) {
    if (pos + len > text.size()) return false;
    auto first = text.data() + pos;
    auto [end, ec] = std::from_chars(first, first + len, out);
    return ec == std::errc() && end == first + len;
}

std::optional<UtcTime> make_time(int y, int mo, int d, int h, int mi, int s, std::chrono::microseconds frac) {
    using namespace std::chrono;
    year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
    // Second 60 is let through for leap seconds and carries over: 23:59:60 becomes 00:00:00 of the
    // next day.
    if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
    return UtcTime(sys_days(ymd)) + hours(h) + minutes(mi) + seconds(s) + frac;
}

}  // namespace

std::optional<UtcTime> parse_iso8601(std::string_view text) {
    int y, mo, d, h, mi, s;
    // Nineteen characters of date and time plus at least one of zone make 20, so every fixed
    // position, text[19] included, can be read.
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') ||
        text[13] != ':' || text[16] != ':')
        return std::nullopt;
    if (!number(text, 0, 4, y) || !number(text, 5, 2, mo) || !number(text, 8, 2, d) || !number(text, 11, 2, h) ||
        !number(text, 14, 2, mi) || !number(text, 17, 2, s))
        return std::nullopt;
    std::size_t pos = 19;
    std::chrono::microseconds frac{0};
    if (text[pos] == '.') {
        ++pos;
        // The first digit counts 100,000 microseconds and each further one a tenth of that: ".25"
        // gives 200,000 + 50,000. After six digits the scale is 0, so the rest are read but
        // dropped, without rounding.
        long long scale = 100000;
        std::size_t start = pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            if (scale > 0) frac += std::chrono::microseconds((text[pos] - '0') * scale);
            scale /= 10;
            ++pos;
        }
        if (pos == start) return std::nullopt;
    }
    std::chrono::minutes offset{0};
    std::string_view zone = text.substr(pos);
    if (zone == "Z" || zone == "z") {
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
        int oh, om;
        if (!number(zone, 1, 2, oh) || !number(zone, 4, 2, om)) return std::nullopt;
        offset = std::chrono::minutes(oh * 60 + om);
        if (zone[0] == '-') offset = -offset;
    } else {
        return std::nullopt;
    }
    auto t = make_time(y, mo, d, h, mi, s, frac);
    if (!t) return std::nullopt;
    // The text holds local time, so the offset is taken off to reach UTC: 03:04:05+02:00 becomes
    // 01:04:05Z.
    return *t - offset;
}

std::optional<UtcTime> parse_http_date(std::string_view text) {
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    static constexpr std::array<std::string_view, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // With the length fixed at 29, all the positions below exist. The weekday name is passed over
    // without being compared to the date.
    if (text.size() != 29 || text[3] != ',' || text.substr(25) != " GMT") return std::nullopt;
    int d, y, h, mi, s;
    if (!number(text, 5, 2, d) || !number(text, 12, 4, y) || !number(text, 17, 2, h) || !number(text, 20, 2, mi) ||
        !number(text, 23, 2, s) || text[19] != ':' || text[22] != ':')
        return std::nullopt;
    std::string_view mon = text.substr(8, 3);
    int mo = 0;
    for (std::size_t i = 0; i < months.size(); ++i)
        if (months[i] == mon) mo = static_cast<int>(i) + 1;
    if (mo == 0) return std::nullopt;
    return make_time(y, mo, d, h, mi, s, std::chrono::microseconds(0));
}

}  // namespace av
