/*
 * Reads rclone's JSON log lines in one pass and turns them into planned changes or running copy
 * counts. A cursor moves over the line, and callbacks for each object choose which members are
 * decoded and which are only checked. A failure at any depth travels up as false and rejects the
 * whole line, so no partly read line reaches a caller. The counters then classify each parsed line
 * by the start of its message. They depend on lines arriving in rclone's order, because a deletion
 * is judged by the copies seen before it.
 */
#include "backup/engines/log_line.hpp"

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

#include <locale.h>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <limits>

namespace av::backup {
namespace {

// One rclone log line is read as the strict JSON reader would take it (one object and nothing
// after it, no name twice in any object, at most json::kMaxDepth levels, finite numbers,
// well-formed UTF-8 and escapes), but without building a tree: the members the runner uses are
// decoded straight into the LogLine, the rest only checked. rclone writes thousands of these a
// second during a copy of small files.

struct Number {
    // Says which of the three values below was set; the other two mean nothing.
    enum Kind { Signed, Unsigned, Float } kind = Unsigned;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double d = 0;

    // Whole numbers above 2^53 may be rounded here.
    double as_double() const { return kind == Signed ? double(i) : kind == Unsigned ? double(u) : d; }
};

// What one read needs besides the line; kept per thread so a line costs no allocation.
struct Scratch {
    // One stack serves all nested objects: each owns the names from its own start to the end, and
    // removes them when it closes. The views point into the line or into decoded_names.
    std::vector<std::string_view> names;  // of the open objects, innermost last
    // A deque, because adding at its end leaves the existing strings where they are. A growing
    // vector would move them and break the views in names.
    std::deque<std::string> decoded_names;
};

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The four hex digits at `p` (end checked by the caller).
int hex4(const char* p) {
    // Gives -1 when one of the four is no hex digit; "00e9" gives 233.
    int v = 0;
    for (int k = 0; k < 4; ++k) {
        int h = hex_digit_value(p[k]);
        if (h < 0) return -1;
        v = v * 16 + h;
    }
    return v;
}

// Surrogates must be joined before this call, as decode_into does. U+00E9 takes the second branch
// and becomes C3 A9; U+20AC takes the third and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The text of a string already checked by Reader::string: its escapes resolved.
void decode_into(std::string& out, std::string_view raw) {
    out.clear();
    for (std::size_t i = 0; i < raw.size();) {
        const auto slash = raw.find('\\', i);
        // With no further backslash the length is larger than what is left, and substr cuts it to
        // the end of the text.
        out.append(raw.substr(i, slash - i));
        if (slash == std::string_view::npos) break;
        // There is a character after every backslash, and four hex digits after every "u", because
        // Reader::string refused anything else. Nothing is checked again here.
        const char e = raw[slash + 1];
        i = slash + 2;
        switch (e) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
            char32_t c = static_cast<char32_t>(hex4(raw.data() + i));
            i += 4;
            if (c >= 0xD800 && c <= 0xDBFF) {
                // The index stands on the second half's backslash, so +2 reaches its digits and 6
                // passes the whole escape. For D83D DE00: 0x10000 + (0x3D << 10) + 0x200 =
                // 0x1F600.
                c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char32_t>(hex4(raw.data() + i + 2)) - 0xDC00);
                i += 6;
            }
            append_utf8(out, c);
            break;
        }
        default: out += e;  // '"', '\\' or '/'
        }
    }
}

// A C-locale strtod: what the reader's floating point numbers are, whatever locale the program runs under.
double c_strtod(const std::string& text) {
    // Created once, on first use, and kept for the life of the process.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
    return strtod_l(text.c_str(), nullptr, c_locale);
}

// A cursor over text it does not own: the line and the scratch must outlive it. Each reading
// method leaves the cursor just past what it read. After a false the cursor may stand anywhere, so
// the whole read has to be given up.
class Reader {
public:
    Reader(std::string_view text, Scratch& scratch)
        : p_(text.data()), end_(text.data() + text.size()), scratch_(scratch) {}

    const char* position() const { return p_; }

    void skip_space() {
        while (p_ != end_ && is_json_space(*p_)) ++p_;
    }

