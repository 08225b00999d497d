// Base64 in the forms the program meets: the standard alphabet with "=" padding (PEM bodies,
// Content-MD5, host keys, update signatures) and the URL-safe one without padding (tokens, key
// files, sign-in requests).
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace av {

// Standard alphabet, "=" padding.
std::string base64_encode(std::string_view bytes);
// URL-safe alphabet ("-" and "_"), no padding.
std::string base64url_encode(std::string_view bytes);

enum class Base64Padding { Required, Refused, Allowed };

struct Base64Reading {
    bool standard = true;   // "+" and "/"
    bool url_safe = false;  // "-" and "_"
    Base64Padding padding = Base64Padding::Allowed;
    bool skip_white_space = false;  // line breaks of PEM bodies
};

// The bytes, or nothing for a character outside the chosen alphabets, padding against the rules
// or anywhere but at the end, a length no encoder makes, or stray bits after the last byte.
std::optional<std::string> base64_decode(std::string_view text, Base64Reading rules = {});

}  // namespace av
