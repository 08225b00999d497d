/*
 * Writes bytes as hexadecimal or percent-encoded text and reads percent-encoding back. The
 * encoders work byte by byte through a shared helper, so a multi-byte UTF-8 character becomes
 * several escapes: "é" gives "%C3%A9". Decoding has no failure result.
 */
#include "base/encoding.hpp"

#include "base/text.hpp"

namespace av {
namespace {

bool is_unreserved(unsigned char c) {
    return is_ascii_alnum(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
}

// The unsigned parameter keeps c >> 4 within 0 to 15; a negative char would index before the
// digits.
void append_hex(std::string& out, unsigned char c, const char* digits) {
    out += digits[c >> 4];
    out += digits[c & 15];
}

constexpr const char* kLowerDigits = "0123456789abcdef";
constexpr const char* kUpperDigits = "0123456789ABCDEF";

}  // namespace

std::string to_hex(std::string_view bytes, HexCase letters) {
    const char* digits = letters == HexCase::Upper ? kUpperDigits : kLowerDigits;
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) append_hex(out, c, digits);
    return out;
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_encode(std::string_view text, bool keep_slash) {
    std::string out;
    out.reserve(text.size() + text.size() / 2);
    for (unsigned char c : text) {
        if (is_unreserved(c) || (keep_slash && c == '/')) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            append_hex(out, c, kUpperDigits);
        }
    }
    return out;
}

std::string percent_decode(std::string_view text, bool plus_as_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (plus_as_space && text[i] == '+') {
            out += ' ';
            continue;
        }
        // Both digits must lie inside the text, so a trailing "%4" is copied as it stands.
        if (text[i] == '%' && i + 2 < text.size()) {
            int high = hex_digit_value(text[i + 1]);
            int low = hex_digit_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                // Skips the two digits, and the loop's own step passes the "%". The decoded byte
                // is not read again: "%2541" becomes "%41", not "A".
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

}  // namespace av