    // A string at the cursor, its raw text between the quotes; `escaped` when it holds escapes.
    bool string(std::string_view& raw, bool& escaped) {
        if (p_ == end_ || *p_ != '"') return false;
        const char* start = ++p_;
        // Set when a byte outside ASCII is seen, so that plain ASCII strings are spared the UTF-8
        // check.
        bool high = false;
        escaped = false;
        for (;;) {
            if (p_ == end_) return false;
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') break;
            // JSON allows control characters in a string only as escapes.
            if (c < 0x20) return false;
            if (c >= 0x80) high = true;
            if (c != '\\') {
                ++p_;
                continue;
            }
            escaped = true;
            if (end_ - p_ < 2) return false;
            const char e = p_[1];
            if (e == 'u') {
                if (end_ - p_ < 6) return false;
                const int c1 = hex4(p_ + 2);
                // Refuses bad digits (-1) and a low surrogate that has no high one before it.
                if (c1 < 0 || (c1 >= 0xDC00 && c1 <= 0xDFFF)) return false;
                p_ += 6;
                if (c1 >= 0xD800 && c1 <= 0xDBFF) {
                    // A high surrogate counts only with a low one right behind it. The cursor has
                    // already passed the first escape, so p_[0] is the start of the second.
                    if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return false;
                    const int c2 = hex4(p_ + 2);
                    if (c2 < 0xDC00 || c2 > 0xDFFF) return false;
                    p_ += 6;
                }
            } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
                p_ += 2;
            } else {
                return false;
            }
        }
        raw = std::string_view(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        // Escapes are ASCII, so the raw text is well-formed exactly when the string's bytes are.
        return !high || is_valid_utf8(raw);
    }

    // Walks JSON's number grammar first and converts afterwards, so that forms the conversion
    // alone would take, such as "1." or "inf", are refused.
    bool number(Number& n) {
        const char* start = p_;
        if (p_ != end_ && *p_ == '-') ++p_;
        if (p_ == end_ || !is_digit(*p_)) return false;
        // After a leading zero no more digits are taken. In "012" the number ends at 0, and the
        // caller then fails on the "1", which is neither a comma nor a closing bracket.
        if (*p_ == '0')
            ++p_;
        else
            skip_digits();
        bool integral = true;
        if (p_ != end_ && *p_ == '.') {
            ++p_;
            if (p_ == end_ || !is_digit(*p_)) return false;
            skip_digits();
            integral = false;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ == end_ || !is_digit(*p_)) return false;
            skip_digits();
            integral = false;
        }
        // Whole numbers that fit 64 bits stay whole; any other number is a double, and must be finite.
        if (integral) {
            // "-0" ends here as a signed 0. A whole number too large for its type falls through
            // and is read as a double.
            if (*start == '-') {
                if (std::from_chars(start, p_, n.i).ec == std::errc()) {
                    n.kind = Number::Signed;
                    return true;
                }
            } else if (std::from_chars(start, p_, n.u).ec == std::errc()) {
                n.kind = Number::Unsigned;
                return true;
            }
        }
        n.kind = Number::Float;
        auto [ptr, ec] = std::from_chars(start, p_, n.d);
        // from_chars reports too large and too small alike and leaves the value unset. strtod
        // tells them apart: 1e-400 becomes 0 and is accepted, 1e400 becomes infinity and is
        // refused below.
        if (ec == std::errc::result_out_of_range) n.d = c_strtod(std::string(start, p_));
        return std::isfinite(n.d);
    }

    // Any value, checked and passed over; `depth` is the number of arrays and objects around it.
    bool skip_value(int depth) {
        // Bounds the recursion through nested arrays and objects, so a deeply nested line cannot
        // use up the stack.
        if (depth >= json::kMaxDepth || p_ == end_) return false;
        switch (*p_) {
        case '{': return object(depth, [this](std::string_view, int inner) { return skip_value(inner); });
        case '[': return array(depth);
        case '"': {
            std::string_view raw;
            bool escaped;
            return string(raw, escaped);
        }
        case 't': return literal("true");
        case 'f': return literal("false");
        case 'n': return literal("null");
        // Whatever starts no other value is tried as a number, which refuses it unless it begins
        // with a digit or a minus sign.
        default: {
            Number n;
            return number(n);
        }
        }
    }

    bool null() { return literal("null"); }
    bool at(char c) const { return p_ != end_ && *p_ == c; }

    // An object at the cursor; `member(name, depth)` reads each value, found at the cursor.
    template <class Member>
    bool object(int depth, Member&& member) {
        if (depth >= json::kMaxDepth || !at('{')) return false;
        ++p_;
        // An index rather than an iterator, because the vector may move its storage as names are
        // added.
        const auto first_name = scratch_.names.size();
        skip_space();
        if (at('}')) {
            ++p_;
            return true;
        }
        for (;;) {
            // A member's value lies one level deeper. At the last permitted level an empty object
            // still passes, but one with members does not.
            if (depth + 1 >= json::kMaxDepth) return false;
            std::string_view raw;
            bool escaped;
            if (!string(raw, escaped)) return false;
            if (escaped) {
                decode_into(scratch_.decoded_names.emplace_back(), raw);
                raw = scratch_.decoded_names.back();
            }
            scratch_.names.push_back(raw);
            skip_space();
            if (!at(':')) return false;
            ++p_;
            skip_space();
            // The callback must consume exactly one value. A nested object that succeeds has
            // removed its own names by now, so the end of the stack is this object's again.
            if (!member(raw, depth + 1)) return false;
            skip_space();
            if (at(',')) {
                ++p_;
                // The next round demands a quote, so a comma before the closing brace is refused.
                skip_space();
                continue;
            }
            if (!at('}')) return false;
            ++p_;
            break;
        }
        // No name twice in one object.
        auto names = scratch_.names.begin() + static_cast<std::ptrdiff_t>(first_name);
        // Sorting brings equal names side by side. Only this object's part of the stack is
        // reordered; the names of the enclosing objects stay untouched.
        std::sort(names, scratch_.names.end());
        const bool unique = std::adjacent_find(names, scratch_.names.end()) == scratch_.names.end();
        scratch_.names.erase(names, scratch_.names.end());
        return unique;
    }

