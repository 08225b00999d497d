/*
 * Reads the version history of one exact key and decides whether an older version may be restored.
 * Listings arrive page by page, are filtered to the key, merged with delete markers and sorted,
 * and a cursor leads to the next page. Restore preparation builds on the same listing: it finds
 * the current version, checks it against what the user confirmed, then inspects the version to
 * restore. Answers that are incomplete or contradictory are refused with an error, not guessed at.
 */
#include "storage/versions.hpp"

#include "base/command_args.hpp"
#include "base/error.hpp"
#include "platform/runtime/time_limit.hpp"
#include "storage/multipart.hpp"

#include <algorithm>

namespace av {
namespace {

std::optional<std::string> rendered(const std::optional<s3::Timestamp>& time) {
    if (!time) return std::nullopt;
    return s3::format_rfc3339(*time);
}

// Current first; then newest first (texts compared byte by byte, undated last); then by id.
bool history_order(const ObjectVersion& a, const ObjectVersion& b) {
    if (a.is_latest != b.is_latest) return a.is_latest;
    // Past this line both entries have a time or neither has, which the comparison of the values
    // below relies on.
    if (a.modified.has_value() != b.modified.has_value()) return a.modified.has_value();
    if (a.modified && *a.modified != *b.modified) return *a.modified > *b.modified;
    // The id breaks ties, so entries with equal times have the same order on each load.
    return a.version_id < b.version_id;
}

[[noreturn]] void throw_version_changed() {
    throw AppError::config("Current version changed. Refresh history and confirm the restore again.");
}

}  // namespace

rt::awaitable<std::string> read_bucket_versioning(const s3::S3Client& client, std::string bucket) {
    try {
        auto status = co_await client.get_bucket_versioning(std::move(bucket));
        // S3 sends no status for a bucket whose versioning was never configured.
        co_return status.value_or("Disabled");
    } catch (const s3::S3Failure& failure) {
        throw AppError::s3(
            "Cannot read bucket versioning. Check GetBucketVersioning permission and provider support: " +
            failure.full_text());
    }
}

void check_version_key(const std::string& key) {
    // The size counts bytes, not characters: 600 letters of two bytes each make 1,200 and are
    // refused.
    if (key.empty() || key.size() > 1024) throw AppError::config("Enter an exact object key of 1 to 1,024 bytes.");
}

std::string check_version_id(const std::optional<std::string>& version_id) {
    if (!version_id || version_id->empty()) throw AppError::s3("Provider returned a version without an ID.");
    return *version_id;
}

rt::awaitable<VersionsPage> list_versions_page(const s3::S3Client& client, std::string bucket, std::string key,
                                               std::optional<Cursor> cursor, int page_size) {
    check_version_key(key);
    // A cursor is valid only for the key it was made for, and it needs both markers to resume
    // within that key's versions.
    if (cursor && (cursor->key_marker != key || cursor->version_id_marker.empty()))
        throw AppError::config("Invalid history cursor. Load the history again.");

    s3::ListObjectVersionsRequest request;
    request.bucket = bucket;
    request.prefix = key;
    request.max_keys = page_size;
    if (cursor) {
        request.key_marker = cursor->key_marker;
        request.version_id_marker = cursor->version_id_marker;
    }
    s3::ListObjectVersionsOutput answer;
    try {
        answer = co_await client.list_object_versions(std::move(request));
    } catch (const s3::S3Failure& failure) {
        throw AppError::s3("Cannot list versions. Check ListBucketVersions permission and provider support: " +
                           failure.full_text());
    }

    VersionsPage page;
    // The prefix also matches longer keys ("a" lists "a1"): only the exact key counts.
    for (const auto& v : answer.versions) {
        if (v.key != key) continue;
        std::optional<std::uint64_t> size;
        // A negative size is shown as unknown; the cast would turn it into a huge number.
        if (v.size && *v.size >= 0) size = static_cast<std::uint64_t>(*v.size);
        page.versions.push_back(
            {check_version_id(v.version_id), v.is_latest, false, size, rendered(v.last_modified), v.etag});
    }
    // Delete markers come as a separate list, so they are appended here and the sort below puts
    // them in their place. It orders one page only, not the history across pages.
    for (const auto& m : answer.delete_markers) {
        if (m.key != key) continue;
        page.versions.push_back(
            {check_version_id(m.version_id), m.is_latest, true, std::nullopt, rendered(m.last_modified), std::nullopt});
    }
    std::stable_sort(page.versions.begin(), page.versions.end(), history_order);

    if (!answer.is_truncated) co_return page;
    if (!answer.next_key_marker || answer.next_key_marker->empty())
        throw AppError::s3("Incomplete history: missing key marker.");
    // Keys are listed in byte order. For the key "a", a next marker "Z" lies before it and is an
    // error, "a1" lies beyond it and ends the history, and "a" itself means that more of its
    // versions follow.
    if (*answer.next_key_marker < key) throw AppError::s3("History cursor moved backwards.");
    if (*answer.next_key_marker != key) co_return page;  // the key's versions are exhausted
    Cursor next{key, check_version_id(answer.next_version_id_marker)};
    // Following an unchanged cursor would load the same page without end.
    if (cursor && next == *cursor) throw AppError::s3("History cursor repeated. Refresh the history.");
    page.next = std::move(next);
    co_return page;
}

rt::awaitable<ObjectVersion> find_current_version(const s3::S3Client& client, std::string bucket, std::string key) {
    // One entry is enough: S3 lists the exact key before longer keys with that prefix, and its
    // newest version first.
    auto page = co_await list_versions_page(client, std::move(bucket), std::move(key), std::nullopt, 1);
    auto current = std::find_if(page.versions.begin(), page.versions.end(), [](const auto& v) { return v.is_latest; });
    if (current == page.versions.end())
        throw AppError::s3("Current version is unavailable. Refresh history before restoring.");
    // The sort puts current versions in front, so a second one can only come after the first.
    if (std::any_of(std::next(current), page.versions.end(), [](const auto& v) { return v.is_latest; }))
        throw AppError::s3("Provider returned multiple current versions.");
    co_return *current;
}

rt::awaitable<void> check_restore_safety(const s3::S3Client& client, std::string bucket, std::string key,
                                         RestoreGuard guard) {
    // "Suspended" is refused as well as "Disabled", because only enabled versioning keeps the
    // current data as an older version when the restore writes over it.
    if (co_await read_bucket_versioning(client, bucket) != "Enabled")
        throw AppError::config("Restore requires enabled bucket versioning. Nothing was restored.");
    ObjectVersion current = co_await find_current_version(client, std::move(bucket), std::move(key));
    if (current.version_id != guard.current_version || current.is_delete_marker != guard.deleted)
        throw_version_changed();
    // A delete marker has no content and so no ETag to compare; the matching version id settles
    // it.
    if (current.is_delete_marker) co_return;
    if (current.etag != guard.current_etag) throw_version_changed();
    // Comes after the comparison because two missing ETags are equal and would pass it.
    if (!guard.current_etag || guard.current_etag->empty())
        throw AppError::s3("Current object has no ETag; safe restore is unavailable.");
}

rt::awaitable<void> check_restore_safety_with_timeout(const s3::S3Client& client, std::string bucket, std::string key,
                                                      RestoreGuard guard, std::chrono::steady_clock::duration limit) {
    bool finished = co_await within_time_limit(
        limit, check_restore_safety(client, std::move(bucket), std::move(key), std::move(guard)));
    if (!finished) throw AppError::s3("Checking restore safety timed out.");
}

// Ends with the guard, the source's ETag and its size; nothing is written here. Bucket, key and
// guard are passed on as copies because later steps still use them.
rt::awaitable<PreparedRestore> prepare_version_restore(const s3::S3Client& client, std::string bucket, std::string key,
                                                       std::string expected_current_version,
                                                       std::string version_to_restore) {
    ObjectVersion current = co_await find_current_version(client, bucket, key);
    // The version id comes from the page and the ETag from the read just made. The check thus
    // finds both a version newer than the one the user saw and a change between the two reads.
    RestoreGuard guard{std::move(expected_current_version), current.etag, current.is_delete_marker};
    // Reads the current version a second time: the restore goes ahead only when it is the one the
    // page showed and it did not change in between.
    co_await check_restore_safety_with_timeout(client, bucket, key, guard);

    s3::ObjectHead head;
    try {
        s3::HeadObjectRequest head_request{.bucket = bucket, .key = key, .version_id = version_to_restore};
        head = co_await client.head_object(std::move(head_request));
    } catch (const s3::S3Failure& failure) {
        throw AppError::s3(
            "Cannot restore this version. Delete markers, archived or inaccessible versions cannot be read: " +
            failure.full_text());
    }
    // The answer must be for the requested version itself, since its ETag and size go into the
    // result.
    if (head.delete_marker || head.version_id != version_to_restore)
        throw AppError::s3("Provider did not return the selected data version.");
    auto [etag, size] = check_copy_source(head);
    co_return PreparedRestore{std::move(guard), std::move(etag), size};
}

std::pair<std::string, std::uint64_t> check_copy_source(const s3::ObjectHead& head) {
    // With SSE-C the service needs the customer's key to read the source, and a copy prepared here
    // carries none.
    if (head.sse_customer_algorithm)
        throw AppError::config("SSE-C objects cannot be copied or restored by this workflow.");
    if (!head.etag || head.etag->empty()) throw AppError::s3("Source has no ETag; safe copy is unavailable.");
    if (!head.content_length || *head.content_length < 0) throw AppError::s3("Source has no valid content length.");
    auto size = static_cast<std::uint64_t>(*head.content_length);
    // The plan is discarded, so only a refusal by the planner matters here. An empty object has no
    // parts to plan and passes with size 0.
    if (size > 0) plan_multipart_parts(size);
    return {*head.etag, size};
}

}  // namespace av
