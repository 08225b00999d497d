/*
 * Lowers text one code point at a time with GLib's character tables, after a shortcut for pure
 * ASCII. The text is first decoded into a vector, because the lower form of a capital sigma
 * depends on the letters around it. Bytes that do not decode travel through that vector as
 * negative numbers and come out as they were.
 */
#include "base/unicode_lower.hpp"

#include "base/text.hpp"

#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace av {
namespace {

bool is_cased(gunichar c) { return g_unichar_isupper(c) || g_unichar_islower(c) || g_unichar_istitle(c); }

// Characters that do not interrupt a word when looking for its neighbouring letters, such as
// combining marks and apostrophes.
bool is_case_ignorable(gunichar c) {
    switch (g_unichar_type(c)) {
    case G_UNICODE_NON_SPACING_MARK:
    case G_UNICODE_ENCLOSING_MARK:
    case G_UNICODE_FORMAT:
    case G_UNICODE_MODIFIER_LETTER:
    case G_UNICODE_MODIFIER_SYMBOL: return true;
    default: break;
    }
    return c == '\'' || c == '.' || c == ':' || c == 0x00B7 || c == 0x2018 || c == 0x2019 || c == 0x2024 || c == 0x2027;
}

// The text decoded to code points; a byte that is not valid UTF-8 is kept as a negative value so
// that it passes through unchanged.
std::vector<std::int32_t> decode_utf8(std::string_view text) {
    std::vector<std::int32_t> out;
    out.reserve(text.size());
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        gunichar c = g_utf8_get_char_validated(p, end - p);
        // GLib returns -1 for an invalid sequence and -2 for an incomplete one. Only one byte is
        // then taken, so decoding resumes at the very next one.
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
            // Byte b is stored as -b - 1, so 0xFF becomes -256 and even 0 would be negative.
            // unicode_lower turns it back with -(x + 1).
            out.push_back(-static_cast<std::int32_t>(static_cast<unsigned char>(*p)) - 1);
            ++p;
        } else {
            out.push_back(static_cast<std::int32_t>(c));
            p = g_utf8_next_char(p);
        }
    }
    return out;
}

void append_utf8(std::string& out, gunichar c) {
    char buf[6];
    out.append(buf, static_cast<std::size_t>(g_unichar_to_utf8(c, buf)));
}

// Final_Sigma: a cased letter before (skipping case-ignorables) and none after.
bool is_final_sigma(const std::vector<std::int32_t>& cps, std::size_t i) {
    bool cased_before = false;
    // Starts at i - 1 and walks back; at i = 0 the body does not run, so a sigma at the start is
    // not final.
    for (std::size_t j = i; j-- > 0;) {
        if (cps[j] < 0) break;
        auto c = static_cast<gunichar>(cps[j]);
        if (is_case_ignorable(c)) continue;
        cased_before = is_cased(c);
        break;
    }
    if (!cased_before) return false;
    for (std::size_t j = i + 1; j < cps.size(); ++j) {
        // An undecodable byte ends the word, as the end of the text does.
        if (cps[j] < 0) return true;
        auto c = static_cast<gunichar>(cps[j]);
        if (is_case_ignorable(c)) continue;
        return !is_cased(c);
    }
    return true;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return ascii_lower(text);
    std::string out;
    out.reserve(text.size());
    auto cps = decode_utf8(text);
    for (std::size_t i = 0; i < cps.size(); ++i) {
        if (cps[i] < 0) {
            out.push_back(static_cast<char>(-(cps[i] + 1)));
            continue;
        }
        auto c = static_cast<gunichar>(cps[i]);
        if (c == 0x0130) {
            out.append("i\xCC\x87");  // İ lowers to i with a combining dot above
        } else if (c == 0x03A3) {
            // In "ΟΔΟΣ" the sigma follows a cased letter and ends the word, so it becomes ς
            // (U+03C2); a lone "Σ" becomes σ (U+03C3).
            append_utf8(out, is_final_sigma(cps, i) ? 0x03C2 : 0x03C3);
        } else {
            append_utf8(out, g_unichar_tolower(c));
        }
    }
    return out;
}

}  // namespace av
