// The pairing code a collector shows on its server: 16 symbols of Crockford's base-32 alphabet, the
// first eight a one-time secret sent back in Pair, the last eight 40 bits of the collector's
// certificate fingerprint, which vouch for the certificate of the first connection.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace av::agent {

inline constexpr std::string_view kPairingCodeAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

struct Code {
    std::string secret;       // symbols 1 to 8
    std::string fingerprint;  // symbols 9 to 16: the certificate hash half
};

// Drops tabs, spaces and hyphens, upper-cases a-z, reads I and L as 1, O as 0 and U as V; every
// other character stays (and makes the code invalid).
std::string normalize_pairing_code(std::string_view typed);

// Nothing unless the normalised text is exactly 16 alphabet symbols.
std::optional<Code> decode_pairing_code(std::string_view typed);

// The first 40 bits of a hexadecimal fingerprint as 8 symbols, most significant first; nothing
// when its first ten characters are not hexadecimal.
std::optional<std::string> fingerprint_code_half(std::string_view fingerprint);

bool code_matches_fingerprint(const Code& code, std::string_view fingerprint);

}  // namespace av::agent
