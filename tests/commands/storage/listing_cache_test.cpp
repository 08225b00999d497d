// The sorted-listing cache, the sort order, the paging of cached listings and the search matching.
#include "storage/listing_cache.hpp"
#include "base/error.hpp"
#include "commands/storage/objects.hpp"

#include <gtest/gtest.h>

namespace av {
namespace {

// Keys run from k0 upwards, so an entry's key tells its offset in the listing. The paging tests
// rely on that.
std::shared_ptr<SortedListing> listing_of(std::size_t entries, std::string id = "id") {
    auto listing = std::make_shared<SortedListing>();
    listing->listing_id = std::move(id);
    for (std::size_t i = 0; i < entries; ++i) listing->entries.push_back({"k" + std::to_string(i), {}, 0, {}});
    return listing;
}

// Sort field and direction are fixed, so keys built here differ only by profile, bucket and
// prefix.
SortedListingKey key_of(std::string profile, std::string bucket, std::string prefix = "") {
    return {std::move(profile), std::move(bucket), std::move(prefix), "size", "asc"};
}

TEST(ListingCache, EvictsByInsertionAgeAtThirtyThreeListings) {
    ListingCache cache;
    // Prefixes "0" to "31" fill the cache to its 32 listings without evicting one. With one entry
    // in each listing, the total equals the number of listings.
    for (int i = 0; i < 32; ++i) cache.store(key_of("p:", "b", std::to_string(i)), listing_of(1));
    ASSERT_TRUE(cache.lookup(key_of("p:", "b", "0")));  // a read does not refresh it
    cache.store(key_of("p:", "b", "32"), listing_of(1));
    EXPECT_EQ(cache.size(), 32u);
    // The oldest listing goes although it was read just before. A cache that evicted by last use
    // would have dropped "1" instead.
    EXPECT_FALSE(cache.lookup(key_of("p:", "b", "0")));
    EXPECT_TRUE(cache.lookup(key_of("p:", "b", "1")));
    EXPECT_EQ(cache.total(), 32u);
}

TEST(ListingCache, ItemLimitEvictsOlderAndRefusesOversizedListings) {
    ListingCache cache;
    cache.store(key_of("p:", "b", "a"), listing_of(60'000));
    // 60,000 + 50,000 passes the limit of 100,000 entries, so the older listing is dropped and
    // 50,000 remain.
    cache.store(key_of("p:", "b", "b"), listing_of(50'000));
    EXPECT_FALSE(cache.lookup(key_of("p:", "b", "a")));
    EXPECT_EQ(cache.total(), 50'000u);

    // One entry over the limit can't fit even in an empty cache. It is turned away before anything
    // is evicted, so listing "b" and the total stay as they were.
    cache.store(key_of("p:", "b", "c"), listing_of(100'001));
    EXPECT_FALSE(cache.lookup(key_of("p:", "b", "c")));
    EXPECT_EQ(cache.total(), 50'000u);

    // Storing again under a key replaces the listing and makes it the newest.
    cache.store(key_of("p:", "b", "b"), listing_of(10, "new"));
    EXPECT_EQ(cache.lookup(key_of("p:", "b", "b"))->listing_id, "new");
    // The 50,000 entries of the replaced listing are taken off the total before the 10 new ones
    // are added.
    EXPECT_EQ(cache.total(), 10u);
}

TEST(ListingCache, ForgetBucketTouchesOnlyThatBucketOfThatProfile) {
    // The profile part of a key is an id, a colon and an optional suffix. Forgetting "p1" has to
    // catch both "p1:" forms under any prefix, yet leave "p10:", which merely starts with the same
    // characters.
    ListingCache cache;
    cache.store(key_of("p1:2024-01-01T00:00:00Z", "photos"), listing_of(3));
    cache.store(key_of("p1:", "photos", "x/"), listing_of(4));
    cache.store(key_of("p1:", "docs"), listing_of(5));
    cache.store(key_of("p10:", "photos"), listing_of(6));
    cache.store(key_of("p2:", "photos"), listing_of(7));
    cache.forget_bucket("p1", "photos");
    EXPECT_FALSE(cache.lookup(key_of("p1:2024-01-01T00:00:00Z", "photos")));
    EXPECT_FALSE(cache.lookup(key_of("p1:", "photos", "x/")));
    EXPECT_TRUE(cache.lookup(key_of("p1:", "docs")));
    EXPECT_TRUE(cache.lookup(key_of("p10:", "photos")));
    EXPECT_TRUE(cache.lookup(key_of("p2:", "photos")));
    // 5 + 6 + 7 entries stay; the 3 and 4 of the forgotten listings are subtracted.
    EXPECT_EQ(cache.total(), 18u);
    cache.clear();
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(cache.total(), 0u);
}

// A missing or unknown field keeps key order even with "desc", unlike an explicit "name". An empty
// delimiter keeps it for "size" too.
TEST(SortMode, OnlyNameAscendingAndFlatListingsKeepKeyOrder) {
    struct Case {
        std::optional<std::string> field;
        std::optional<std::string> direction;
        std::string delimiter;
        bool sorted;
    } cases[] = {
        {"name", "asc", "/", false},   {"name", std::nullopt, "/", false}, {std::nullopt, "desc", "/", false},
        {"name", "desc", "/", true},   {"size", "asc", "/", true},         {"size", "asc", "", false},
        {"owner", "desc", "/", false}, {"date", "DESC", "/", true},        {"class", "desc", "/", true},
    };
    for (const auto& c : cases) {
        auto field = normalize_sort_field(c.field);
        EXPECT_EQ(is_sorted_mode(field, normalize_sort_direction(c.direction), c.delimiter), c.sorted)
            << c.field.value_or("-") << " " << c.direction.value_or("-") << " '" << c.delimiter << "'";
    }
    // Directions are matched by exact case, so "DESC" falls back to ascending. The "date" case
    // above is still sorted, because its field alone departs from key order.
    EXPECT_EQ(normalize_sort_direction(std::string("DESC")), "asc");
}

std::vector<std::string> keys_of(const SortedListing& listing) {
    std::vector<std::string> keys;
    for (const auto& e : listing.entries) keys.push_back(e.key);
    return keys;
}

// Descending is the exact mirror of ascending, ties included: a and b share size 5 and come out as
// b, a. Common prefixes have no size, so they are ordered by name in the same direction.
TEST(SortListing, SizeTiesByKeyAndDescendingReversesBoth) {
    SortedListing listing{"id", {{"b", {}, 5, {}}, {"a", {}, 5, {}}, {"c", {}, 1, {}}}, {"z/", "a/", "m/"}};
    sort_sorted_listing(listing, "size", "asc");
    EXPECT_EQ(keys_of(listing), (std::vector<std::string>{"c", "a", "b"}));
    EXPECT_EQ(listing.common_prefixes, (std::vector<std::string>{"a/", "m/", "z/"}));
    sort_sorted_listing(listing, "size", "desc");
    EXPECT_EQ(keys_of(listing), (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_EQ(listing.common_prefixes, (std::vector<std::string>{"z/", "m/", "a/"}));
}

TEST(SortListing, AbsentDatesFirstAscendingLastDescending) {
    SortedListing listing{
        "id",
        {{"x", "2024-01-02T00:00:00Z", 0, {}}, {"y", std::nullopt, 0, {}}, {"w", "2024-01-01T00:00:00Z", 0, {}}},
        {}};
    sort_sorted_listing(listing, "date", "asc");
    EXPECT_EQ(keys_of(listing), (std::vector<std::string>{"y", "w", "x"}));
    sort_sorted_listing(listing, "date", "desc");
    EXPECT_EQ(keys_of(listing), (std::vector<std::string>{"x", "w", "y"}));
}

// The first key is a two-byte UTF-8 letter starting with 0xC3, above "z" (0x7A) and "Z" (0x5A).
// Comparing as signed chars would make that byte negative and put the key last.
TEST(SortListing, KeysCompareAsBytes) {
    SortedListing listing{"id", {{"\xC3\xA9", {}, 0, {}}, {"z", {}, 0, {}}, {"Z", {}, 0, {}}}, {}};
    sort_sorted_listing(listing, "name", "desc");
    EXPECT_EQ(keys_of(listing), (std::vector<std::string>{"\xC3\xA9", "z", "Z"}));
}

TEST(PageSortedListing, PagesAndTokens) {
    SortedListing listing = *listing_of(5, "L");
    listing.common_prefixes = {"a/"};
    auto first = page_sorted_listing(listing, "p/", std::string("eu-west-1"), std::nullopt, 2);
    EXPECT_EQ(first.objects.size(), 2u);
    EXPECT_EQ(first.common_prefixes, std::vector<std::string>{"a/"});
    // A token is the listing id, a colon and the offset of the next entry. After k0 and k1 the
    // next offset is 2.
    EXPECT_EQ(first.next_continuation_token, "L:2");
    EXPECT_TRUE(first.is_truncated);
    EXPECT_EQ(first.prefix, "p/");
    EXPECT_EQ(first.bucket_region, "eu-west-1");

    // A plus sign before the offset is accepted. Common prefixes come with the first page only, so
    // a client that joins the pages does not get them twice.
    auto second = page_sorted_listing(listing, "p/", std::nullopt, std::string("L:+2"), 2);
    EXPECT_EQ(second.objects.front().key, "k2");
    EXPECT_TRUE(second.common_prefixes.empty());
    EXPECT_EQ(second.next_continuation_token, "L:4");

    // An offset equal to the number of entries is valid and gives an empty last page; one more is
    // refused, as "L:6" shows below.
    auto at_end = page_sorted_listing(listing, "", std::nullopt, std::string("L:5"), 2);
    EXPECT_TRUE(at_end.objects.empty());
    EXPECT_FALSE(at_end.next_continuation_token);
    EXPECT_FALSE(at_end.is_truncated);
}

TEST(PageSortedListing, PageSizes) {
    SortedListing listing = *listing_of(6000, "L");
    struct Case {
        std::optional<std::int32_t> max_keys;
        std::size_t size;
    } cases[] = {{std::nullopt, 1000}, {0, 1}, {-5, 1}, {5000, 5000}, {7000, 6000}};
    for (const auto& c : cases)
        EXPECT_EQ(page_sorted_listing(listing, "", std::nullopt, std::nullopt, c.max_keys).objects.size(), c.size);
}

TEST(PageSortedListing, BadTokensAnswerTheListingChangedText) {
    SortedListing listing = *listing_of(5, "L");
    // These cover an offset past the end, a sign without digits, trailing characters, a missing
    // colon, another or empty listing id, and 2^64, which overflows a 64-bit offset. They share
    // one answer, as the user's way out is the same: refresh.
    for (const char* token : {"L:6", "L:-1", "L:", "L", "M:1", "L:1x", "L:+", "L:18446744073709551616", ":1"}) {
        try {
            page_sorted_listing(listing, "", std::nullopt, std::string(token), std::nullopt);
            // Reached only when no exception was thrown for the token.
            ADD_FAILURE() << token;
        } catch (const AppError& e) {
            EXPECT_EQ(e.text(), "Configuration error: This listing has changed. Refresh the folder to continue.")
                << token;
        }
    }
}

std::vector<s3::ListedObject> objects_named(std::initializer_list<std::pair<std::string, std::int64_t>> items) {
    std::vector<s3::ListedObject> out;
    for (const auto& [key, size] : items) out.push_back({key, std::nullopt, std::nullopt, size, std::nullopt});
    return out;
}

TEST(ObjectSearch, MatchesEveryCasingAndSkipsFolderMarkers) {
    ObjectSearch search("Report");
    // A folder marker is a key that ends in a slash and has size 0. The same key with 3 bytes
    // holds data, so it is matched. Skipped markers still count as scanned, hence 6.
    search.examine(objects_named(
        {{"a/report.txt", 1}, {"REPORT", 2}, {"x/RePoRt/", 0}, {"x/RePoRt/", 3}, {"b/other", 4}, {"report/", 0}}));
    std::vector<std::string> keys;
    for (const auto& m : search.matches()) keys.push_back(m.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"a/report.txt", "REPORT", "x/RePoRt/"}));
    EXPECT_EQ(search.scanned(), 6u);
    EXPECT_FALSE(search.limited());
}

TEST(ObjectSearch, StopsAtTheScanAndMatchLimits) {
    std::vector<s3::ListedObject> page(1000, s3::ListedObject{"k", std::nullopt, std::nullopt, 1, std::nullopt});
    ObjectSearch miss("nothing");
    // Scanning exactly 100,000 objects is not yet a limit, as the bucket may end there. Only a
    // further page shows that something was left out, and none of it is counted.
    for (int i = 0; i < 100; ++i) miss.examine(page);
    EXPECT_EQ(miss.scanned(), 100'000u);
    EXPECT_FALSE(miss.limited());
    miss.examine(page);
    EXPECT_TRUE(miss.limited());
    EXPECT_EQ(miss.scanned(), 100'000u);

    // An empty term matches every key, so matches and scanned objects grow together. Unlike the
    // scan limit, this one is reported as soon as the 10,000th match is in.
    ObjectSearch all("");
    for (int i = 0; i < 9; ++i) all.examine(page);
    EXPECT_FALSE(all.limited());
    all.examine(page);
    EXPECT_EQ(all.matches().size(), 10'000u);
    EXPECT_EQ(all.scanned(), 10'000u);
    EXPECT_TRUE(all.limited());
}

TEST(TextPreview, LimitAndBinaryTest) {
    EXPECT_EQ(text_preview_limit(std::nullopt), 2u * 1024 * 1024);
    // Zero is raised to one byte and does not switch the limit off; the upper bound is 100 MiB.
    EXPECT_EQ(text_preview_limit(0), 1u);
    EXPECT_EQ(text_preview_limit(500ull * 1024 * 1024), 100u * 1024 * 1024);

    EXPECT_FALSE(is_binary_content(""));
    // The length is passed because construction from the bare literal would stop at the NUL and
    // leave only "text".
    EXPECT_TRUE(is_binary_content(std::string("text\0more", 9)));
    // The share of control characters decides: 5 in 100 still count as text, 6 in 100 as binary.
    // Tabs, line feeds, form feeds and carriage returns are not counted.
    std::string five(95, 'a');
    five.append(5, '\x07');
    EXPECT_FALSE(is_binary_content(five));
    std::string six(94, 'a');
    six.append(6, '\x07');
    EXPECT_TRUE(is_binary_content(six));
    EXPECT_FALSE(is_binary_content(std::string(100, '\t') + std::string(100, '\n') + "\f\r"));
    EXPECT_FALSE(is_binary_content("caf\xE9"));  // Latin-1 passes this test (UTF-8 decoding refuses it)
}

TEST(Presign, InlineAndPdfParameters) {
    // The ending is compared without regard to case, and only the last one counts: notes.pdf.txt
    // gets no PDF type.
    auto pdf = presign_request("b", "docs/Report.PDF", 60);
    EXPECT_EQ(pdf.response_content_disposition, "inline");
    EXPECT_EQ(pdf.response_content_type, "application/pdf");
    auto txt = presign_request("b", "notes.pdf.txt", 60);
    EXPECT_EQ(txt.response_content_disposition, "inline");
    EXPECT_FALSE(txt.response_content_type);
}

}  // namespace
}  // namespace av
