/*
 * Wraps text in single quotes for a shell: it's becomes 'it'\''s', empty text ''.
 */
#include "base/shell_quote.hpp"

namespace av {

std::string shell_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

}  // namespace av
