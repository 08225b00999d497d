// Where a quick upload can go: the buckets of a profile and the folders directly below a prefix.
// Read-only.
#pragma once
#include "platform/runtime/runtime.hpp"

#include <chrono>
#include <string>
#include <vector>

namespace av {

class App;

inline constexpr std::size_t kDestinationFoldersShown = 5000;
inline constexpr std::chrono::seconds kDestinationPageLimit{30};

// Bucket names in byte order. AppError (ProfileNotFound, S3Error).
rt::awaitable<std::vector<std::string>> list_destination_buckets(App& app, std::string profile_id);

// The common prefixes below the normalised prefix ("photos/2024/"), in listing order; stops after
// the page that brings the count to 5,000. S3Error "Listing folders timed out" when one page takes
// over 30 seconds.
rt::awaitable<std::vector<std::string>> list_destination_folders(App& app, std::string profile_id, std::string bucket,
                                                                 std::string prefix);

}  // namespace av
