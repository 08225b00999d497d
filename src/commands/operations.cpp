/*
 * Checks a Content-Type typed by the user and brings it to one spelling. normalize_content_type
 * trims the text and checks its length, lower_media_type then parses the copy and lowers it in
 * place, and wildcards are refused last, once the slash is known to exist.
 */
#include "commands/operations.hpp"

#include "commands/storage_context.hpp"
#include "error.hpp"

#include <algorithm>

namespace av {
namespace {

bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

void lower_ascii(std::string& text, std::size_t from, std::size_t to) {
    for (auto i = from; i < to; ++i)
        if (text[i] >= 'A' && text[i] <= 'Z') text[i] = static_cast<char>(text[i] - 'A' + 'a');
}

// Reads a media type (RFC 9110: type "/" subtype *( OWS ";" OWS [ name "=" value ] )) and lowers
// the parts whose case carries no meaning. False when the text does not parse.
bool lower_media_type(std::string& text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    auto token = [&] {
        auto start = i;
        while (i < n && is_token_char(text[i])) ++i;
        return i > start;
    };
    auto ows = [&] {
        while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
    };
    if (!token() || i >= n || text[i] != '/') return false;
    ++i;
    if (!token()) return false;
    lower_ascii(text, 0, i);
    while (true) {
        ows();
        if (i == n) return true;
        if (text[i] != ';') return false;
        ++i;
        ows();
        // Empty parameters are allowed, so "text/html;" and "text/html; ;" both parse.
        if (i == n || text[i] == ';') continue;
        auto name_start = i;
        if (!token() || i >= n || text[i] != '=') return false;
        auto name_end = i;
        ++i;
        auto value_start = i;
        if (i < n && text[i] == '"') {
            ++i;
            while (i < n && text[i] != '"') {
                // A backslash takes the next character with it, so an escaped quote does not end
                // the value. The bound check after it covers a backslash at the very end, which
                // then fails as an unclosed quote.
                if (text[i] == '\\') ++i;
                if (i < n) ++i;
            }
            if (i >= n) return false;
            ++i;
        } else if (!token()) {
            return false;
        }
        lower_ascii(text, name_start, name_end);
        std::string_view name(text.data() + name_start, name_end - name_start);
        // Only a charset value loses its case: "Text/HTML; Charset=UTF-8; Boundary=AbC" becomes
        // "text/html; charset=utf-8; boundary=AbC".
        if (name == "charset") lower_ascii(text, value_start, i);
    }
}

}  // namespace

std::string normalize_content_type(std::string_view text) {
    std::string trimmed(trim_white_space(text));
    if (trimmed.empty()) throw AppError::config("Content-Type cannot be empty");
    if (trimmed.size() >= 256) throw AppError::config("Content-Type cannot exceed 255 characters");
    std::string normalized = trimmed;
    if (!lower_media_type(normalized))
        throw AppError::config("Invalid Content-Type '" + trimmed +
                               "'. Use a media type such as text/html or application/json.");
    auto slash = normalized.find('/');
    auto subtype_end = std::find_if(normalized.begin() + static_cast<std::ptrdiff_t>(slash) + 1, normalized.end(),
                                    [](char c) { return !is_token_char(c); });
    if (std::string_view(normalized).substr(0, slash) == "*" ||
        std::string_view(normalized.begin() + static_cast<std::ptrdiff_t>(slash) + 1, subtype_end) == "*")
        throw AppError::config("Content-Type cannot contain a wildcard");
    return normalized;
}

}  // namespace av
