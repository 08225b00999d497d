/*
 * Collects a whole folder by following continuation tokens, one request after another, and gives
 * up with an error rather than return part of it. The timed variant wraps the same coroutine in a
 * limit. Both hold the client by reference, so it must outlive them, while bucket and prefix are
 * owned copies.
 */
#include "storage/listing.hpp"

#include "base/error.hpp"
#include "platform/runtime/time_limit.hpp"
#include "storage/errors.hpp"

#include <set>

namespace av {

rt::awaitable<std::vector<s3::ListedObject>> list_folder_objects(const s3::S3Client& client, std::string bucket,
                                                                 std::string prefix) {
    std::vector<s3::ListedObject> objects;
    std::set<std::string> seen_tokens;
    std::optional<std::string> token;
    for (int requests = 0;; ++requests) {
        // Checked before sending: requests 0 to 99 go out, and a folder still truncated after the
        // hundredth page fails here without another request.
        if (requests == kFolderListingMaxPages)
            throw AppError::config("Folder exceeds 100 listing pages. Select a smaller prefix.");
        s3::ListObjectsV2Request request;
        request.bucket = bucket;
        request.prefix = prefix;
        request.continuation_token = token;
        s3::ListObjectsV2Output page;
        try {
            page = co_await client.list_objects_v2(std::move(request));
        } catch (const s3::S3Failure& failure) {
            throw AppError::s3(s3_failure_kind_text(failure));
        }
        objects.insert(objects.end(), std::make_move_iterator(page.contents.begin()),
                       std::make_move_iterator(page.contents.end()));
        // Runs before the truncation check, so a last page that brings the total to 100,001 is
        // refused too, while exactly 100,000 passes.
        if (objects.size() > kFolderListingMaxObjects)
            throw AppError::config("Folder exceeds 100,000 objects. Select a smaller prefix.");
        if (!page.is_truncated) co_return objects;
        if (!page.next_continuation_token || page.next_continuation_token->empty())
            throw AppError::s3("Incomplete listing: missing continuation token");
        // Remembering every token, not just the previous one, also catches longer cycles such as
        // A, B, A. The set takes a copy, so the token can still be moved below.
        if (!seen_tokens.insert(*page.next_continuation_token).second)
            throw AppError::s3("Incomplete listing: repeated continuation token");
        token = std::move(page.next_continuation_token);
    }
}

rt::awaitable<std::vector<s3::ListedObject>> list_folder_with_timeout(const s3::S3Client& client, std::string bucket,
                                                                      std::string prefix,
                                                                      std::chrono::steady_clock::duration limit) {
    auto objects = co_await within_time_limit(limit, list_folder_objects(client, std::move(bucket), std::move(prefix)));
    if (!objects) throw AppError::s3("Folder listing timed out; nothing was queued or changed.");
    co_return std::move(*objects);
}

}  // namespace av
