/*
 * Switches the process's number format to a decimal comma and puts the earlier one back on
 * destruction.
 */
#include "decimal_comma_locale.hpp"

#include <clocale>
#include <cstdio>

namespace av::test {

DecimalCommaLocale::DecimalCommaLocale() {
    // A null locale only asks for the current one. The name is copied because a later setlocale()
    // may overwrite it.
    previous_ = std::setlocale(LC_NUMERIC, nullptr);
    if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) {
        missing_ =
            "the locale de_DE.UTF-8 is not installed: scripts/setup generates it "
            "(localedef -i de_DE -f UTF-8 de_DE.UTF-8)";
        return;
    }
    char text[16];
    std::snprintf(text, sizeof text, "%.1f", 0.5);
    if (std::string(text) != "0,5") missing_ = "de_DE.UTF-8 does not write a decimal comma here";
}

DecimalCommaLocale::~DecimalCommaLocale() { std::setlocale(LC_NUMERIC, previous_.c_str()); }

}  // namespace av::test
