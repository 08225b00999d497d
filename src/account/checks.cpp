/*
 * Rejects unusable text arguments and reduces an object key to one local file name.
 */
#include "account/checks.hpp"

#include "base/error.hpp"
#include "base/text.hpp"

namespace av::account {

void check_text_argument(std::string_view value, std::string_view name) {
    if (value.empty() || value.size() > 1024 || contains_control_character(value)) {
        throw AppError::config("Invalid " + std::string(name));
    }
}

std::string sanitize_file_name_chars(std::string_view text) {
    std::string out;
    for (std::size_t pos = 0; pos < text.size();) {
        auto [cp, len] = utf8_at(text, pos);
        if (cp < 32 || (cp >= 127 && cp <= 159) ||
            std::u32string_view(U"<>:\"/\\|?*").find(cp) != std::u32string_view::npos) {
            out.push_back('_');
        } else {
            out.append(text.substr(pos, len));
        }
        pos += len;
    }
    return out;
}

std::string local_file_name_for_key(std::string_view key) {
    while (!key.empty() && key.back() == '/') key.remove_suffix(1);
    if (auto slash = key.rfind('/'); slash != std::string_view::npos) key.remove_prefix(slash + 1);
    // For "docs/a:b. " the last segment becomes "a_b. ", trimming gives "a_b." and the loop below
    // leaves "a_b".
    std::string name(trim_white_space(sanitize_file_name_chars(key)));
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
    // The limit counts characters, not bytes, so the cut falls between two UTF-8 sequences and not
    // inside one.
    std::size_t chars = 0, pos = 0;
    while (pos < name.size() && chars < 180) {
        pos += utf8_at(name, pos).second;
        ++chars;
    }
    name.resize(pos);
    // A segment of dots alone, such as "..", is already empty here and becomes "file".
    if (name.empty() || name == "." || name == "..") return "file";
    return name;
}

}  // namespace av::account
