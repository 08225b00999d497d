// The sorted-listing cache: complete folder listings sorted by size, date, class or name descending,
// kept so that further pages are cut from memory. S3ClientManager owns one and guards it with its
// lock; listings are immutable once stored and shared by handle, so a page can be cut after the
// lock is released.
#pragma once
#include "base/json.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace av {

// One listed object.
struct ObjectEntry {
    std::string key;
    std::optional<std::string> last_modified;  // RFC 3339 UTC, "Z"
    std::int64_t size = 0;
    std::optional<std::string> storage_class;
};

Json to_json(const ObjectEntry& entry);

struct SortedListing {
    std::string listing_id;  // a new UUID v4 per build
    std::vector<ObjectEntry> entries;
    std::vector<std::string> common_prefixes;

    std::size_t cost() const { return entries.size() + common_prefixes.size(); }
};

struct SortedListingKey {
    std::string profile_key;  // profile_client_key of the active profile
    std::string bucket;
    std::string prefix;
    std::string sort_field;
    std::string direction;  // "asc" or "desc"

    bool operator==(const SortedListingKey&) const = default;
};

struct SortedListingKeyHash {
    std::size_t operator()(const SortedListingKey& key) const noexcept;
};

class ListingCache {
public:
    static constexpr std::size_t kMaxListings = 32;
    static constexpr std::size_t kMaxItems = 100'000;

    // Read only: a lookup does not change the eviction order.
    std::shared_ptr<const SortedListing> lookup(const SortedListingKey& key) const;

    // Replaces a listing under the same key, then evicts the oldest stores until at most 32
    // listings and 100,000 items remain. A listing that alone exceeds the item limit is not kept.
    void store(const SortedListingKey& key, std::shared_ptr<const SortedListing> listing);

    // Drops the listings of one bucket of one profile (any version of the profile).
    void forget_bucket(std::string_view profile_id, std::string_view bucket);

    void clear();

    std::size_t total() const { return total_; }
    std::size_t size() const { return map_.size(); }

private:
    void erase(const SortedListingKey& key);

    std::deque<SortedListingKey> order_;  // oldest first
    std::unordered_map<SortedListingKey, std::shared_ptr<const SortedListing>, SortedListingKeyHash> map_;
    std::size_t total_ = 0;
};

}  // namespace av
