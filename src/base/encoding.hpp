// Byte encodings shared by every tier: hexadecimal and URI percent-encoding.
#pragma once
#include <string>
#include <string_view>

namespace av {

enum class HexCase { Lower, Upper };

// Two hexadecimal digits per byte, in the order given.
std::string to_hex(std::string_view bytes, HexCase letters = HexCase::Lower);

// The value of one hexadecimal digit (either case); -1 for any other character.
int hex_digit_value(char c);

// Percent-encodes every byte outside the unreserved set (A-Z a-z 0-9 - . _ ~) with upper-case
// digits; "/" stays when `keep_slash` (a path, encoded once).
std::string percent_encode(std::string_view text, bool keep_slash = false);

// "%XX" becomes its byte and, when `plus_as_space`, "+" a space; a "%" not followed by two
// hexadecimal digits stays as it is.
std::string percent_decode(std::string_view text, bool plus_as_space = false);

}  // namespace av
