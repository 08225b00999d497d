/*
 * Trims Unicode white space from both ends of UTF-8 text by moving two pointers inward; nothing is
 * copied, so the result points into the caller's buffer and must not outlive it.
 */
#include "commands/storage_context.hpp"

#include <glib.h>

namespace av {
namespace {

bool is_white_space(gunichar c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    while (begin < end) {
        gunichar c = g_utf8_get_char_validated(begin, end - begin);
        // GLib reports invalid or incomplete sequences as values above 0x10FFFF, so trimming stops
        // at malformed bytes and keeps them.
        if (c >= 0x110000 || !is_white_space(c)) break;
        begin = g_utf8_next_char(begin);
    }
    while (end > begin) {
        const char* prev = g_utf8_find_prev_char(begin, end);
        if (!prev) break;
        gunichar c = g_utf8_get_char_validated(prev, end - prev);
        if (c >= 0x110000 || !is_white_space(c)) break;
        end = prev;
    }
    return {begin, static_cast<std::size_t>(end - begin)};
}

}  // namespace av
