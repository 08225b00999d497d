// Decimal numbers as text, the same under every locale: the window's toolkit takes the user's
// number locale, where printf's "%.1f" writes "500,1" and strtod stops at a ".".
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace av {

// `value` with `decimals` (0 to 20) digits after a "." (rounded as printf's "%.Nf" rounds).
std::string format_fixed(double value, int decimals);

// The whole of `text` as a decimal number ("42", "-0.5", ".5", "1e3"); none for anything else,
// a "," as the decimal point, spaces or a leading "+" included.
std::optional<double> parse_decimal(std::string_view text);

}  // namespace av
