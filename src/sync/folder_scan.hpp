// The local half of a folder sync: the walk of the chosen folder (no link followed, regular files
// only, at most 10,000 files within 300 seconds), each file read once for its digests, and the
// include and exclude patterns that decide which files take part.
#pragma once
#include "base/json.hpp"
#include "transfer/records.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace av {

struct SyncOptions {
    std::vector<std::string> include;
    std::vector<std::string> exclude;
    bool skip_existing = false;
};

// The "options" argument: exactly the keys "include", "exclude" and "skip_existing", each
// optional; throws DecodeFailure naming an unknown or repeated key, or a value that is not an object.
SyncOptions decode_sync_options(const Json& value);

// One glob pattern: '?' and '*' within a segment, '[...]' and '[!...]' classes, and '**' as a
// whole segment for any number of segments. Matching is case-sensitive and a leading dot is plain.
class GlobPattern {
public:
    // ConfigError "Invalid filter {pattern}: {reason}" for a syntax error.
    static GlobPattern compile(std::string_view pattern);
    bool matches(std::string_view path) const;

private:
    std::vector<std::string> segments_;
};

struct SyncFilter {
    std::vector<GlobPattern> include;
    std::vector<GlobPattern> exclude;
};

// ConfigError "Patterns must be relative paths of 1 to 1,024 bytes, using forward slashes." or the
// glob's syntax error.
GlobPattern validate_filter_pattern(std::string_view pattern);
// At most 100 patterns in all: ConfigError "Use at most 100 filter patterns."
SyncFilter compile_sync_filters(const SyncOptions& options);
// `path` is the destination key without the sync prefix.
bool sync_filter_allows(const SyncFilter& filter, std::string_view path);

struct SyncFileEntry {
    SyncSource source;  // profile identity still empty
    std::string key;
    std::string md5;
};

// The path's components joined with "/"; IoError "Sync filenames must be valid Unicode".
std::string relative_key_path(const std::filesystem::path& relative);

// Every regular file below `root` in walk order, with its destination key (`prefix` + relative
// path). IoError for every refusal (links, special files, limits, timeouts, names). Blocking.
std::vector<SyncFileEntry> scan_sync_folder(const std::string& root, const std::string& prefix);

}  // namespace av
