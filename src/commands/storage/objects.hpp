// The object browser's reading commands: list_objects (key order or complete-result sorting from the
// sorted-listing cache), search_objects, get_object_content and put_object_content (the text
// editor), get_presigned_url.
#pragma once
#include "base/json.hpp"
#include "platform/s3/s3.hpp"
#include "storage/listing_cache.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace av {

class CommandRegistry;

// One page of a folder.
struct ObjectListing {
    std::vector<ObjectEntry> objects;
    std::vector<std::string> common_prefixes;
    std::optional<std::string> next_continuation_token;
    bool is_truncated = false;
    std::string prefix;
    std::optional<std::string> bucket_region;
};

Json to_json(const ObjectListing& listing);

ObjectEntry object_entry(const s3::ListedObject& object);
// A zero-byte object whose key ends with "/".
bool is_folder_marker(const s3::ListedObject& object);

// "name", "size", "date" or "class"; anything else counts as no sort field.
std::optional<std::string> normalize_sort_field(const std::optional<std::string>& field);
// "desc" only for exactly "desc".
std::string normalize_sort_direction(const std::optional<std::string>& direction);
// Complete-result sorting is used for any sort but name ascending, and never for a flat listing.
bool is_sorted_mode(const std::optional<std::string>& field, std::string_view direction, std::string_view delimiter);

// Stable: by field (absent dates and classes first), then by key, all reversed for "desc".
// Common prefixes by name whatever the field, reversed for "desc".
void sort_sorted_listing(SortedListing& listing, std::string_view field, std::string_view direction);

// One page of a cached listing. The token is "{listing id}:{offset}"; ConfigError with the
// listing-changed text for a token of another listing, a malformed one, or one beyond the end.
ObjectListing page_sorted_listing(const SortedListing& listing, const std::string& prefix,
                                  const std::optional<std::string>& region, const std::optional<std::string>& token,
                                  std::optional<std::int32_t> max_keys);

// The search state of one search_objects call: pages are examined as they arrive and only the
// matches are kept.
class ObjectSearch {
public:
    static constexpr std::uint64_t kMaxScanned = 100'000;
    static constexpr std::size_t kMaxMatches = 10'000;
    static constexpr int kMaxPages = 100;

    explicit ObjectSearch(std::string_view query);

    // Examines one page, up to the first limit it reaches.
    void examine(const std::vector<s3::ListedObject>& page);

    const std::vector<ObjectEntry>& matches() const { return matches_; }
    std::uint64_t scanned() const { return scanned_; }
    bool limited() const { return limited_; }
    void mark_limited() { limited_ = true; }
    Json result() const;

private:
    std::string needle_;
    std::vector<ObjectEntry> matches_;
    std::uint64_t scanned_ = 0;
    bool limited_ = false;
};

// The text preview limit from `maxBytes`: 2 MiB when absent, clamped to 1 byte .. 100 MiB.
std::uint64_t text_preview_limit(std::optional<std::uint64_t> max_bytes);
// A NUL byte, or more than 5 % control bytes other than tab, line feed, form feed and return.
bool is_binary_content(std::string_view bytes);

// The presigned GetObject: shown inline, and as a PDF when the key ends in ".pdf" in any case.
s3::S3Client::PresignGetObject presign_request(const std::string& bucket, const std::string& key,
                                               std::uint64_t expires_in);

void register_object_commands(CommandRegistry& registry);

}  // namespace av
