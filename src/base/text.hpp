// Text rules shared by every tier: Unicode white space and control characters in UTF-8 text, and
// the HTTP token and media-type rules.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace av {

// White space as Unicode defines it (the White_Space property: ASCII blanks, U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t c);

// The code point at `pos` and its length in bytes. An ill-formed sequence (broken, overlong, a
// surrogate, past U+10FFFF) reads as U+FFFD over its maximal ill-formed part, as browsers decode.
std::pair<char32_t, std::size_t> utf8_at(std::string_view text, std::size_t pos);

// Well-formed UTF-8: no sequence that utf8_at reads as ill-formed.
bool is_valid_utf8(std::string_view text);

// The text with each ill-formed part (as utf8_at reads it) replaced by U+FFFD: always well-formed.
std::string lossy_utf8(std::string_view text);

// The text cut to at most `most` bytes at the start of a character, so that no character is cut in
// half; the whole text when it is that short.
std::string_view utf8_prefix(std::string_view text, std::size_t most);

// A-Z turned into a-z; every other byte kept.
std::string ascii_lower(std::string_view text);
// A-Z and a-z; with the digits 0-9. Locale-free, unlike std::isalpha.
constexpr bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_alnum(char c) { return is_ascii_alpha(c) || (c >= '0' && c <= '9'); }

// A text one line at a time, each without its "\n" and a "\r" before it; a last line without
// "\n" is a line too, so "a\n" holds one line and "" none.
class LineReader {
public:
    explicit LineReader(std::string_view text) : rest_(text) {}
    std::optional<std::string_view> next();

private:
    std::string_view rest_;
};

// Every line of a text, as LineReader reads them.
std::vector<std::string_view> split_lines(std::string_view text);

// The first `most` words of a line, split at ASCII blanks (space, tab, CR, LF, VT, FF), as tools
// write their columns.
std::vector<std::string_view> split_ascii_words(std::string_view line, std::size_t most = SIZE_MAX);

// The text without white space at either end.
std::string_view trim_white_space(std::string_view text);

// White space anywhere in the text.
bool contains_white_space(std::string_view text);

// U+0000 to U+001F or U+007F to U+009F anywhere in the text.
bool contains_control_character(std::string_view text);

// A character of an HTTP token (RFC 9110 tchar), and a whole token (one or more of them).
bool is_http_token_char(char c);
bool is_http_token(std::string_view text);

// Reads a media type (RFC 9110: type "/" subtype *( OWS ";" OWS [ name "=" value ] )) and lowers
// the parts whose case carries no meaning: type, subtype, parameter names and the charset value.
// False, with the text partly lowered, when it does not parse.
bool lower_media_type(std::string& text);

// "512 B", "1.50 KB", "1024.00 KB", "1.00 MB"... (units of 1,024, TB from 1,024 GB on).
std::string format_size(std::uint64_t bytes);
// "1 file", "2 files", "0 files".
std::string count_text(std::uint64_t count, std::string_view singular, std::string_view plural);
// The parts with `separator` between them; empty parts are kept.
std::string join(const std::vector<std::string>& parts, std::string_view separator);

}  // namespace av