private:
    static bool is_digit(char c) { return c >= '0' && c <= '9'; }
    void skip_digits() {
        while (p_ != end_ && is_digit(*p_)) ++p_;
    }

    bool literal(std::string_view word) {
        // The length is tested first so that the comparison does not read past the end of the
        // line.
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
            return false;
        p_ += word.size();
        return true;
    }

    // The caller has already seen the opening bracket. A comma before the closing one fails,
    // because skip_value finds no value there.
    bool array(int depth) {
        ++p_;
        skip_space();
        if (at(']')) {
            ++p_;
            return true;
        }
        for (;;) {
            if (!skip_value(depth + 1)) return false;
            skip_space();
            if (at(',')) {
                ++p_;
                skip_space();
                continue;
            }
            if (!at(']')) return false;
            ++p_;
            return true;
        }
    }

    const char* p_;
    const char* end_;
    Scratch& scratch_;
};

// A string member into `out`.
bool read_text(Reader& r, std::string& out) {
    std::string_view raw;
    bool escaped;
    if (!r.string(raw, escaped)) return false;
    if (escaped)
        decode_into(out, raw);
    else
        out.assign(raw);
    return true;
}

// No other JSON value begins with "n". A null leaves the target as it was, which is empty, since
// read_line resets it first.
bool read_optional_text(Reader& r, std::optional<std::string>& out) {
    if (r.at('n')) return r.null();
    return read_text(r, out.emplace());
}

// Refuses fractions, exponents and negative numbers, even 5.0 or 1e3, and with that the whole
// line. Only "-0" passes as a signed number.
bool read_count(Reader& r, std::uint64_t& out) {
    Number n;
    if (!r.number(n)) return false;
    if (n.kind == Number::Unsigned)
        out = n.u;
    else if (n.kind == Number::Signed && n.i == 0)  // "-0"
        out = 0;
    else
        return false;
    return true;
}

// Negative sizes are let through; readers of the size have to deal with them. Whole numbers above
// the signed 64-bit maximum are refused.
bool read_size(Reader& r, std::optional<std::int64_t>& out) {
    if (r.at('n')) return r.null();
    Number n;
    if (!r.number(n)) return false;
    if (n.kind == Number::Signed)
        out = n.i;
    else if (n.kind == Number::Unsigned && n.u <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        out = static_cast<std::int64_t>(n.u);
    else
        return false;
    return true;
}

bool read_stats(Reader& r, int depth, std::optional<Stats>& out) {
    if (r.at('n')) return r.null();
    // Created before the members are read, so counters absent from the line keep the values of a
    // fresh Stats.
    auto& s = out.emplace();
    return r.object(depth, [&](std::string_view name, int inner) {
        if (name == "bytes") return read_count(r, s.bytes);
        if (name == "totalBytes") return read_count(r, s.total_bytes);
        if (name == "transfers") return read_count(r, s.transfers);
        if (name == "totalTransfers") return read_count(r, s.total_transfers);
        if (name == "errors") return read_count(r, s.errors);
        if (name == "deletes") return read_count(r, s.deletes);
        if (name == "checks") return read_count(r, s.checks);
        if (name == "totalChecks") return read_count(r, s.total_checks);
        if (name == "listed") return read_count(r, s.listed);
        if (name == "serverSideCopyBytes") return read_count(r, s.server_side_copy_bytes);
        // Unlike the counters the speed may be written whole or with a fraction, so any finite
        // number is taken.
        if (name == "speed") {
            Number n;
            if (!r.number(n)) return false;
            s.speed = n.as_double();
            return true;
        }
        return r.skip_value(inner);
    });
}

// Moves the position to the first character that is not white space and returns true, or returns
// false when nothing else is left. read_line uses it both ways: before the object false means a
// blank line, after it true means stray text.
bool leading_space_end(std::string_view line, std::size_t& pos) {
    while (pos < line.size()) {
        auto [cp, len] = utf8_at(line, pos);
        if (!is_white_space(cp)) return true;
        pos += len;
    }
    return false;
}

}  // namespace

