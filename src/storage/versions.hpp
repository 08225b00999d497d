// Versions of one exact key: the bucket's versioning status, the history page by page with a
// cursor, the current version, the safety check before a version is written back over the current
// object, the preparation of such a restore, and the source check of every server-side copy.
#pragma once
#include "base/json_fields.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/s3/s3.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace av {

struct ObjectVersion {
    std::string version_id;
    bool is_latest = false;
    bool is_delete_marker = false;
    std::optional<std::uint64_t> size;
    std::optional<std::string> modified;  // RFC 3339 UTC
    std::optional<std::string> etag;
};
template <>
struct JsonRecord<ObjectVersion> {
    static constexpr std::string_view expected = "struct ObjectVersion";
    static constexpr auto fields = std::tuple{
        field::required("version_id", &ObjectVersion::version_id),
        field::required("is_latest", &ObjectVersion::is_latest),
        field::required("is_delete_marker", &ObjectVersion::is_delete_marker),
        field::optional("size", &ObjectVersion::size),
        field::optional("modified", &ObjectVersion::modified),
        field::optional("etag", &ObjectVersion::etag),
    };
};

// Where the next history page starts; valid for one key.
struct Cursor {
    std::string key_marker;
    std::string version_id_marker;
    bool operator==(const Cursor&) const = default;
};
template <>
struct JsonRecord<Cursor> {
    static constexpr std::string_view expected = "struct Cursor";
    static constexpr auto fields = std::tuple{
        field::required("key_marker", &Cursor::key_marker),
        field::required("version_id_marker", &Cursor::version_id_marker),
    };
};

// The current object a restore expects to find.
struct RestoreGuard {
    std::string current_version;
    std::optional<std::string> current_etag;
    bool deleted = false;
};
template <>
struct JsonRecord<RestoreGuard> {
    static constexpr std::string_view expected = "struct RestoreGuard";
    static constexpr auto fields = std::tuple{
        field::required("current_version", &RestoreGuard::current_version),
        field::optional("current_etag", &RestoreGuard::current_etag),
        field::required("deleted", &RestoreGuard::deleted),
    };
};

struct PreparedRestore {
    RestoreGuard guard;
    std::string etag;    // of the version to restore
    std::uint64_t size;  // of the version to restore
};

inline constexpr int kVersionHistoryPageSize = 100;

// "Enabled", "Suspended" (or whatever status the service gives), or "Disabled" when the bucket
// never had versioning. S3Error when it cannot be read.
rt::awaitable<std::string> read_bucket_versioning(const s3::S3Client& client, std::string bucket);

// ConfigError unless the key has 1 to 1,024 bytes.
void check_version_key(const std::string& key);
// The id when present and not empty, else S3Error.
std::string check_version_id(const std::optional<std::string>& version_id);

struct VersionsPage {
    std::vector<ObjectVersion> versions;  // current first, then newest first, then by id
    std::optional<Cursor> next;
};
rt::awaitable<VersionsPage> list_versions_page(const s3::S3Client& client, std::string bucket, std::string key,
                                               std::optional<Cursor> cursor, int page_size);

// The one entry marked current (possibly a delete marker).
rt::awaitable<ObjectVersion> find_current_version(const s3::S3Client& client, std::string bucket, std::string key);

rt::awaitable<void> check_restore_safety(const s3::S3Client& client, std::string bucket, std::string key,
                                         RestoreGuard guard);
// The same within `limit` (60 seconds): S3Error "Checking restore safety timed out." after it.
rt::awaitable<void> check_restore_safety_with_timeout(
    const s3::S3Client& client, std::string bucket, std::string key, RestoreGuard guard,
    std::chrono::steady_clock::duration limit = std::chrono::seconds(60));

rt::awaitable<PreparedRestore> prepare_version_restore(const s3::S3Client& client, std::string bucket, std::string key,
                                                       std::string expected_current_version,
                                                       std::string version_to_restore);

// (ETag, size) of a source that can be copied safely: no customer-key encryption, an ETag, a valid
// size that a multipart copy could carry.
std::pair<std::string, std::uint64_t> check_copy_source(const s3::ObjectHead& head);

}  // namespace av
