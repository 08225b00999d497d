// Every object below a folder prefix, collected page by page with fixed limits, so that a folder
// that is too large, or a service that pages wrongly, is refused before anything is changed.
#pragma once
#include "platform/runtime/runtime.hpp"
#include "platform/s3/s3.hpp"

#include <chrono>
#include <string>
#include <vector>

namespace av {

inline constexpr int kFolderListingMaxPages = 100;
inline constexpr std::size_t kFolderListingMaxObjects = 100'000;

// Flat listing (no delimiter), in the order the service returns the objects; the object whose key
// is the prefix itself is included. ConfigError past 100 pages or 100,000 objects, S3Error for a
// failed request or a missing or repeated continuation token. No partial result.
rt::awaitable<std::vector<s3::ListedObject>> list_folder_objects(const s3::S3Client& client, std::string bucket,
                                                                 std::string prefix);

// The same within `limit` (120 seconds): S3Error "Folder listing timed out; nothing was queued or
// changed." when it passes.
rt::awaitable<std::vector<s3::ListedObject>> list_folder_with_timeout(
    const s3::S3Client& client, std::string bucket, std::string prefix,
    std::chrono::steady_clock::duration limit = std::chrono::seconds(120));

}  // namespace av
