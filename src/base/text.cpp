/*
 * Reads and reshapes text without using the locale. The UTF-8 functions share one decoder and step
 * through the text by the length it returns, which is at least one byte even for ill-formed input,
 * so their loops always advance. The functions that return string_view give slices of the caller's
 * text, which must outlive them. The media-type parser works on a string in place with one index
 * that its small helpers move forward.
 */
#include "base/text.hpp"

#include "base/numbers.hpp"

#include <algorithm>

namespace av {
namespace {

void lower_ascii(std::string& text, std::size_t from, std::size_t to) {
    for (auto i = from; i < to; ++i)
        if (text[i] >= 'A' && text[i] <= 'Z') text[i] = static_cast<char>(text[i] - 'A' + 'a');
}

// For an ill-formed part, `length` is the number of bytes to step over and `valid` tells it apart
// from a real U+FFFD in the text.
struct Utf8Char {
    char32_t code_point;
    std::size_t length;
    bool valid;
};

// One well-formed sequence, or the maximal part of an ill-formed one (U+FFFD): the lead byte fixes
// the length and the range the second byte may take, which rules out overlong forms, surrogates
// and code points past U+10FFFF.
Utf8Char decode_utf8_at(std::string_view text, std::size_t pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80) return {lead, 1, true};
    std::size_t needed = 0;
    // The range for the next byte. Some lead bytes narrow it below, and that holds for the second
    // byte only.
    unsigned char low = 0x80, high = 0xBF;
    char32_t cp = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 2;
        cp = lead & 0x0F;
        // E0 80 would be an overlong form and ED A0 the start of a surrogate, so both stop at the
        // second byte.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 3;
        cp = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return {0xFFFD, 1, false};
    }
    std::size_t end = pos + 1;
    for (std::size_t seen = 0; seen < needed; ++seen, ++end) {
        // The byte that does not fit is left out of the length and is read next as a lead byte: E2
        // 82 41 gives U+FFFD over two bytes, then "A".
        if (end >= text.size()) return {0xFFFD, end - pos, false};
        const auto c = static_cast<unsigned char>(text[end]);
        if (c < low || c > high) return {0xFFFD, end - pos, false};
        low = 0x80;
        high = 0xBF;
        // Each following byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (c & 0x3F);
    }
    return {cp, end - pos, true};
}

}  // namespace

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::pair<char32_t, std::size_t> utf8_at(std::string_view text, std::size_t pos) {
    auto [cp, len, valid] = decode_utf8_at(text, pos);
    return {cp, len};
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        auto [cp, len, valid] = decode_utf8_at(text, pos);
        if (!valid) return false;
        pos += len;
    }
    return true;
}

std::string lossy_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        auto [cp, len, valid] = decode_utf8_at(text, pos);
        if (valid)
            out.append(text.substr(pos, len));
        else
            out += "\xEF\xBF\xBD";
        pos += len;
    }
    return out;
}

std::string_view utf8_prefix(std::string_view text, std::size_t most) {
    // Past this check text[most] exists. It is the first byte cut off, and while it is a
    // continuation byte the cut moves back: "é" (C3 A9) cut to 1 byte gives an empty text.
    if (text.size() <= most) return text;
    while (most > 0 && (static_cast<unsigned char>(text[most]) & 0xC0) == 0x80) --most;
    return text.substr(0, most);
}

std::optional<std::string_view> LineReader::next() {
    if (rest_.empty()) return std::nullopt;
    const auto end = rest_.find('\n');
    auto line = rest_.substr(0, end);
    // A final "\n" leaves nothing behind, so no empty line follows it, while "a\n\nb" still yields
    // the empty line in the middle.
    rest_ = end == std::string_view::npos ? std::string_view() : rest_.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    LineReader reader(text);
    while (auto line = reader.next()) lines.push_back(*line);
    return lines;
}

