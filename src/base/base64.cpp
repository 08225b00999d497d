/*
 * Moves bits through an integer buffer in both directions: encoding puts in 8 and takes out 6 at a
 * time, decoding puts in 6 and takes out 8. The two public encoders share one loop and differ in
 * alphabet and padding. Decoding collects bytes while it reads, then checks digit count, padding
 * and leftover bits, and a failed check discards what was collected.
 */
#include "base/base64.hpp"

#include <cstdint>

namespace av {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view bytes, std::string_view alphabet, bool padded) {
    std::string out;
    // Rounds up to whole groups of four characters: 4 bytes reserve (4 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (unsigned char byte : bytes) {
        // Bits already written move up and fall off the top; only the lowest `bits` bits still
        // count, at most 12 here.
        buffer = (buffer << 8) | byte;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += alphabet[(buffer >> bits) & 63];
        }
    }
    // One byte left over leaves 2 bits, two leave 4; zeros fill the digit from below. "M" (77)
    // gives digit 19 and then 01 shifted to 16, so "TQ".
    if (bits > 0) out += alphabet[(buffer << (6 - bits)) & 63];
    if (padded)
        while (out.size() % 4 != 0) out += '=';
    return out;
}

// With both alphabets switched on, one text may mix their characters.
int value_of(char c, const Base64Reading& rules) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (rules.standard && c == '+') return 62;
    if (rules.standard && c == '/') return 63;
    if (rules.url_safe && c == '-') return 62;
    if (rules.url_safe && c == '_') return 63;
    return -1;
}

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandard, true); }

std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrlSafe, false); }

std::optional<std::string> base64_decode(std::string_view text, Base64Reading rules) {
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t buffer = 0;
    int bits = 0;
    std::size_t digits = 0, padding = 0;
    for (char c : text) {
        if (rules.skip_white_space && is_white_space(c)) continue;
        if (c == '=') {
            ++padding;
            continue;
        }
        if (padding > 0) return std::nullopt;  // padding only at the end
        int value = value_of(c, rules);
        if (value < 0) return std::nullopt;
        ++digits;
        buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xff);
        }
    }
    // A lone last digit holds 6 bits, too few for a byte.
    if (digits % 4 == 1) return std::nullopt;
    // Two digits in the last group need 2 padding characters, three need 1, a full group none.
    const std::size_t needed = (4 - digits % 4) % 4;
    switch (rules.padding) {
    case Base64Padding::Required:
        if (padding != needed) return std::nullopt;
        break;
    case Base64Padding::Refused:
        if (padding != 0) return std::nullopt;
        break;
    case Base64Padding::Allowed:
        if (padding != 0 && padding != needed) return std::nullopt;
        break;
    }
    // Leftover bits must be zero, so that two texts differing only there do not read as the same
    // bytes: "TQ" passes, "TR" leaves 0001 and is refused.
    if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

}  // namespace av