namespace {

bool read_line(std::string_view line, LogLine& out) {
    // White space around the object is Unicode's, as anywhere else lines are trimmed.
    std::size_t begin = 0;
    if (!leading_space_end(line, begin) || line[begin] != '{') return false;
    thread_local Scratch scratch;
    // A line that failed midway leaves its names behind, so the scratch is emptied before each
    // read rather than after.
    scratch.names.clear();
    scratch.decoded_names.clear();
    out.level.clear();
    out.msg.clear();
    out.object.reset();
    out.size.reset();
    out.skipped.reset();
    out.stats.reset();
    Reader r(line.substr(begin), scratch);
    const bool read = r.object(0, [&](std::string_view name, int inner) {
        if (name == "level") return read_text(r, out.level);
        if (name == "msg") return read_text(r, out.msg);
        if (name == "object") return read_optional_text(r, out.object);
        if (name == "skipped") return read_optional_text(r, out.skipped);
        if (name == "size") return read_size(r, out.size);
        if (name == "stats") return read_stats(r, inner, out.stats);
        return r.skip_value(inner);
    });
    if (!read) return false;
    // The reader was given a part of the same buffer, so the difference from the start of the line
    // is an index into the line.
    auto rest = static_cast<std::size_t>(r.position() - line.data());
    return !leading_space_end(line, rest);
}

}  // namespace

std::optional<LogLine> parse_rclone_log_line(std::string_view line) {
    LogLine out;
    if (!read_line(line, out)) return std::nullopt;
    return out;
}
bool is_rclone_error_level(const LogLine& line) {
    return line.level == "error" || line.level == "critical" || line.level == "alert" || line.level == "emergency";
}

// Needs both the object and the "skipped" action; other actions are ignored. A copy without a size
// is listed with 0.
void collect_planned_changes(PlannedChanges& changes, const LogLine& line) {
    if (!line.object || !line.skipped) return;
    if (*line.skipped == "delete")
        changes.deletions.push_back(*line.object);
    else if (*line.skipped == "copy")
        changes.copies.emplace_back(*line.object, line.size.value_or(0));
}

}  // namespace av::backup

namespace av::backup {

// Puts a line into the first class that fits, so the order of the tests matters. Lines without an
// object are not counted.
void count_copy_log_line(CopyCounters& c, const LogLine& line) {
    if (!line.object) return;
    const auto& object = *line.object;
    std::string_view msg = line.msg;
    if (msg.starts_with("Skipping undecryptable")) {
        // This one name is left out, so it is not reported among the files that could not be
        // decrypted.
        if (object != ".ambrel-encrypted.json") c.undecryptable.insert(object);
        return;
    }
    // In this mode a server-side copy is counted on its own, neither as archived nor remembered in
    // moved.
    if (c.count_server_side && msg.starts_with("Copied (server-side copy)")) {
        ++c.server_side_copies;
        return;
    }
    if (msg.starts_with("Copied (server-side copy)") || msg.starts_with("Moved (server-side)")) {
        ++c.archived;
        // Remembers the file so that a later "Deleted" line for it is not counted as a deletion:
        // the copy and that removal together are one move.
        if (msg.starts_with("Copied (server-side copy)")) c.moved.insert(object);
        return;
    }
    // Must follow the server-side tests, since "Copied (server-side copy)" begins with "Copied" as
    // well.
    if (msg.starts_with("Copied") || msg.starts_with("Multi-thread Copied")) {
        ++c.copied;
        // A missing or negative size adds nothing; a negative one would become a huge number in
        // the cast.
        if (line.size && *line.size > 0) c.copied_bytes += static_cast<std::uint64_t>(*line.size);
        // Such a copy counts twice, once as copied and once as archived.
        if (msg.find("replaced existing") != std::string_view::npos) ++c.archived;
        // Only the list of paths is capped; the counts above go on past the limit.
        if (c.copied_paths.size() < kMaxCopiedPaths) c.copied_paths.push_back(object);
        return;
    }
    // The whole message has to match, and the copy line must have come first for the exclusion to
    // work.
    if (msg == "Deleted" && !c.moved.contains(object)) ++c.deleted;
}

}  // namespace av::backup