std::vector<std::string_view> split_ascii_words(std::string_view line, std::size_t most) {
    constexpr std::string_view blanks = " \t\r\n\v\f";
    std::vector<std::string_view> words;
    for (std::size_t at = line.find_first_not_of(blanks); at != std::string_view::npos && words.size() < most;
         at = line.find_first_not_of(blanks, at)) {
        // The last word has no blank after it, so npos is brought down to the end of the line.
        const auto stop = std::min(line.find_first_of(blanks, at), line.size());
        words.push_back(line.substr(at, stop - at));
        at = stop;
    }
    return words;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// One forward pass notes where the first character that is not white space starts and where the
// last one ends. UTF-8 is thus only decoded forwards, and white space between words stays.
// Ill-formed bytes read as U+FFFD, which is not white space, so they are kept.
std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = text.size();
    std::size_t end = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        auto [cp, len] = utf8_at(text, pos);
        if (!is_white_space(cp)) {
            // `begin` at text.size() means that no such character has been met yet.
            if (begin == text.size()) begin = pos;
            end = pos + len;
        }
        pos += len;
    }
    return begin < end ? text.substr(begin, end - begin) : std::string_view{};
}

bool contains_white_space(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        auto [cp, len] = utf8_at(text, pos);
        if (is_white_space(cp)) return true;
        pos += len;
    }
    return false;
}

// In UTF-8 the C1 controls are C2 80 to C2 9F.
bool contains_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return true;
        if (c == 0xC2 && i + 1 < text.size()) {
            auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

bool is_http_token_char(char c) {
    if (is_ascii_alnum(c)) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_http_token(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), is_http_token_char);
}

// Each helper moves `i` past what it accepts: `token` reports whether it took at least one
// character, `ows` may take none. Lowering is done piece by piece as parts are recognized, which
// is why a later failure leaves the earlier parts lowered.
bool lower_media_type(std::string& text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    auto token = [&] {
        auto start = i;
        while (i < n && is_http_token_char(text[i])) ++i;
        return i > start;
    };
    auto ows = [&] {
        while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
    };
    if (!token() || i >= n || text[i] != '/') return false;
    ++i;
    if (!token()) return false;
    lower_ascii(text, 0, i);
    while (true) {
        ows();
        if (i == n) return true;
        if (text[i] != ';') return false;
        ++i;
        ows();
        // An empty parameter is allowed, so "text/html;" and "text/html;;charset=utf-8" both
        // parse.
        if (i == n || text[i] == ';') continue;
        auto name_start = i;
        if (!token() || i >= n || text[i] != '=') return false;
        auto name_end = i;
        ++i;
        auto value_start = i;
        if (i < n && text[i] == '"') {
            ++i;
            while (i < n && text[i] != '"') {
                // A backslash takes the next character with it, so \" does not end the quoted
                // value.
                if (text[i] == '\\') ++i;
                if (i < n) ++i;
            }
            // The text ended before the closing quote.
            if (i >= n) return false;
            ++i;
        } else if (!token()) {
            return false;
        }
        lower_ascii(text, name_start, name_end);
        std::string_view name(text.data() + name_start, name_end - name_start);
        // The name is already lowered, so "Charset=UTF-8" becomes "charset=utf-8". Other values
        // keep their case, since it may matter, as in a boundary.
        if (name == "charset") lower_ascii(text, value_start, i);
    }
}

std::string format_size(std::uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " B";
    static constexpr const char* units[] = {" KB", " MB", " GB", " TB"};
    double value = static_cast<double>(bytes) / 1024.0;
    int unit = 0;
    // The unit is chosen from the whole byte count, not from the rounded value, so 1,048,575 bytes
    // stay in KB and read "1024.00 KB". Stopping at unit 3 keeps the index inside `units`.
    for (std::uint64_t limit = 1024ull * 1024; unit < 3 && bytes >= limit; limit *= 1024) {
        value /= 1024.0;
        ++unit;
    }
    return format_fixed(value, 2) + units[unit];
}

std::string count_text(std::uint64_t count, std::string_view singular, std::string_view plural) {
    return std::to_string(count) + " " + std::string(count == 1 ? singular : plural);
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

}  // namespace av
