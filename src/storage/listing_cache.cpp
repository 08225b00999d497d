/*
 * Keeps sorted listings in a map for lookup and a deque for age, with a running sum of their
 * costs. Every change must update all three together; there is no locking here, so the owner has
 * to provide it.
 */
#include "storage/listing_cache.hpp"

#include "base/json.hpp"

#include <algorithm>
#include <functional>

namespace av {

Json to_json(const ObjectEntry& entry) {
    return Json{{"key", entry.key},
                {"last_modified", json::optional_text(entry.last_modified)},
                {"size", entry.size},
                {"storage_class", json::optional_text(entry.storage_class)}};
}

std::size_t SortedListingKeyHash::operator()(const SortedListingKey& key) const noexcept {
    std::size_t h = 0;
    for (const auto* part : {&key.profile_key, &key.bucket, &key.prefix, &key.sort_field, &key.direction})
        h = h * 1'000'003u ^ std::hash<std::string>{}(*part);
    return h;
}

std::shared_ptr<const SortedListing> ListingCache::lookup(const SortedListingKey& key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : it->second;
}

void ListingCache::erase(const SortedListingKey& key) {
    auto it = map_.find(key);
    if (it == map_.end()) return;
    // Clamped so that the unsigned total cannot wrap below zero.
    total_ -= std::min(total_, it->second->cost());
    map_.erase(it);
    order_.erase(std::remove(order_.begin(), order_.end(), key), order_.end());
}

void ListingCache::store(const SortedListingKey& key, std::shared_ptr<const SortedListing> listing) {
    // Removing the old entry first keeps its cost from counting twice and moves the key to the
    // newest place. It also means that a replacement too large to keep still drops the former
    // listing.
    erase(key);
    const auto cost = listing->cost();
    if (cost > kMaxItems) return;
    // With a total of 90,000, a new cost of 15,000 and oldest listings of 3,000 and 4,000, both
    // go: 105,000, then 102,000, then 98,000 fits.
    while ((map_.size() >= kMaxListings || total_ + cost > kMaxItems) && !order_.empty()) {
        auto oldest = order_.front();
        order_.pop_front();
        auto it = map_.find(oldest);
        if (it == map_.end()) continue;
        total_ -= std::min(total_, it->second->cost());
        map_.erase(it);
    }
    total_ += cost;
    order_.push_back(key);
    map_.emplace(key, std::move(listing));
}

void ListingCache::forget_bucket(std::string_view profile_id, std::string_view bucket) {
    auto belongs = [&](const SortedListingKey& key) {
        if (key.bucket != bucket) return false;
        std::string_view pk = key.profile_key;
        // Requiring the colon right after the id lets "p1" match "p1:..." but not "p10:...".
        return pk == profile_id ||
               (pk.starts_with(profile_id) && pk.size() > profile_id.size() && pk[profile_id.size()] == ':');
    };
    std::erase_if(map_, [&](const auto& item) { return belongs(item.first); });
    std::erase_if(order_, belongs);
    total_ = 0;
    for (const auto& [k, listing] : map_) total_ += listing->cost();
}

void ListingCache::clear() {
    map_.clear();
    order_.clear();
    total_ = 0;
}

}  // namespace av
