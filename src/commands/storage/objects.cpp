/*
 * Lists, searches, reads, saves and presigns objects of one bucket. Listing has two modes: plain
 * key order passes S3 pages straight through, while the other orders read the whole folder, sort
 * it, cache it and cut pages from the cached copy by a token naming that copy and an offset.
 * Search walks all keys below a prefix until it meets a limit. Reading and saving belong together:
 * the ETag returned with the text must come back with the edit, and the save is refused if the
 * object has changed since. Most requests go through a region retry, so the callables handed to it
 * must be able to run twice.
 */
#include "commands/storage/objects.hpp"

#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "base/error.hpp"
#include "base/ids.hpp"
#include "base/json.hpp"
#include "base/logging.hpp"
#include "base/unicode_lower.hpp"
#include "commands/storage/bucket_args.hpp"
#include "credentials/manager.hpp"
#include "storage/acl.hpp"
#include "storage/client.hpp"
#include "storage/errors.hpp"
#include "storage/storage_context.hpp"
#include "transfer/records.hpp"

#include <fmt/format.h>
#include <glib.h>

#include <algorithm>
#include <charconv>
#include <unordered_set>

namespace av {
namespace {

const char* const kListingChanged = "This listing has changed. Refresh the folder to continue.";

// -1, 0 or 1; an absent value sorts before any present one.
int compare_optional(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    // With both absent this is 0 - 0 = 0; with just a present it is 1, with just b present -1.
    if (!a || !b) return static_cast<int>(a.has_value()) - static_cast<int>(b.has_value());
    return a->compare(*b) < 0 ? -1 : (*a == *b ? 0 : 1);
}

// Returns 0 for "name" as well, since no branch matches it; sort_sorted_listing then decides by
// key. Dates are compared as the text that object_entry wrote.
int compare_by_field(const ObjectEntry& a, const ObjectEntry& b, std::string_view field) {
    if (field == "size") return a.size < b.size ? -1 : (a.size == b.size ? 0 : 1);
    if (field == "date") return compare_optional(a.last_modified, b.last_modified);
    if (field == "class") return compare_optional(a.storage_class, b.storage_class);
    return 0;
}

// A non-empty run of digits with an optional leading "+", within the unsigned 64-bit range.
std::optional<std::uint64_t> parse_offset(std::string_view text) {
    // std::from_chars accepts no leading plus, so one is removed here. "+12" gives 12, while
    // "++12" fails because its second plus is not a digit.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Digits alone can still be too large: 18446744073709551616 is one past the 64-bit maximum and
    // sets ec.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

Json to_json(const ObjectListing& listing) {
    Json objects = Json::array();
    for (const auto& entry : listing.objects) objects.push_back(to_json(entry));
    return Json{{"objects", std::move(objects)},
                {"common_prefixes", listing.common_prefixes},
                {"next_continuation_token", json::optional_text(listing.next_continuation_token)},
                {"is_truncated", listing.is_truncated},
                {"prefix", listing.prefix},
                {"bucket_region", json::optional_text(listing.bucket_region)}};
}

// A missing size becomes 0, while a missing date or storage class stays absent and reaches the
// sort as such.
ObjectEntry object_entry(const s3::ListedObject& object) {
    ObjectEntry entry;
    entry.key = object.key;
    if (object.last_modified) entry.last_modified = s3::format_rfc3339(*object.last_modified);
    entry.size = object.size.value_or(0);
    entry.storage_class = object.storage_class;
    return entry;
}

// A key "docs/" with no bytes, or with no reported size, merely stands for the folder. The same
// key with 5 bytes holds data and is treated as an ordinary object.
bool is_folder_marker(const s3::ListedObject& object) {
    return object.key.ends_with('/') && object.size.value_or(0) == 0;
}

// An unknown field is dropped rather than refused, which sends the listing to plain key order.
std::optional<std::string> normalize_sort_field(const std::optional<std::string>& field) {
    if (field && (*field == "name" || *field == "size" || *field == "date" || *field == "class")) return field;
    return std::nullopt;
}

// The comparison is exact: "DESC", an unknown word and an absent value all give "asc".
std::string normalize_sort_direction(const std::optional<std::string>& direction) {
    return direction && *direction == "desc" ? "desc" : "asc";
}

// S3 already returns keys in ascending name order, so that case needs no complete listing. With an
// empty delimiter the listing covers the whole tree below the prefix and is not sorted either.
bool is_sorted_mode(const std::optional<std::string>& field, std::string_view direction, std::string_view delimiter) {
    return field && (*field != "name" || direction == "desc") && !delimiter.empty();
}

// Folders are ordered by name whichever field is chosen. Equal values fall back to the key, which
// makes the order, and so the page offsets, repeatable. Descending order reverses the finished
// result, ties included: equal sizes listed as a, b going up come out as b, a going down.
void sort_sorted_listing(SortedListing& listing, std::string_view field, std::string_view direction) {
    std::sort(listing.common_prefixes.begin(), listing.common_prefixes.end());
    std::stable_sort(listing.entries.begin(), listing.entries.end(),
                     [field](const ObjectEntry& a, const ObjectEntry& b) {
                         int by_field = compare_by_field(a, b, field);
                         return by_field != 0 ? by_field < 0 : a.key < b.key;
                     });
    if (direction == "desc") {
        std::reverse(listing.common_prefixes.begin(), listing.common_prefixes.end());
        std::reverse(listing.entries.begin(), listing.entries.end());
    }
}

// A token is the listing id, a colon and the offset of the next entry. With 2,500 entries and the
// default page size, the first page ends at 1000, the second at 2000, and the third at 2500
// carries no token. The id ties the offset to one particular build, because the same offset in a
// rebuilt listing could skip or repeat entries.
ObjectListing page_sorted_listing(const SortedListing& listing, const std::string& prefix,
                                  const std::optional<std::string>& region, const std::optional<std::string>& token,
                                  std::optional<std::int32_t> max_keys) {
    const std::size_t count = listing.entries.size();
    std::size_t offset = 0;
    if (token) {
        auto colon = token->find(':');
        if (colon == std::string::npos || std::string_view(*token).substr(0, colon) != listing.listing_id)
            throw AppError::config(kListingChanged);
        auto parsed = parse_offset(std::string_view(*token).substr(colon + 1));
        // An offset equal to count is allowed and gives an empty last page; a larger one would put
        // the iterators below past the end.
        if (!parsed || *parsed > count) throw AppError::config(kListingChanged);
        offset = static_cast<std::size_t>(*parsed);
    }
    // Zero and negative sizes become 1, so a page with entries left moves the offset forward.
    const std::size_t page_size = !max_keys ? 1000 : static_cast<std::size_t>(std::max<std::int32_t>(*max_keys, 1));
    const std::size_t end = std::min(count, offset + page_size);

    ObjectListing page;
    page.objects.assign(listing.entries.begin() + static_cast<std::ptrdiff_t>(offset),
                        listing.entries.begin() + static_cast<std::ptrdiff_t>(end));
    // Folders come with the first page alone and do not count towards the page size; a caller that
    // appends pages gets them once.
    if (offset == 0) page.common_prefixes = listing.common_prefixes;
    if (end < count) page.next_continuation_token = fmt::format("{}:{}", listing.listing_id, end);
    page.is_truncated = page.next_continuation_token.has_value();
    page.prefix = prefix;
    page.bucket_region = region;
    return page;
}

// The query is lowered once here and each key as it is examined, so the match ignores case. An
// empty query is found in every key.
ObjectSearch::ObjectSearch(std::string_view query) : needle_(unicode_lower(query)) {}

// Called once per listed page, with counts that carry over. The two limits act differently: the
// scan limit is reported when one more object turns up beyond it, while the match limit is
// reported as soon as it is reached, even if that object was the last.
void ObjectSearch::examine(const std::vector<s3::ListedObject>& page) {
    for (const auto& object : page) {
        if (scanned_ >= kMaxScanned) {
            limited_ = true;
            return;
        }
        // Counted before the marker test, so folder markers use up the scan limit although they
        // cannot match.
        ++scanned_;
        if (is_folder_marker(object)) continue;
        // The whole key is searched, so a folder name in the path matches too.
        if (unicode_lower(object.key).find(needle_) == std::string::npos) continue;
        matches_.push_back(object_entry(object));
        if (matches_.size() >= kMaxMatches) {
            limited_ = true;
            return;
        }
    }
}

Json ObjectSearch::result() const {
    Json objects = Json::array();
    for (const auto& entry : matches_) objects.push_back(to_json(entry));
    // is_truncated means here that a limit stopped the search, and no continuation token goes with
    // it.
    return Json{{"objects", std::move(objects)}, {"scanned_objects", scanned_}, {"is_truncated", limited_}};
}

std::uint64_t text_preview_limit(std::optional<std::uint64_t> max_bytes) {
    constexpr std::uint64_t kDefault = 2 * 1024 * 1024;
    constexpr std::uint64_t kMax = 100 * 1024 * 1024;
    // An absent value gives 2 MiB, 0 is raised to 1 byte, and anything above 100 MiB is lowered to
    // that.
    return std::clamp<std::uint64_t>(max_bytes.value_or(kDefault), 1, kMax);
}

// One NUL byte decides at once; otherwise more than 5 percent control bytes do. Of 100 bytes, 5
// control bytes give 500 > 500, which is false, so the content counts as text; 6 make it binary.
// Empty content gives 0 > 0 and is text.
bool is_binary_content(std::string_view bytes) {
    std::uint64_t control = 0;
    for (char ch : bytes) {
        auto c = static_cast<unsigned char>(ch);
        if (c == 0) return true;
        // Tab, line feed, form feed and carriage return are normal in text. Bytes from 0x80 up are
        // not counted, as they occur in UTF-8 letters.
        if (c < 0x20 && c != 0x09 && c != 0x0A && c != 0x0C && c != 0x0D) ++control;
    }
    return control * 100 > static_cast<std::uint64_t>(bytes.size()) * 5;
}

s3::S3Client::PresignGetObject presign_request(const std::string& bucket, const std::string& key,
                                               std::uint64_t expires_in) {
    s3::S3Client::PresignGetObject request{bucket, key, expires_in, "inline", std::nullopt};
    // The key is lowered for the test, so "Report.PDF" is covered; for other keys no content type
    // is forced on the response.
    if (unicode_lower(key).ends_with(".pdf")) request.response_content_type = "application/pdf";
    return request;
}

namespace {

constexpr std::string_view kLogTarget = "ambrel_data_lib::commands::objects";
constexpr int kListPageKeys = 1000;
// At 1,000 keys a page, a sorted listing reads at most 100,000 keys and folders.
constexpr int kMaxSortedListRequests = 100;
const char* const kObjectChanged =
    "This object has changed since it was opened. Copy your edits, then reopen it before saving.";

std::shared_ptr<spdlog::logger> objects_log() { return log::target(kLogTarget); }

// One ListObjectsV2 page; a failed request becomes S3Error with its short text.
rt::awaitable<s3::ListObjectsV2Output> list_page(const s3::S3Client& client, s3::ListObjectsV2Request request) {
    auto page = co_await rt::attempt<s3::S3Failure>(client.list_objects_v2(std::move(request)));
    if (!page) throw as_app_error(page.failure());
    co_return std::move(*page);
}

// ---- list_objects -------------------------------------------------------------------------------

struct ListRequest {
    std::string bucket;
    std::string prefix;
    std::string delimiter;
    std::optional<std::string> token;
    std::optional<std::int32_t> max_keys;
};

// The whole folder, every page, within the request and item limits.
rt::awaitable<SortedListing> build_sorted_listing(const s3::S3Client& client, const ListRequest& list) {
    SortedListing listing;
    std::unordered_set<std::string> seen_prefixes;
    std::optional<std::string> token;
    // The counter holds the requests already made, so the limit stops the loop before request 101
    // is sent.
    for (int requests = 0;; ++requests) {
        if (requests == kMaxSortedListRequests)
            throw AppError::config(
                fmt::format("This folder requires more than {} S3 LIST requests for complete-result "
                            "sorting. Use name ascending or narrow the prefix.",
                            kMaxSortedListRequests));
        s3::ListObjectsV2Request request{list.bucket, list.prefix, list.delimiter, token, kListPageKeys};
        auto page = co_await list_page(client, std::move(request));
        for (const auto& object : page.contents)
            if (!is_folder_marker(object)) listing.entries.push_back(object_entry(object));
        // A folder reported again on a later page is kept once. insert copies the text into the
        // set, so moving the string out afterwards is fine.
        for (auto& prefix : page.common_prefixes)
            if (seen_prefixes.insert(prefix).second) listing.common_prefixes.push_back(std::move(prefix));
        // Checked after every page, so a huge folder is given up at most one page past the limit
        // instead of being read to its end.
        if (listing.cost() > ListingCache::kMaxItems)
            throw AppError::config(
                fmt::format("This folder exceeds the {}-item safety limit for complete-result "
                            "sorting. Use name ascending or narrow the prefix.",
                            ListingCache::kMaxItems));
        if (!page.is_truncated) break;
        // Without a new token the next request would repeat an earlier page.
        if (!page.next_continuation_token)
            throw AppError::s3("S3 returned a truncated sorted listing without a continuation token");
        token = std::move(page.next_continuation_token);
    }
    // Every build gets a new id, so tokens issued for an earlier build are refused by
    // page_sorted_listing.
    listing.listing_id = new_uuid_v4();
    co_return listing;
}

// Builds the listing; when that fails for another reason than its limits, the bucket's region is
// discovered and the build runs once more there.
rt::awaitable<SortedListing> build_with_region_recovery(BucketHandle& bucket, const ListRequest& list) {
    RegionRetry<AppError> how{kLogTarget, "Sorted list_objects failed, attempting region discovery: {}"};
    // build_sorted_listing reports its own limits as ConfigError. Another region would not make
    // the folder smaller, so those errors end the command at once.
    how.final_failure = [](const AppError& error) { return error.kind() == AppError::Kind::ConfigError; };
    co_return co_await bucket.request<SortedListing, AppError>(
        [&list](const s3::S3Client& client) { return build_sorted_listing(client, list); }, how);
}

rt::awaitable<ObjectListing> key_order_page(BucketHandle bucket, const ListRequest& list) {
    s3::ListObjectsV2Request request{list.bucket, list.prefix, list.delimiter, list.token, kListPageKeys};
    if (list.max_keys) request.max_keys = *list.max_keys;
    // The bucket may live in another region: ask for it once and list again there.
    const auto how = s3_region_retry(kLogTarget, "Initial list_objects failed: {}", "Retry failed: {}");
    // The callable passes a copy of the request to the client, so the original is intact for a
    // second attempt.
    auto page = co_await bucket.request<s3::ListObjectsV2Output>(
        [&request](const s3::S3Client& client) { return client.list_objects_v2(request); }, how);

    ObjectListing listing;
    for (const auto& object : page.contents)
        if (list.delimiter.empty() || !is_folder_marker(object)) listing.objects.push_back(object_entry(object));
    listing.common_prefixes = std::move(page.common_prefixes);
    // A prefix that names one object exactly lists that object.
    if (listing.objects.empty() && listing.common_prefixes.empty() && !list.prefix.empty() &&
        !list.prefix.ends_with('/')) {
        // A failed HEAD, such as 404 for a prefix that names nothing, leaves the listing empty
        // instead of failing the command.
        try {
            s3::HeadObjectRequest head_request{list.bucket, list.prefix, std::nullopt};
            auto head = co_await bucket.client().head_object(std::move(head_request));
            ObjectEntry entry{list.prefix, std::nullopt, head.content_length.value_or(0), head.stored.storage_class};
            if (head.last_modified) entry.last_modified = s3::format_rfc3339(*head.last_modified);
            listing.objects.push_back(std::move(entry));
        } catch (const s3::S3Failure&) {}
    }
    listing.next_continuation_token = std::move(page.next_continuation_token);
    listing.is_truncated = page.is_truncated;
    listing.prefix = list.prefix;
    // Read after the request, which may have ended in a discovered region.
    listing.bucket_region = bucket.region();
    co_return listing;
}

rt::awaitable<Json> list_objects(App& app, CommandArgs args) {
    const auto common = BucketArgs::decode(args);
    ListRequest list;
    list.bucket = common.bucket;
    list.prefix = args.optional<std::string>("prefix").value_or("");
    list.delimiter = args.optional<std::string>("delimiter").value_or("/");
    list.token = args.optional<std::string>("continuationToken");
    list.max_keys = args.optional<std::int32_t>("maxKeys");
    const bool bypass = args.optional<bool>("bypassCache").value_or(false);
    const auto field = normalize_sort_field(args.optional<std::string>("sortField"));
    const auto direction = normalize_sort_direction(args.optional<std::string>("sortDirection"));
    const bool sorted = is_sorted_mode(field, direction, list.delimiter);

    auto profile = co_await object_command_profile(*app.state<ProfileState>(), common.expected_profile);
    auto s3 = app.state<S3ClientManager>();
    SortedListingKey key;
    if (sorted) {
        // Field and direction are part of the key, so changing either one looks up a different
        // listing and does not re-sort a cached one. The client key keeps listings made under
        // different profile settings apart.
        key = {profile_client_key(profile), list.bucket, list.prefix, *field, direction};
        if (!bypass) {
            if (auto cached = s3->lookup_sorted_listing(key)) {
                auto region = s3->cached_bucket_region(profile, list.bucket);
                if (!region) region = common.region;
                co_return to_json(page_sorted_listing(*cached, list.prefix, region, list.token, list.max_keys));
            }
        }
        // Reached in sorted mode when the cache was missed or bypassed. A token refers to a
        // particular cached listing, and a new build would carry another id, so the folder has to
        // be started again from its first page.
        if (list.token) throw AppError::config("This listing has expired. Refresh the folder to continue.");
    }
    // Applies in key order too, and comes before the new handle is made.
    if (bypass) s3->forget_bucket_caches(profile.id, list.bucket);

    BucketHandle bucket(*s3, profile, list.bucket, common.region);
    if (!sorted) {
        auto page = co_await key_order_page(std::move(bucket), list);
        co_return to_json(page);
    }

    auto built = co_await build_with_region_recovery(bucket, list);
    auto listing = std::make_shared<SortedListing>(std::move(built));
    sort_sorted_listing(*listing, *field, direction);
    // Stored after sorting, since later pages are cut from this copy by offset and need its order
    // to stay fixed.
    s3->store_sorted_listing(key, listing);
    // No token is passed because one would already have been refused above; a fresh build starts
    // at offset 0.
    co_return to_json(page_sorted_listing(*listing, list.prefix, bucket.region(), std::nullopt, list.max_keys));
}

// ---- search_objects -----------------------------------------------------------------------------

rt::awaitable<Json> search_objects(App& app, CommandArgs args) {
    const auto common = BucketArgs::decode(args);
    const auto prefix = args.optional<std::string>("prefix").value_or("");
    const auto query = args.required<std::string>("query");
    auto command = co_await open_bucket_command(app, common);
    const auto how = s3_region_retry(kLogTarget, "Search list_objects failed: {}", "Search retry failed: {}");

    ObjectSearch search(query);
    // The empty delimiter makes S3 list every key below the prefix, subfolders included, rather
    // than one level.
    s3::ListObjectsV2Request request{common.bucket, prefix, "", std::nullopt, kListPageKeys};
    for (int pages = 0;;) {
        s3::ListObjectsV2Output page;
        // Only the first page gets the region retry. Later pages use the client the handle then
        // holds, so the whole walk stays in one region.
        if (pages == 0) {
            page = co_await command.bucket.request<s3::ListObjectsV2Output>(
                [&request](const s3::S3Client& client) { return client.list_objects_v2(request); }, how);
        } else {
            auto next = co_await rt::attempt<s3::S3Failure>(command.bucket.client().list_objects_v2(request));
            if (!next) {
                objects_log()->warn(fmt::runtime(how.warning), next.failure().kind_text());
                // A failure on a later page discards the matches found so far and tells how many
                // pages had been read.
                throw AppError::s3(
                    fmt::format("Search failed after reading {} S3 pages: {}", pages, next.failure().kind_text()));
            }
            page = std::move(*next);
        }
        ++pages;
        search.examine(page.contents);
        // Tested before the page limit: a listing that ends exactly on the last permitted page is
        // complete and is not marked as limited.
        if (!page.is_truncated) break;
        if (pages == ObjectSearch::kMaxPages) {
            search.mark_limited();
            break;
        }
        // examine stopped inside this page, so reading further pages would add nothing.
        if (search.limited()) break;
        if (!page.next_continuation_token)
            throw AppError::s3("S3 returned a truncated search listing without a continuation token");
        request.continuation_token = std::move(page.next_continuation_token);
    }
    if (search.limited())
        objects_log()->warn("Deep search in bucket '{}' stopped at safety limits ({} scanned, {} results)",
                            common.bucket, search.scanned(), search.matches().size());
    co_return search.result();
}

// ---- get_object_content / put_object_content ----------------------------------------------------

std::string megabytes(std::uint64_t bytes, int decimals) {
    // Divides by 1,048,576: 1,572,864 bytes with two decimals give "1.50".
    return fmt::format("{:.{}f}", static_cast<double>(bytes) / 1'048'576.0, decimals);
}

// The size limit is enforced twice: against the announced length before the body is taken in, and
// against the bytes as they arrive, because the length can be absent. The text checks run after
// the transfer, on the complete body, since a multi-byte character can be split between two
// pieces.
rt::awaitable<Json> get_object_content(App& app, CommandArgs args) {
    const auto common = ObjectArgs::decode(args);
    const auto& bucket_name = common.bucket;
    const auto& key = common.key;
    const auto limit = text_preview_limit(args.optional<std::uint64_t>("maxBytes"));
    auto command = co_await open_bucket_command(app, common);

    // Filled by the body callbacks, which run on the http layer's thread while this task waits.
    std::string body;
    auto read = [&](const s3::S3Client& client) {
        // The region retry may call this a second time; bytes left from a broken first attempt
        // would otherwise stand in front of the new ones.
        body.clear();
        s3::GetObjectRequest request{bucket_name, key, std::nullopt, std::nullopt, {}, {}};
        request.on_head = [limit](const s3::ObjectHead& head) {
            if (head.content_length && *head.content_length > 0 &&
                static_cast<std::uint64_t>(*head.content_length) > limit)
                throw AppError::invalid_content(fmt::format(
                    "Object is too large to preview as text ({} MB; configured limit {} MB). Increase the text "
                    "preview limit in Settings or download it.",
                    megabytes(static_cast<std::uint64_t>(*head.content_length), 2), megabytes(limit, 0)));
        };
        request.on_piece = [&body, limit](std::string_view piece) {
            // Tested before appending, so body does not grow past the limit: with a limit of 10, 8
            // bytes held and a piece of 3, the sum 11 is refused.
            if (body.size() + piece.size() > limit)
                throw AppError::invalid_content(fmt::format(
                    "Object exceeds the configured text preview limit of {} MB. Increase the limit in Settings or "
                    "download it.",
                    megabytes(limit, 0)));
            body.append(piece);
            return true;
        };
        return client.get_object(std::move(request), client.bounded_read_options(limit));
    };
    const auto how = s3_region_retry(kLogTarget, "get_object_content failed, attempting region discovery: {}",
                                     "Retry get content failed: {}");
    auto answer = co_await rt::attempt<s3::S3StreamError>(command.bucket.request<s3::GetObjectOutput>(read, how));
    if (!answer) throw AppError::s3(answer.failure().what());

    // Needed besides the UTF-8 check below, because control bytes such as 0x01 are valid UTF-8.
    if (is_binary_content(body))
        throw AppError::invalid_content(
            "This object appears to contain binary data and cannot be edited safely in the text editor. Download it "
            "to inspect locally.");
    if (!g_utf8_validate(body.data(), static_cast<gssize>(body.size()), nullptr))
        throw AppError::invalid_content("This object is not readable as UTF-8 text. Download it to inspect locally.");
    // put_object_content expects this ETag back as expectedEtag.
    co_return Json{{"content", std::move(body)},
                   {"e_tag", json::optional_text(answer->head.etag)},
                   {"profile_id", command.profile.id}};
}

// Replacing an object in S3 drops whatever the new request does not repeat, so the save first
// reads the current headers, grants and tags and sends them again with the new text. The ETag is
// compared before that work, and the PUT carries it as a condition too, which covers a change made
// between the two.
rt::awaitable<Json> put_object_content(App& app, CommandArgs args) {
    const auto common = ObjectArgs::decode(args);
    const auto& bucket_name = common.bucket;
    const auto& key = common.key;
    auto content = args.required<std::string>("content");
    const auto expected_etag = args.required<std::string>("expectedEtag");

    auto command = co_await open_bucket_command(app, common);
    // The HEAD, the ACL and tag reads and the PUT all use this one client, with no region retry in
    // between.
    const auto& client = command.bucket.shared_client();
    // An object that was read without an ETag cannot be compared, so it is refused like a changed
    // one.
    if (expected_etag.empty()) throw AppError::s3(kObjectChanged);

    s3::HeadObjectRequest head_request{bucket_name, key, std::nullopt};
    auto looked = co_await rt::attempt<s3::S3Failure>(client->head_object(std::move(head_request)));
    if (!looked) throw as_app_error(looked.failure());
    const auto& head = *looked;
    if (head.etag != expected_etag) throw AppError::s3(kObjectChanged);
    if (head.sse_customer_algorithm)
        throw AppError::config("This object requires a customer encryption key and cannot be edited safely.");

    const auto acl_refusal = [](const s3::S3Failure& failure) {
        return AppError::s3(std::string("Cannot save because the current permissions could not be preserved: ") +
                            failure.kind_text());
    };
    const auto tags_refusal = [](const s3::S3Failure& failure) {
        return AppError::s3(std::string("Cannot save because the current tags could not be preserved: ") +
                            failure.kind_text());
    };
    std::optional<GrantLists> grants;
    // The version id from the HEAD is passed on, so grants and tags are read from the version
    // whose ETag was just compared. If no ACL comes back, grants stays empty and no grant headers
    // are sent.
    if (auto acl = co_await read_kept_setting(client->get_object_acl(bucket_name, key, head.version_id), acl_refusal))
        grants = preserve_acl_grants(*acl);
    std::optional<std::string> tagging;
    if (auto tags =
            co_await read_kept_setting(client->get_object_tagging(bucket_name, key, head.version_id), tags_refusal))
        tagging = encode_object_tagging(*tags);

    s3::PutObjectRequest put;
    put.bucket = bucket_name;
    put.key = key;
    put.body = std::move(content);
    put.content_type = head.content_type;
    // S3 evaluates this at the moment of writing; the earlier comparison cannot notice a writer
    // who comes after the HEAD.
    put.condition.if_match = expected_etag;
    put.stored = head.stored;
    put.access.tagging = tagging;
    if (grants) grants->apply_to(put.access);

    // put is passed without a move because the fallback below may send the same body again.
    auto written = co_await rt::attempt<s3::S3Failure>(client->put_object(put));
    // A provider that refuses grant headers gets the same body once more without them.
    if (!written && grants && is_unsupported_acl(written.failure())) {
        // Clearing the access settings removes the tags along with the grants, so the tags are set
        // again. The ETag condition lies outside them and still holds for the second attempt.
        put.access = {};
        put.access.tagging = tagging;
        written = co_await rt::attempt<s3::S3Failure>(client->put_object(put));
    }
    if (written) {
        // The cached listings still show the old size and date of this object.
        command.forget_listings();
        co_return json::optional_text(written->etag);
    }
    const auto& failure = written.failure();
    // 412 means the ETag condition failed, and 409 a conflicting write at the same time; in both
    // cases the user has to reopen the object.
    if (failure.status() == 409 || failure.status() == 412) throw AppError::s3(kObjectChanged);
    throw AppError::s3(std::string("Save failed: ") + failure.kind_text());
}

// ---- get_presigned_url --------------------------------------------------------------------------

rt::awaitable<Json> get_presigned_url(App& app, CommandArgs args) {
    const auto common = ObjectArgs::decode(args);
    const auto expires_in = args.required<std::uint64_t>("expiresIn");
    auto command = co_await open_bucket_command(app, common);
    const auto request = presign_request(common.bucket, common.key, expires_in);
    RegionRetry<s3::S3Failure> how{kLogTarget, "Presigning failed, attempting region discovery: {}"};
    // Both handlers keep the full failure text; the second adds a prefix that shows the retry
    // failed as well.
    how.first_error = [](const s3::S3Failure& failure) { return AppError::s3(failure.full_text()); };
    how.retry_error = [expires_in](const s3::S3Failure& failure) {
        // A validity over one week is refused with its own text wherever it is signed.
        if (expires_in > s3::kMaxPresignSeconds) return AppError::s3(failure.full_text());
        return AppError::s3("Retry presign failed: " + failure.full_text());
    };
    // presign_get_object returns its result directly, so this coroutine wraps it in the awaitable
    // form that the region retry runs.
    auto sign = [&request](const s3::S3Client& client) -> rt::awaitable<Json> {
        co_return Json(client.presign_get_object(request));
    };
    co_return co_await command.bucket.request<Json>(sign, how);
}

}  // namespace

// The names given here are the ones callers use to reach the handlers.
void register_object_commands(CommandRegistry& registry) {
    registry.add_async("list_objects", list_objects);
    registry.add_async("search_objects", search_objects);
    registry.add_async("get_object_content", get_object_content);
    registry.add_async("put_object_content", put_object_content);
    registry.add_async("get_presigned_url", get_presigned_url);
}

}  // namespace av
