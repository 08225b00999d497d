/*
 * Orders two version texts by semantic-version precedence. Both public functions parse each side
 * into a Version, compare the three numbers and then the pre-release identifiers; they differ only
 * in whether parsing accepts missing parts. Parsing refuses bad text with an exception, and
 * comparing can still throw, because numeric pre-release identifiers are converted only when two
 * of them meet at the same position.
 */
#include "base/versions.hpp"

#include <charconv>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace av {
namespace {

struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;
};

std::uint64_t number_of(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check refuses trailing characters, so "1x" fails, and ec catches a number too large
    // for 64 bits. "0" passes, while "01" is refused for its leading zero.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || (text.size() > 1 && text[0] == '0'))
        throw std::invalid_argument("not a semantic version");
    return value;
}

std::vector<std::string> split(std::string_view text, char sep) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        auto end = text.find(sep, start);
        // With no separator left, end is npos and the oversized count is cut off at the end of the
        // text. Empty pieces are kept: "1..2" gives "1", "" and "2".
        parts.emplace_back(text.substr(start, end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return parts;
}

// `padded`: "1" and "1.2" are versions too, their missing parts 0.
Version parse_version(std::string_view text, bool padded) {
    while (text.starts_with('v')) text.remove_prefix(1);
    // Build metadata goes first, so a dash inside it, as in "1.0.0+a-b", does not begin a
    // pre-release.
    text = text.substr(0, text.find('+'));
    Version v;
    auto dash = text.find('-');
    auto core = split(text.substr(0, dash), '.');
    if (core.size() > 3 || (core.size() < 3 && !padded)) throw std::invalid_argument("not a semantic version");
    std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    for (std::size_t i = 0; i < core.size(); ++i) *parts[i] = number_of(core[i]);
    if (dash != std::string_view::npos) {
        v.pre = split(text.substr(dash + 1), '.');
        for (auto& id : v.pre)
            if (id.empty()) throw std::invalid_argument("not a semantic version");
    }
    return v;
}

bool numeric(const std::string& id) { return !id.empty() && id.find_first_not_of("0123456789") == std::string::npos; }

int compare_pre(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    // A release ranks above its pre-releases: "1.0.0" beats "1.0.0-rc".
    if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        bool na = numeric(a[i]), nb = numeric(b[i]);
        if (na && nb) {
            auto x = number_of(a[i]), y = number_of(b[i]);
            if (x != y) return x < y ? -1 : 1;
        } else if (na != nb) {
            return na ? -1 : 1;
        } else if (a[i] != b[i]) {
            return a[i] < b[i] ? -1 : 1;
        }
    }
    // Equal so far, the shorter list is the lower one: "alpha" comes before "alpha.1".
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

int compare_parsed(const Version& x, const Version& y) {
    for (auto [p, q] : {std::pair{x.major, y.major}, {x.minor, y.minor}, {x.patch, y.patch}})
        if (p != q) return p < q ? -1 : 1;
    return compare_pre(x.pre, y.pre);
}

}  // namespace

int compare_versions(std::string_view a, std::string_view b) {
    return compare_parsed(parse_version(a, false), parse_version(b, false));
}

int compare_version_parts(std::string_view a, std::string_view b) {
    return compare_parsed(parse_version(a, true), parse_version(b, true));
}

}  // namespace av
