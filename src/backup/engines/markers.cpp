/*
 * Names what a run leaves at a destination by its UTC time, reads such times back out of names,
 * and runs rclone to write the run marker and to check copied files. The names rest on a pair of
 * opposite calendar conversions: format_time goes from seconds to a civil date, read_stamp checks
 * the fields and goes back to seconds. The name parsers add their own rules on length and suffix
 * around read_stamp. Dump names pass through safe_file_stem both when made and when recognised, so
 * both sides agree on the lead.
 */
#include "backup/engines/markers.hpp"

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>

namespace av::backup {
namespace {

struct CivilTime {
    long long year;
    unsigned month, day, hour, minute, second;
};

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
CivilTime civil_from_unix(std::int64_t t) {
    long long days = t / 86400;
    long long secs = t % 86400;
    // Division rounds toward zero, so times before 1970 need a step back: -1 gives day 0 and
    // second -1, corrected to day -1 and second 86399, which is 1969-12-31 23:59:59.
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    // Such a time is shown as the start of 1970, which keeps the year short enough for the fixed
    // buffers of the formatting functions.
    if (days < -96465658LL || days > 95026601LL) {  // outside years -262143..262142
        days = 0;
        secs = 0;
    }
    // Counts days from 0000-03-01 instead. With years starting in March the leap day comes last,
    // and the 400-year eras of 146097 days all look alike.
    long long z = days + 719468;
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    long long doe = z - era * 146097;
    // Takes out the leap days before dividing by 365. For 2000-02-29 (day 11016) doe is 146096, so
    // yoe is (146096 - 100 + 4 - 1) / 365 = 399, y is 1999, doy 365, mp 11, and the result is day
    // 29 of month 2.
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long y = yoe + era * 400;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    // January and February close the March-based year, so they belong to the next civil year.
    return {m <= 2 ? y + 1 : y,
            m,
            d,
            static_cast<unsigned>(secs / 3600),
            static_cast<unsigned>(secs % 3600 / 60),
            static_cast<unsigned>(secs % 60)};
}

// The inverse of the date part of civil_from_unix. The caller must pass a valid month and day. For
// 1970-01-01 the year becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 -
// 719468 is 0.
std::int64_t days_from_civil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    long long era = (y >= 0 ? y : y - 399) / 400;
    long long yoe = y - era * 400;
    // (153 * n + 2) / 5 is the number of days before the n-th month after March: 0, 31, 61, 92 and
    // so on.
    long long doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

std::string year_text(long long year) {
    char buffer[32];
    // Years outside 0 to 9999 get a sign, as in "+10000" or "-0005". read_stamp takes four plain
    // digits, so names with such years are not read back.
    if (year >= 0 && year <= 9999)
        std::snprintf(buffer, sizeof buffer, "%04lld", year);
    else
        std::snprintf(buffer, sizeof buffer, "%+05lld", year);
    return buffer;
}

std::string format_time(std::int64_t t, bool dump) {
    auto c = civil_from_unix(t);
    char rest[40];
    if (dump)
        std::snprintf(rest, sizeof rest, "-%02u-%02uT%02u%02u%02uZ", c.month, c.day, c.hour, c.minute, c.second);
    else
        std::snprintf(rest, sizeof rest, "-%02u-%02u_%02u%02u%02u", c.month, c.day, c.hour, c.minute, c.second);
    return year_text(c.year) + rest;
}

bool read_digits(std::string_view text, std::size_t pos, std::size_t count, unsigned& out) {
    // `out` holds a usable number only when the result is true: a bad character leaves it half
    // built.
    if (pos + count > text.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
        out = out * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return true;
}

// "YYYY-MM-DD" + sep + "HHMMSS" at the start of `text` (17 characters); its Unix time.
std::optional<std::int64_t> read_stamp(std::string_view text, char separator) {
    unsigned y, mo, d, h, mi, s;
    // Length comes first, since the separators are then read by index. Text after the 17
    // characters is accepted here; callers that need an exact name must check the length
    // themselves.
    if (text.size() < 17 || !read_digits(text, 0, 4, y) || text[4] != '-' || !read_digits(text, 5, 2, mo) ||
        text[7] != '-' || !read_digits(text, 8, 2, d) || text[10] != separator || !read_digits(text, 11, 2, h) ||
        !read_digits(text, 13, 2, mi) || !read_digits(text, 15, 2, s))
        return std::nullopt;
    static constexpr unsigned days_in[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // February passes with 29 days here and is narrowed by the leap year test below. The range
    // checks also guard days_from_civil and the table index.
    if (mo < 1 || mo > 12 || d < 1 || d > days_in[mo - 1] || h > 23 || mi > 59 || s > 59) return std::nullopt;
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (mo == 2 && d == 29 && !leap) return std::nullopt;
    return days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
}

// Letters and digits; beyond ASCII, everything but white space, controls, broken bytes and the
// blocks of punctuation and symbols.
bool is_letter_or_digit(char32_t cp) {
    if (cp < 0x80) return std::isalnum(static_cast<int>(cp)) != 0;
    if (cp <= 0x9F || cp == 0xFFFD || is_white_space(cp)) return false;
    // In the Latin-1 symbols only the ordinal signs, the micro sign, superscript digits and
    // fractions count as letters or digits.
    if (cp <= 0xBF)
        return cp == 0xAA || cp == 0xB2 || cp == 0xB3 || cp == 0xB5 || cp == 0xB9 || cp == 0xBA ||
               (cp >= 0xBC && cp <= 0xBE);
    if (cp == 0xD7 || cp == 0xF7) return false;
    if (cp >= 0x2000 && cp <= 0x2BFF) return false;
    if (cp >= 0x3000 && cp <= 0x303F) return false;
    if (cp >= 0xFE30 && cp <= 0xFE6F) return false;
    // Stops before the fullwidth digits, which begin at 0xFF10 and are kept.
    if (cp >= 0xFF00 && cp <= 0xFF0F) return false;
    if (cp >= 0x1F000 && cp <= 0x1FAFF) return false;
    return true;
}

std::string_view without_trailing_slashes(std::string_view name) {
    while (name.ends_with('/')) name.remove_suffix(1);
    return name;
}

}  // namespace

std::string run_marker_text(const RunMarker& m) {
    // Put together by hand to fix the key order and layout; the texts still go through Json so
    // that quotes and line feeds are escaped.
    return "{\n  \"plan\": " + Json(m.plan).dump() + ",\n  \"destination\": " + Json(m.destination).dump() +
           ",\n  \"plan_name\": " + Json(m.plan_name).dump() + ",\n  \"started_at\": " + std::to_string(m.started_at) +
           ",\n  \"complete\": " + (m.complete ? "true" : "false") + "\n}";
}

std::optional<RunMarker> parse_run_marker(std::string_view text) {
    auto doc = json::try_parse_strict(text);
    if (!doc || !doc->is_object()) return std::nullopt;
    const Json& v = *doc;
    auto plan = v.find("plan"), destination = v.find("destination"), started = v.find("started_at"),
         complete = v.find("complete"), name = v.find("plan_name");
    if (plan == v.end() || !plan->is_string() || destination == v.end() || !destination->is_string() ||
        started == v.end() || !started->is_number_integer() || complete == v.end() || !complete->is_boolean())
        return std::nullopt;
    // A larger unsigned number would not fit the signed field and could come out negative.
    if (started->is_number_unsigned() && started->get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return std::nullopt;
    RunMarker m;
    m.plan = plan->get<std::string>();
    m.destination = destination->get<std::string>();
    // The plan name may be absent and then stays empty, but a value of another type makes the
    // whole marker unusable.
    if (name != v.end()) {
        if (!name->is_string()) return std::nullopt;
        m.plan_name = name->get<std::string>();
    }
    m.started_at = started->get<std::int64_t>();
    m.complete = complete->get<bool>();
    return m;
}

rt::awaitable<void> write_run_marker(RcloneContext& context, std::string_view run_folder, const RunMarker& marker) {
    // The handle stays in scope until the copy has ended, because rclone reads the marker from
    // this file.
    auto file = RunFile::create(context.engine.run_dir, "run-marker-", "", run_marker_text(marker));
    // "copyto" takes the full target name, whereas "copy" would keep the local file's generated
    // name. "--" ends the options, so a path starting with "-" is not read as one.
    std::vector<std::string> args = {"copyto", "--use-json-log", "--", file->path().string(),
                                     format_location_message(run_folder, kRunMarkerName)};
    auto out = co_await run_rclone_for(context, std::move(args), std::chrono::seconds(120));
    if (!out.success) throw AppError::sync(describe_engine_failure(out, "Writing"));
}

rt::awaitable<std::uint64_t> verify_copy(RcloneContext& context, std::string source, std::string destination,
                                         const std::vector<std::string>& paths, VerifyMode mode) {
    auto file = RunFile::create(context.engine.run_dir, "verify-", "", join(paths, "\n"));
    // "--files-from-raw": the plain form trims each line and skips those starting with "#" or ";":
    // such files would pass unchecked.
    std::vector<std::string> args = {mode == VerifyMode::Crypt ? "cryptcheck" : "check",
                                     "--one-way",
                                     "--files-from-raw",
                                     file->path().string(),
                                     "--use-json-log",
                                     "--log-level",
                                     "NOTICE"};
    if (mode == VerifyMode::SizeOnly) args.emplace_back("--size-only");
    auto connection = co_await reading_connection_args(context.engine, paths.size());
    args.insert(args.end(), connection.begin(), connection.end());
    args.insert(args.end(), {"--", std::move(source), std::move(destination)});
    std::uint64_t mismatches = 0;
    // A line at an error level without a file name (an unreachable destination) is no mismatch.
    LogLineHandler count = [&](const LogLine& line) {
        if (is_rclone_error_level(line) && line.object && !line.object->empty()) ++mismatches;
    };
    auto out = co_await run_rclone_for(context, std::move(args), std::nullopt, std::move(count));
    // rclone's check also exits with a failure when files differ, so the count is looked at before
    // the exit status. Only a failure without a counted file means that the check itself did not
    // work.
    if (mismatches > 0 || out.success) co_return mismatches;
    throw AppError::sync(describe_engine_failure(out, "Verification"));
}

std::string run_folder_name(std::int64_t t) { return format_time(t, false); }
std::string run_stamp(std::int64_t t) { return format_time(t, true); }

std::optional<std::int64_t> run_stamp_time(std::string_view stamp) {
    if (stamp.size() != 18 || stamp[17] != 'Z') return std::nullopt;
    return read_stamp(stamp.substr(0, 17), 'T');
}

bool parse_run_folder_name(std::string_view name) {
    name = without_trailing_slashes(name);
    if (!read_stamp(name, '_')) return false;
    auto rest = name.substr(17);
    if (rest.empty()) return true;
    // With a suffix, "1970-01-01_000000_2" passes, while a bare "_" at the end or a letter after
    // it does not.
    if (rest.size() < 2 || rest[0] != '_') return false;
    return std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::int64_t> run_folder_time(std::string_view name) {
    name = without_trailing_slashes(name);
    if (name.size() != 17) return std::nullopt;
    return read_stamp(name, '_');
}

std::optional<std::string> RunFolderLines::next_run_folder_name() {
    while (auto line = lines_.next())
        if (parse_run_folder_name(*line)) return std::string(without_trailing_slashes(*line));
    return std::nullopt;
}

// Makes a name usable as one path component: each other code point, slashes included, becomes "_",
// and dots are cut from both ends. "../a" becomes ".._a" and then "_a"; an empty name or one of
// only dots becomes "database".
std::string safe_file_stem(std::string_view name) {
    std::string out;
    for (std::size_t pos = 0; pos < name.size();) {
        auto [cp, len] = utf8_at(name, pos);
        bool keep = cp == '-' || cp == '_' || cp == '.' || is_letter_or_digit(cp);
        if (keep)
            out.append(name.substr(pos, len));
        else
            out += '_';
        pos += len;
    }
    auto first = out.find_first_not_of('.');
    if (first == std::string::npos) return "database";
    out.erase(0, first);
    out.erase(out.find_last_not_of('.') + 1);
    return out.empty() ? "database" : out;
}

std::string dump_object_name(std::string_view name, std::string_view extension, std::int64_t t) {
    return safe_file_stem(name) + "-" + run_stamp(t) + "." + std::string(extension);
}

std::optional<std::int64_t> dump_name_time(std::string_view name, std::string_view file_name) {
    auto lead = safe_file_stem(name) + "-";
    // 19 is the 18-character stamp plus the dot of the extension. For the name "db", the file
    // "db-old-1970-01-01T000000Z.sql" has the right lead but no dot in the expected place, so it
    // is left out.
    if (!file_name.starts_with(lead) || file_name.size() < lead.size() + 19) return std::nullopt;
    if (file_name[lead.size() + 18] != '.') return std::nullopt;
    return run_stamp_time(file_name.substr(lead.size(), 18));
}

std::vector<std::pair<std::string, std::int64_t>> oldest_beyond_newest(std::string_view name,
                                                                       const std::vector<std::string>& file_names,
                                                                       std::uint32_t keep) {
    std::vector<std::pair<std::string, std::int64_t>> dumps;
    for (const auto& file : file_names)
        if (auto t = dump_name_time(name, file)) dumps.emplace_back(file, *t);
    // Oldest first, with equal times ordered by name so that the choice does not depend on the
    // order of the listing.
    std::sort(dumps.begin(), dumps.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second < b.second : a.first < b.first;
    });
    if (dumps.size() <= keep) return {};
    // Cuts the newest `keep` off the end: of five dumps with `keep` 2, the three oldest remain.
    // With `keep` 0 all are returned.
    dumps.resize(dumps.size() - keep);
    return dumps;
}

}  // namespace av::backup
