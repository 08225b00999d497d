// The URL import command's side: the entries the page sends, each checked before anything is
// queued, the destinations that may be replaced looked at (at most 8 at a time, 120 seconds in
// all), and one upload job per entry; all or nothing. How a job fetches its source is transfer/'s.
#pragma once
#include "base/json.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/s3/s3.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace av {

class App;

struct ImportEntry {
    std::string url;
    std::string path;
    std::uint64_t max_bytes = 0;
    bool replace = false;
    std::map<std::string, std::string> headers;
    std::uint8_t max_attempts = 3;
    std::optional<std::string> sha256;
};

// The "entries" argument: objects with snake_case keys; throws DecodeFailure.
std::vector<ImportEntry> decode_import_entries(const Json& value);

// ConfigError with the first refused rule: attempts, URL, fragment, path, size limit, SHA-256, headers.
void validate_import_entry(const ImportEntry& entry);

// The ETag the import may replace: none without `replace` or when nothing is there; S3Error or
// ConfigError when the destination cannot be checked safely.
rt::awaitable<std::optional<std::string>> check_url_import_destination(const s3::S3Client& client,
                                                                       const std::string& bucket,
                                                                       const std::string& key, bool replace);

struct UrlImportRequest {
    std::string bucket;
    std::optional<std::string> region;
    std::string prefix;
    std::vector<ImportEntry> entries;
    std::optional<std::string> expected_profile_id;
};

// The number of jobs queued.
rt::awaitable<std::size_t> queue_url_imports(App& app, UrlImportRequest request);

}  // namespace av
