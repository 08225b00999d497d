// Quick-upload destinations: the rule that turns a typed or chosen folder into an object-key
// prefix, and the short list of pinned destinations kept in "pinned-destinations.json".
#pragma once
#include "base/json.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace av {

// The log target of quick upload and its pinned destinations.
inline constexpr std::string_view kQuickUploadLogTarget = "ambrel_data_lib::commands::quick_upload";

// "" for the bucket's root, else the segments each followed by "/" ('photos\2024\ ' gives
// 'photos/2024/'). ConfigError "\"{text}\" is not a valid folder path" for an empty, ".", ".."
// or control-character segment.
std::string normalize_key_prefix(std::string_view text);

std::int64_t now_millis();

struct PinnedDestination {
    std::string id;  // 12 lower-case hex digits
    std::string profile_id;
    std::string bucket;
    std::string prefix;
    std::int64_t last_used_at = 0;
};
Json to_json(const PinnedDestination& pin);
Json to_json(const std::vector<PinnedDestination>& pins);

inline constexpr std::size_t kMaxPinnedDestinations = 5;

// The list and its file. Not locked itself: the owner (QuickUpload) holds its lock around each
// operation, file write included, so two writes never overlap.
struct PinnedList {
    std::filesystem::path path;
    std::vector<PinnedDestination> entries;
};

// Reads the list of `storage_dir`: empty when the file cannot be read; empty with an error logged
// when it is not a list of entries. Entries whose id is not 12 lower-case hex digits are skipped
// (the id reaches the file manager's command lines). File order is kept.
PinnedList read_pinned_destinations(const std::filesystem::path& storage_dir);

// Writes the whole list atomically. AppError.
void save_pinned_destinations(const PinnedList& list);

// Pins (or refreshes) profile, bucket and normalised prefix at `now`; keeps the newest five and
// saves. ConfigError for a bad prefix or "Choose a bucket"; a failed save is thrown with the
// change kept in memory.
PinnedDestination upsert_pinned_destination(PinnedList& list, const std::string& profile_id, const std::string& bucket,
                                            const std::string& prefix, std::int64_t now);
std::optional<PinnedDestination> find_pinned_destination(const PinnedList& list, const std::string& id);
// Marks a pin used; an unknown id changes and writes nothing.
void touch_pinned_destination(PinnedList& list, const std::string& id, std::int64_t now);
// True when an entry was removed (and the list saved).
bool remove_pinned_destination(PinnedList& list, const std::string& id);

}  // namespace av
