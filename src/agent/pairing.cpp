/*
 * Turns a typed pairing code into its two halves and compares the second with a certificate
 * fingerprint. Typed text is normalised before it is checked; the fingerprint is encoded into the
 * same alphabet, so the comparison is between symbols.
 */
#include "agent/pairing.hpp"

#include "base/encoding.hpp"

#include <cstdint>

namespace av::agent {

std::string normalize_pairing_code(std::string_view typed) {
    std::string out;
    out.reserve(typed.size());
    // Only ASCII is ever changed or dropped, so walking bytes keeps every other scalar value whole.
    for (char c : typed) {
        if (c == '\t' || c == ' ' || c == '-') continue;
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        // Runs after upper-casing, so lower-case look-alikes are covered too: "il-ou" becomes
        // "110V".
        if (c == 'I' || c == 'L') c = '1';
        if (c == 'O') c = '0';
        if (c == 'U') c = 'V';
        out.push_back(c);
    }
    return out;
}

std::optional<Code> decode_pairing_code(std::string_view typed) {
    std::string code = normalize_pairing_code(typed);
    if (code.size() != 16) return std::nullopt;
    for (char c : code)
        if (kPairingCodeAlphabet.find(c) == std::string_view::npos) return std::nullopt;
    return Code{code.substr(0, 8), code.substr(8)};
}

std::optional<std::string> fingerprint_code_half(std::string_view fingerprint) {
    if (fingerprint.size() < 10) return std::nullopt;
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < 10; ++i) {
        int digit = hex_digit_value(fingerprint[i]);
        if (digit < 0) return std::nullopt;
        bits = (bits << 4) | static_cast<std::uint64_t>(digit);
    }
    std::string half(8, '0');
    // Ten hexadecimal digits are 40 bits, exactly eight 5-bit symbols. Filling from the right
    // takes the lowest bits first: "ff00000000" becomes "ZW000000".
    for (int i = 7; i >= 0; --i, bits >>= 5) half[static_cast<std::size_t>(i)] = kPairingCodeAlphabet[bits & 31];
    return half;
}

bool code_matches_fingerprint(const Code& code, std::string_view fingerprint) {
    auto half = fingerprint_code_half(fingerprint);
    return half && *half == code.fingerprint;
}

}  // namespace av::agent
