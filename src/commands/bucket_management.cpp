/*
 * Checks the name and policy a user enters for a bucket, and compares and prints policies. Both
 * validators throw a configuration error worded for the user; the policy one also returns the
 * parsed document. Two such documents can then be compared by value, or written as compact text
 * with sorted keys. The functions share no state and can be called in any order.
 */
#include "commands/bucket_management.hpp"

#include "error.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>

namespace av {
namespace {

// Equal to 20 times 1024, counted in bytes of the text as entered, spaces included.
constexpr std::size_t kMaxPolicyBytes = 20'480;

bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Four decimal numbers 0-255 joined by single dots, no leading zero in a longer number.
bool is_dotted_ipv4(std::string_view name) {
    int parts = 0;
    std::size_t pos = 0;
    while (true) {
        auto dot = name.find('.', pos);
        auto part = name.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
        // At most three digits means the number cannot overflow, so the result of from_chars needs
        // no check. An empty part catches a trailing dot, as in "1.2.3.4.".
        if (part.empty() || part.size() > 3) return false;
        if (part.size() > 1 && part[0] == '0') return false;
        if (!std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
        int value = 0;
        std::from_chars(part.data(), part.data() + part.size(), value);
        if (value > 255) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        pos = dot + 1;
    }
    // "192.168.1" has three parts, so it is no address and may be a bucket name.
    return parts == 4;
}

// nlohmann's parse errors begin with "[json.exception.parse_error.101] "; the page needs only the rest.
std::string reader_description(const nlohmann::json::exception& e) {
    std::string_view text = e.what();
    if (text.starts_with("[json.exception.")) {
        // If the closing bracket is not found, the whole text is kept.
        auto end = text.find("] ");
        if (end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    return std::string(text);
}

}  // namespace

void validate_bucket_name(std::string_view name) {
    auto refuse = [] {
        throw AppError::config(
            "Use a bucket name with 3 to 63 lowercase letters, numbers, dots or hyphens. Start and end with a "
            "letter or number.");
    };
    // The length test must come first: front() and back() below need a name that is not empty.
    if (name.size() < 3 || name.size() > 63) refuse();
    for (char c : name)
        if (!is_lower_or_digit(c) && c != '.' && c != '-') refuse();
    if (!is_lower_or_digit(name.front()) || !is_lower_or_digit(name.back())) refuse();
    if (name.find("..") != std::string_view::npos) refuse();
    if (is_dotted_ipv4(name)) refuse();
}

Json validate_bucket_policy(std::string_view text) {
    // Tested before parsing, so the parser is not given an oversized text.
    if (text.size() > kMaxPolicyBytes) throw AppError::config("Bucket policies must be at most 20 KB.");
    Json value;
    try {
        value = Json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& e) {
        throw AppError::config("Invalid policy JSON: " + reader_description(e));
    }
    if (!value.is_object()) throw AppError::config("A bucket policy must be a JSON object.");
    return value;
}

// Member order in objects does not matter, but the order in arrays does. An integer and a
// floating-point number differ even at the same value, so 1 and 1.0 are not equal.
bool same_policy_value(const Json& a, const Json& b) {
    if (a.is_number_integer() && b.is_number_integer()) {
        // Signed and unsigned integers of one value are the same number.
        if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
        if (a.is_number_unsigned() || b.is_number_unsigned()) {
            const Json& u = a.is_number_unsigned() ? a : b;
            const Json& s = a.is_number_unsigned() ? b : a;
            auto sv = s.get<std::int64_t>();
            // The sign is tested before the cast, because -1 cast to unsigned becomes
            // 18446744073709551615 and would equal that number.
            return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
        }
        return a.get<std::int64_t>() == b.get<std::int64_t>();
    }
    if (a.type() != b.type()) return false;
    switch (a.type()) {
    case Json::value_t::object: {
        if (a.size() != b.size()) return false;
        // The sizes are equal, so finding each key of a in b is enough; b cannot hold an extra
        // one.
        for (const auto& [k, v] : a.items()) {
            auto it = b.find(k);
            if (it == b.end() || !same_policy_value(v, *it)) return false;
        }
        return true;
    }
    case Json::value_t::array: {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same_policy_value(a[i], b[i])) return false;
        return true;
    }
    default: return a == b;
    }
}

std::string compact_policy_text(const Json& value) {
    // The unordered document type keeps members in a std::map, which orders keys by unsigned bytes.
    return nlohmann::json(value).dump();
}

}  // namespace av
