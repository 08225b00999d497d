/*
 * Lists buckets and folders for choosing an upload destination, each call starting from a profile
 * id. Both functions get their S3 client from one helper, which looks the profile up on a blocking
 * worker and then picks the region. Folders are gathered page by page into one list, buckets in a
 * single call.
 */
#include "sync/destination_browsing.hpp"

#include "app/app.hpp"
#include "base/error.hpp"
#include "credentials/manager.hpp"
#include "storage/client.hpp"
#include "sync/pinned.hpp"

#include <algorithm>
#include <optional>

namespace av {
namespace {

// The profile's client, in the bucket's remembered region when there is one.
rt::awaitable<S3ClientHandle> client_for_destination(App& app, const std::string& profile_id,
                                                     const std::optional<std::string>& bucket) {
    auto profiles = app.state<ProfileState>();
    auto profile = co_await rt::run_blocking([&profiles, &profile_id] { return profiles->lookup_profile(profile_id); });
    auto& s3 = *app.state<S3ClientManager>();
    std::optional<std::string> region;
    if (bucket) region = s3.cached_bucket_region(profile, *bucket);
    // Without a bucket, or with no region remembered for it, the profile's own client is used;
    // nothing is asked of the service here.
    co_return region ? s3.client_for_region(profile, *region) : s3.client_for_profile(profile);
}

}  // namespace

rt::awaitable<std::vector<std::string>> list_destination_buckets(App& app, std::string profile_id) {
    auto client = co_await client_for_destination(app, profile_id, std::nullopt);
    auto buckets = co_await list_all_buckets(*client);
    std::vector<std::string> names;
    names.reserve(buckets.size());
    for (auto& bucket : buckets) names.push_back(std::move(bucket.name));
    std::sort(names.begin(), names.end());  // std::string compares bytes as unsigned char
    co_return names;
}

rt::awaitable<std::vector<std::string>> list_destination_folders(App& app, std::string profile_id, std::string bucket,
                                                                 std::string prefix) {
    prefix = normalize_key_prefix(prefix);
    auto client = co_await client_for_destination(app, profile_id, bucket);
    std::vector<std::string> folders;
    std::optional<std::string> token;
    while (true) {
        s3::ListObjectsV2Request request;
        request.bucket = bucket;
        request.prefix = prefix;
        // With this delimiter S3 groups deeper keys into common prefixes, so "photos/2024/a.jpg"
        // under "photos/" is reported as "photos/2024/".
        request.delimiter = "/";
        request.continuation_token = token;
        s3::CallOptions options;
        // The limit applies to one page; a listing of several pages may take longer in total.
        options.timeout = kDestinationPageLimit;
        s3::ListObjectsV2Output page;
        try {
            page = co_await client->list_objects_v2(std::move(request), options);
        } catch (const s3::S3Failure& failure) {
            if (failure.kind() == s3::FailureKind::Timeout) throw AppError::s3("Listing folders timed out");
            throw AppError::s3(failure.full_text());
        }
        for (auto& common : page.common_prefixes)
            if (!common.empty()) folders.push_back(std::move(common));
        // Checked after a whole page is added, so the result can exceed the limit: 4,900 folders
        // and a page of 300 return 5,200.
        if (!page.next_continuation_token || folders.size() >= kDestinationFoldersShown) break;
        token = std::move(page.next_continuation_token);
    }
    co_return folders;
}

}  // namespace av
