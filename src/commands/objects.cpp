/*
 * Turns raw object listings into what a folder view shows: sorted pages, search results, and the
 * limits and checks of a preview. For a sorted view, the requested field and direction are
 * normalized, is_sorted_mode tells whether a local sort is needed, sort_sorted_listing orders the
 * collected entries and page_sorted_listing cuts pages from them, with tokens tied to that
 * listing's id. ObjectSearch is fed page after page until examine returns false, and result then
 * reports what was gathered. Search and the PDF test share lowercase_text, so both ignore case.
 */
#include "commands/objects.hpp"

#include "error.hpp"

#include <fmt/format.h>
#include <glib.h>

#include <algorithm>
#include <charconv>

namespace av {
namespace {

Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(); }

const char* const kListingChanged = "This listing has changed. Refresh the folder to continue.";

// -1, 0 or 1; an absent value sorts before any present one.
int compare_optional(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    // When a side is absent, the difference of the two presence flags is the result: absent
    // against present gives 0 - 1 = -1, and two absent values give 0.
    if (!a || !b) return static_cast<int>(a.has_value()) - static_cast<int>(b.has_value());
    return a->compare(*b) < 0 ? -1 : (*a == *b ? 0 : 1);
}

// Gives 0 for "name" and for unknown fields, which leaves the order to the key comparison in
// sort_sorted_listing. Dates compare as text.
int compare_by_field(const ObjectEntry& a, const ObjectEntry& b, std::string_view field) {
    if (field == "size") return a.size < b.size ? -1 : (a.size == b.size ? 0 : 1);
    if (field == "date") return compare_optional(a.last_modified, b.last_modified);
    if (field == "class") return compare_optional(a.storage_class, b.storage_class);
    return 0;
}

// A non-empty run of digits with an optional leading "+", within the unsigned 64-bit range.
std::optional<std::uint64_t> parse_offset(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A number above 18446744073709551615 sets ec, so it is refused and does not wrap round.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool is_cased(gunichar c) { return g_unichar_isupper(c) || g_unichar_islower(c) || g_unichar_istitle(c); }

bool is_case_ignorable(gunichar c) {
    switch (g_unichar_type(c)) {
    case G_UNICODE_NON_SPACING_MARK:
    case G_UNICODE_ENCLOSING_MARK:
    case G_UNICODE_FORMAT:
    case G_UNICODE_MODIFIER_LETTER:
    case G_UNICODE_MODIFIER_SYMBOL: return true;
    default: break;
    }
    // GLib classes these as punctuation, outside the categories above, so they are listed one by
    // one.
    return c == '\'' || c == '.' || c == ':' || c == 0x00B7 || c == 0x2018 || c == 0x2019 || c == 0x2024 ||
           c == 0x2027;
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
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
            // The extra -1 keeps byte 0 apart from code point 0. Byte 0xFF becomes -256, and
            // lowercase_text turns it back with -(-256 + 1) = 255.
            out.push_back(-static_cast<std::int32_t>(static_cast<unsigned char>(*p)) - 1);
            // Only one byte is skipped, so a valid character right after a broken one is still
            // decoded.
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
    // g_unichar_to_utf8 writes no terminator, so the length it returns decides how much of buf is
    // appended.
    out.append(buf, static_cast<std::size_t>(g_unichar_to_utf8(c, buf)));
}

// Final_Sigma: a cased letter before (skipping case-ignorables) and none after.
bool is_final_sigma(const std::vector<std::int32_t>& cps, std::size_t i) {
    bool cased_before = false;
    for (std::size_t j = i; j-- > 0;) {
        // An undecodable byte counts as no letter: met before the sigma it leaves cased_before
        // false, met after it the word is taken to end there.
        if (cps[j] < 0) break;
        auto c = static_cast<gunichar>(cps[j]);
        if (is_case_ignorable(c)) continue;
        cased_before = is_cased(c);
        break;
    }
    if (!cased_before) return false;
    for (std::size_t j = i + 1; j < cps.size(); ++j) {
        if (cps[j] < 0) return true;
        auto c = static_cast<gunichar>(cps[j]);
        if (is_case_ignorable(c)) continue;
        return !is_cased(c);
    }
    return true;
}

}  // namespace

Json to_json(const ObjectListing& listing) {
    Json objects = Json::array();
    for (const auto& entry : listing.objects) objects.push_back(to_json(entry));
    return Json{{"objects", std::move(objects)},
                {"common_prefixes", listing.common_prefixes},
                {"next_continuation_token", optional_text(listing.next_continuation_token)},
                {"is_truncated", listing.is_truncated},
                {"prefix", listing.prefix},
                {"bucket_region", optional_text(listing.bucket_region)}};
}

ObjectEntry object_entry(const s3::ListedObject& object) {
    ObjectEntry entry;
    entry.key = object.key;
    if (object.last_modified) entry.last_modified = s3::format_rfc3339(*object.last_modified);
    entry.size = object.size.value_or(0);
    entry.storage_class = object.storage_class;
    return entry;
}

// A missing size counts as zero. "docs/" with no bytes is a marker, while "docs/" holding 12 bytes
// is treated as a real object.
bool is_folder_marker(const s3::ListedObject& object) {
    return object.key.ends_with('/') && object.size.value_or(0) == 0;
}

std::optional<std::string> normalize_sort_field(const std::optional<std::string>& field) {
    // An unknown field becomes no field at all, which makes is_sorted_mode false instead of
    // failing the request.
    if (field && (*field == "name" || *field == "size" || *field == "date" || *field == "class")) return field;
    return std::nullopt;
}

std::string normalize_sort_direction(const std::optional<std::string>& direction) {
    return direction && *direction == "desc" ? "desc" : "asc";
}

bool is_sorted_mode(const std::optional<std::string>& field, std::string_view direction, std::string_view delimiter) {
    // Name ascending needs no local sort, as S3 itself lists general purpose buckets in key order.
    // Name descending and the other fields do, and only when a delimiter groups the keys into
    // folders.
    return field && (*field != "name" || direction == "desc") && !delimiter.empty();
}

// Equal field values fall back to the key, so the order does not depend on how the entries
// arrived. Descending is the full reverse, ties included: a (5), b (5), c (9) becomes c, b, a.
// Common prefixes have only their names to sort by, whatever the field.
void sort_sorted_listing(SortedListing& listing, std::string_view field, std::string_view direction) {
    std::sort(listing.common_prefixes.begin(), listing.common_prefixes.end());
    std::stable_sort(listing.entries.begin(), listing.entries.end(), [field](const ObjectEntry& a, const ObjectEntry& b) {
        int by_field = compare_by_field(a, b, field);
        return by_field != 0 ? by_field < 0 : a.key < b.key;
    });
    if (direction == "desc") {
        std::reverse(listing.common_prefixes.begin(), listing.common_prefixes.end());
        std::reverse(listing.entries.begin(), listing.entries.end());
    }
}

ObjectListing page_sorted_listing(const SortedListing& listing, const std::string& prefix,
                                  const std::optional<std::string>& region, const std::optional<std::string>& token,
                                  std::optional<std::int32_t> max_keys) {
    const std::size_t count = listing.entries.size();
    std::size_t offset = 0;
    if (token) {
        auto colon = token->find(':');
        // A token reads "<listing_id>:<offset>" and is split at the first colon, so a listing_id
        // must not contain one. A token from another listing is refused, since its offset would
        // point into a different order.
        if (colon == std::string::npos || std::string_view(*token).substr(0, colon) != listing.listing_id)
            throw AppError::config(kListingChanged);
        auto parsed = parse_offset(std::string_view(*token).substr(colon + 1));
        // An offset equal to count is accepted and gives an empty last page; one beyond it would
        // put the iterators below out of range.
        if (!parsed || *parsed > count) throw AppError::config(kListingChanged);
        offset = static_cast<std::size_t>(*parsed);
    }
    // At least one entry per page, because a page of zero would hand back a token with the same
    // offset again.
    const std::size_t page_size = !max_keys ? 1000 : static_cast<std::size_t>(std::max<std::int32_t>(*max_keys, 1));
    const std::size_t end = std::min(count, offset + page_size);

    ObjectListing page;
    page.objects.assign(listing.entries.begin() + static_cast<std::ptrdiff_t>(offset),
                        listing.entries.begin() + static_cast<std::ptrdiff_t>(end));
    // Folders come with the first page only, so they are not repeated on later ones, and they do
    // not count towards page_size.
    if (offset == 0) page.common_prefixes = listing.common_prefixes;
    // With 2500 entries and the default size, the pages end at 1000, 2000 and 2500. The first two
    // carry a token, the third has none and is_truncated is false.
    if (end < count) page.next_continuation_token = fmt::format("{}:{}", listing.listing_id, end);
    page.is_truncated = page.next_continuation_token.has_value();
    page.prefix = prefix;
    page.bucket_region = region;
    return page;
}

std::string lowercase_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Pure ASCII text takes this short path and needs no decoding.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        for (char c : text) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        return out;
    }
    auto cps = decode_utf8(text);
    for (std::size_t i = 0; i < cps.size(); ++i) {
        if (cps[i] < 0) {
            out.push_back(static_cast<char>(-(cps[i] + 1)));
            continue;
        }
        auto c = static_cast<gunichar>(cps[i]);
        // g_unichar_tolower returns a single code point, so this two-code-point result has to be
        // written out.
        if (c == 0x0130) {
            out.append("i\xCC\x87");  // İ lowers to i with a combining dot above
        } else if (c == 0x03A3) {
            // Sigma has two lowercase forms: the one at the end of "ΟΔΟΣ" becomes ς, while one
            // inside a word or standing alone becomes σ.
            append_utf8(out, is_final_sigma(cps, i) ? 0x03C2 : 0x03C3);
        } else {
            append_utf8(out, g_unichar_tolower(c));
        }
    }
    return out;
}

