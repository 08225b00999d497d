/*
 * Forms unsigned addresses for objects and can probe one of them. Both commands decode their
 * arguments, obtain the profile from url_command_profile, then take either an address given by the
 * caller or one from build_public_url, which chooses a base, adds the bucket if that base needs it
 * and appends the encoded key. get_public_urls stops at the text; check_public_url sends a HEAD
 * request to it and reports the status in words.
 */
#include "commands/storage/urls.hpp"

#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "base/encoding.hpp"
#include "base/error.hpp"
#include "base/json_fields.hpp"
#include "base/text.hpp"
#include "commands/storage/bucket_args.hpp"
#include "credentials/manager.hpp"
#include "storage/client.hpp"
#include "storage/storage_context.hpp"
#include "transfer/web_source.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

namespace av {
namespace {

constexpr std::size_t kMaxPublicUrlKeys = 10'000;

// Looks at each piece between slashes, the last one included: "a/../b" is caught, "a/..b" passes.
// URL clients resolve dot segments away, so an address with one would reach a different object.
bool has_dot_only_segment(std::string_view key) {
    std::size_t start = 0;
    while (true) {
        auto slash = key.find('/', start);
        auto segment = key.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (segment == "." || segment == "..") return true;
        if (slash == std::string_view::npos) return false;
        start = slash + 1;
    }
}

// The AWS regional S3 endpoint, for a profile that has neither public-link settings nor an endpoint.
std::string aws_regional_base(const Profile& profile, const std::optional<std::string>& region_argument) {
    // An empty argument still wins over the profile's region and then fails the test below;
    // us-east-1 applies only when neither is set.
    const std::string region = region_argument ? *region_argument : profile.region.value_or("us-east-1");
    // The region becomes part of the host name, where a dot or slash would change the host. all_of
    // is true for empty text, hence the separate test.
    bool usable = !region.empty() &&
                  std::all_of(region.begin(), region.end(), [](char c) { return is_ascii_alnum(c) || c == '-'; });
    if (!usable) throw AppError::config("Configure a public base URL for this region.");
    const char* domain = region.starts_with("cn-") ? "amazonaws.com.cn" : "amazonaws.com";
    return fmt::format("https://s3.{}.{}", region, domain);
}

std::string without_trailing_slashes(std::string text) {
    while (text.ends_with('/')) text.pop_back();
    return text;
}

std::optional<std::map<std::string, std::string>> decode_overrides(const CommandArgs& args) {
    return args.optional_with("overrides", JsonCodec<std::map<std::string, std::string>>::read);
}

rt::awaitable<Json> get_public_urls(App& app, CommandArgs args) {
    const auto common = BucketArgs::decode(args, BucketArgs::kAddressKeys);
    const auto keys = args.required<std::vector<std::string>>("keys");
    const auto overrides = decode_overrides(args);

    // build_public_url repeats the key test, but a key with an override never gets there, so
    // folders have to be refused here.
    if (keys.empty() || keys.size() > kMaxPublicUrlKeys ||
        std::any_of(keys.begin(), keys.end(), [](const auto& k) { return k.empty() || k.ends_with('/'); }))
        throw AppError::config("Select between 1 and 10,000 files.");
    auto profile = co_await url_command_profile(*app.state<ProfileState>(), common.expected_profile);
    // Map keys are unique, so more overrides than selected keys cannot all match; the size test
    // settles that before the linear search per override.
    if (overrides &&
        (overrides->size() > keys.size() || std::any_of(overrides->begin(), overrides->end(), [&](const auto& o) {
             return std::find(keys.begin(), keys.end(), o.first) == keys.end();
         })))
        throw AppError::config("URL overrides must match selected files.");

    Json urls = Json::array();
    for (const auto& key : keys) {
        // Points into overrides, which outlives the loop. An override is the whole address, with
        // no bucket or key appended; an empty one counts as absent. One throwing key fails the
        // whole command, so no partial list is returned.
        const std::string* typed = nullptr;
        if (overrides)
            if (auto it = overrides->find(key); it != overrides->end() && !it->second.empty()) typed = &it->second;
        urls.push_back(typed ? parse_public_base_url(*typed).text
                             : build_public_url(profile, common.bucket, common.region, key));
    }
    co_return urls;
}

rt::awaitable<Json> check_public_url(App& app, CommandArgs args) {
    const auto common = ObjectArgs::decode(args, BucketArgs::kAddressKeys);
    const auto url_override = args.optional<std::string>("urlOverride");

    auto profile = co_await url_command_profile(*app.state<ProfileState>(), common.expected_profile);
    const auto address = url_override && !url_override->empty()
                             ? parse_public_base_url(*url_override).text
                             : build_public_url(profile, common.bucket, common.region, common.key);
    // The same guarded way in as web imports: public addresses only, pinned, no proxy, redirects
    // followed by hand.
    const auto policy = web_source_policy();
    const std::map<std::string, std::string> no_headers;
    auto answer = co_await fetch_url_source(address, "HEAD", no_headers, *policy);
    // Other statuses are a normal result, not an error: a host may answer 405 to HEAD and still
    // serve GET.
    if (answer.status >= 200 && answer.status <= 299)
        co_return Json("Anonymous HEAD request succeeded. Access may differ for other users or change later.");
    co_return Json(fmt::format(
        "Anonymous HEAD returned HTTP {}. Access is not confirmed; some hosts do not support HEAD.", answer.status));
}

}  // namespace

std::string build_public_url(const Profile& profile, const std::string& bucket,
                             const std::optional<std::string>& region, const std::string& key) {
    if (bucket.empty() || bucket.find('/') != std::string::npos || key.empty() || key.ends_with('/'))
        throw AppError::config("Choose files, not folders, to copy public URLs.");
    if (has_dot_only_segment(key))
        throw AppError::config("Keys containing dot-only path segments cannot safely form public URLs.");
    check_public_url_overrides(profile.public_urls);

    const auto& urls = profile.public_urls;
    std::string base;
    bool insert_bucket = true;
    // The most specific setting wins: bucket override, general base URL, custom endpoint, AWS. An
    // override already stands for its bucket, so the bucket name is left out; the region argument
    // matters only in the AWS case.
    if (auto it = urls.bucket_overrides.find(bucket); it != urls.bucket_overrides.end()) {
        base = it->second;
        insert_bucket = false;
    } else if (!urls.base_url.empty()) {
        base = urls.base_url;
        insert_bucket = urls.include_bucket;
    } else if (auto endpoint = std::get_if<CustomEndpointCredentials>(&profile.credential_type)) {
        base = normalize_endpoint_url(endpoint->endpoint_url);
    } else {
        base = aws_regional_base(profile, region);
    }

    // Exactly one slash follows the base, however many it had: base "B//", bucket "b" and key "x
    // y/z" give "B/b/x%20y/z".
    std::string address = without_trailing_slashes(parse_public_base_url(base).text) + "/";
    if (insert_bucket) address += percent_encode(bucket) + "/";
    // Segment by segment: "/" separates them and never occurs inside one.
    address += percent_encode(key, true);
    return address;
}

void register_url_commands(CommandRegistry& registry) {
    registry.add_async("get_public_urls", get_public_urls);
    registry.add_async("check_public_url", check_public_url);
}

}  // namespace av