ObjectSearch::ObjectSearch(std::string_view query) : needle_(lowercase_text(query)) {}

// Returns false once a cap is hit, and the caller should then stop fetching pages. The scan cap
// sets limited_ only when a further object turns up; the match cap sets it with the match that
// fills it.
bool ObjectSearch::examine(const std::vector<s3::ListedObject>& page) {
    for (const auto& object : page) {
        if (scanned_ >= kMaxScanned) {
            limited_ = true;
            return false;
        }
        // Folder markers are counted as scanned although they can never match.
        ++scanned_;
        if (is_folder_marker(object)) continue;
        if (lowercase_text(object.key).find(needle_) == std::string::npos) continue;
        matches_.push_back(object_entry(object));
        if (matches_.size() >= kMaxMatches) {
            limited_ = true;
            return false;
        }
    }
    return true;
}

Json ObjectSearch::result() const {
    Json objects = Json::array();
    for (const auto& entry : matches_) objects.push_back(to_json(entry));
    return Json{{"objects", std::move(objects)}, {"scanned_objects", scanned_}, {"is_truncated", limited_}};
}

std::uint64_t text_preview_limit(std::optional<std::uint64_t> max_bytes) {
    constexpr std::uint64_t kDefault = 2 * 1024 * 1024;
    constexpr std::uint64_t kMax = 100 * 1024 * 1024;
    // A request for 0 bytes becomes 1, no request means 2 MiB, and anything above 100 MiB is cut
    // to that.
    return std::clamp<std::uint64_t>(max_bytes.value_or(kDefault), 1, kMax);
}

bool is_binary_content(std::string_view bytes) {
    std::uint64_t control = 0;
    for (char ch : bytes) {
        auto c = static_cast<unsigned char>(ch);
        if (c == 0) return true;
        if (c < 0x20 && c != 0x09 && c != 0x0A && c != 0x0C && c != 0x0D) ++control;
    }
    // Binary means more than 5 percent control characters, in whole numbers: 1 in 20 gives 100 >
    // 100 and stays text, 2 in 20 gives 200 > 100 and is binary. Empty content is text. Tab, line
    // feed, form feed and carriage return are not counted.
    return control * 100 > static_cast<std::uint64_t>(bytes.size()) * 5;
}

s3::S3Client::PresignGetObject presign_request(const std::string& bucket, const std::string& key,
                                               std::uint64_t expires_in) {
    s3::S3Client::PresignGetObject request{bucket, key, expires_in, "inline", std::nullopt};
    // The response type is overridden for PDF keys, "Report.PDF" included, so the stored type does
    // not decide how the link opens.
    if (lowercase_text(key).ends_with(".pdf")) request.response_content_type = "application/pdf";
    return request;
}

}  // namespace av
