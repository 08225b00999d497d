/*
 * Creates and deletes buckets and reads and writes bucket policies. Each command decodes its
 * arguments, has prepare_bucket_action confirm that the active profile is still the one the page
 * expected, and sends its request under a time limit with a client made for that call. Saving a
 * policy is a compare-and-write: under a process-wide lock the current policy is read, compared by
 * value with the one the page opened, and replaced or removed only when they match. The validators
 * at the end are also used by these commands.
 */
#include "commands/storage/bucket_management.hpp"

#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "base/error.hpp"
#include "commands/storage/bucket_args.hpp"
#include "credentials/manager.hpp"
#include "platform/runtime/time_limit.hpp"
#include "storage/client.hpp"
#include "storage/storage_context.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>

namespace av {
namespace {

// 20 x 1024 bytes, measured on the text as received, whitespace included.
constexpr std::size_t kMaxPolicyBytes = 20'480;

bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Four decimal numbers 0-255 joined by single dots, no leading zero in a longer number.
bool is_dotted_ipv4(std::string_view name) {
    int parts = 0;
    std::size_t pos = 0;
    while (true) {
        auto dot = name.find('.', pos);
        auto part = name.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
        // The limit of three digits also keeps the number within an int, so the from_chars result
        // needs no check.
        if (part.empty() || part.size() > 3) return false;
        if (part.size() > 1 && part[0] == '0') return false;
        if (!std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
        int value = 0;
        std::from_chars(part.data(), part.data() + part.size(), value);
        if (value > 255) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        pos = dot + 1;
    }
    return parts == 4;
}

// nlohmann's parse errors begin with "[json.exception.parse_error.101] "; the page needs only the rest.
std::string reader_description(const nlohmann::json::exception& e) {
    std::string_view text = e.what();
    if (text.starts_with("[json.exception.")) {
        // Without a closing "] " the text is kept whole. The view points into the exception's own
        // buffer, so a copy is returned.
        auto end = text.find("] ");
        if (end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    return std::string(text);
}

struct BucketAction {
    Profile profile;
    S3ClientHandle client;
};

// The expected-profile check of the bucket dialogs and a client of the call's own, built for the
// bucket's region and kept out of the client cache.
rt::awaitable<BucketAction> prepare_bucket_action(const ProfileState& profiles, const BucketArgs& args) {
    auto profile = co_await find_active_profile(profiles);
    if (!profile) throw AppError::profile_not_found("No active profile selected");
    // Without this check, a page opened under one profile could act on a bucket of the same name
    // under another.
    if (profile->id != args.expected_profile)
        throw AppError::config("The active profile changed. Reopen the bucket action.");
    auto client = build_s3_client(load_profile_sdk_config(args.region, *profile), *profile);
    // The profile is moved only now, after the client has been built from it.
    co_return BucketAction{std::move(*profile), std::move(client)};
}

// One request within the bucket actions' limit, its failure told under `label`.
rt::awaitable<void> timed_bucket_request(const App& app, std::string_view label, rt::awaitable<void> request) {
    // Two layers come back: attempt holds either the S3 failure or a value, and that value is
    // empty when the time limit ran out first.
    auto finished = co_await rt::attempt<s3::S3Failure>(
        within_time_limit(storage_time_limits(app).bucket_request, std::move(request)));
    if (!finished) throw AppError::s3(std::string(label) + ": " + finished.failure().full_text());
    // The message asks for a refresh because a request that timed out here may still have been
    // carried out by the service.
    if (!*finished)
        throw AppError::s3(std::string(label) + " timed out. Check the connection and refresh before retrying.");
}

void forget_bucket(App& app, const Profile& profile, const std::string& bucket) {
    // Both callers get here only after the request succeeded, since a failure or timeout throws
    // earlier.
    app.state<S3ClientManager>()->forget_bucket_caches(profile.id, bucket);
}

rt::awaitable<Json> create_bucket(App& app, CommandArgs args) {
    const auto common = BucketArgs::decode(args, BucketArgs::kNewBucketKeys);
    const auto& bucket = common.bucket;
    // The region can be dereferenced because kNewBucketKeys marks it as required. One made only of
    // white space is still refused.
    if (trim_white_space(*common.region).empty()) throw AppError::config("Enter a region for the bucket.");
    auto action = co_await prepare_bucket_action(*app.state<ProfileState>(), common);
    validate_bucket_name(bucket);
    // No location constraint: the region only addresses and signs the request.
    co_await timed_bucket_request(app, "Could not create bucket", action.client->create_bucket(bucket));
    forget_bucket(app, action.profile, bucket);
    co_return Json();
}

rt::awaitable<Json> delete_bucket(App& app, CommandArgs args) {
    const auto common = BucketArgs::decode(args);
    const auto& bucket = common.bucket;
    auto confirmation = args.required<std::string>("confirmation");
    // The empty name is tested on its own, as an empty confirmation would otherwise match it.
    if (bucket.empty() || confirmation != bucket)
        throw AppError::config("Type the bucket name exactly to confirm deletion.");
    auto action = co_await prepare_bucket_action(*app.state<ProfileState>(), common);
    co_await timed_bucket_request(
        app, "Could not delete bucket. It must be empty, including object versions and delete markers",
        action.client->delete_bucket(bucket));
    forget_bucket(app, action.profile, bucket);
    co_return Json();
}

// The current policy text; nothing when the bucket has none.
rt::awaitable<std::optional<std::string>> read_bucket_policy(const App& app, const s3::S3Client& client,
                                                             const std::string& bucket) {
    // The lambda captures nothing: the coroutine keeps its parameters in its own frame, while
    // captures would live in the closure object. The client is passed by reference and must
    // outlive the wait.
    auto read_policy = [](const s3::S3Client& c, std::string b) -> rt::awaitable<std::optional<std::string>> {
        auto text = co_await c.get_bucket_policy(std::move(b));
        if (text.empty()) co_return std::nullopt;
        co_return text;
    };
    auto read = co_await rt::attempt<s3::S3Failure>(
        within_time_limit(storage_time_limits(app).bucket_request, read_policy(client, bucket)));
    if (!read) {
        // S3 reports a bucket without a policy as this error, so it is a normal answer here.
        if (read.failure().code() == "NoSuchBucketPolicy") co_return std::nullopt;
        throw AppError::s3("Could not read bucket policy: " + read.failure().full_text());
    }
    // The outer optional is empty on a timeout, the inner one when there is no policy, so **read
    // is the policy or nothing.
    if (!*read) throw AppError::s3("Reading bucket policy timed out.");
    co_return std::move(**read);
}

rt::awaitable<Json> get_bucket_policy(App& app, CommandArgs args) {
    const auto common = BucketArgs::decode(args);
    auto action = co_await prepare_bucket_action(*app.state<ProfileState>(), common);
    auto policy = co_await read_bucket_policy(app, *action.client, common.bucket);
    co_return policy ? Json(*policy) : Json();
}

// One save at a time in the whole process, so that two saves cannot interleave their
// read-compare-write sequences.
class PolicyWriteLock {
public:
    static rt::awaitable<PolicyWriteLock> acquire() {
        const boost::system::error_code no_error;
        // The channel has room for one message, and that message is the lock. The first send
        // completes at once; a later one waits, without blocking a thread, until the holder takes
        // its message out.
        co_await channel().async_send(no_error, boost::asio::use_awaitable);
        co_return PolicyWriteLock();
    }
    // The moved-from lock gives up held_, so only one destructor empties the slot. Otherwise the
    // second could release a lock that someone else holds by then.
    PolicyWriteLock(PolicyWriteLock&& other) noexcept : held_(std::exchange(other.held_, false)) {}
    PolicyWriteLock& operator=(PolicyWriteLock&&) = delete;
    ~PolicyWriteLock() {
        // Taking the message out frees the slot and lets a waiting send complete.
        if (held_) channel().try_receive([](boost::system::error_code) {});
    }

private:
    PolicyWriteLock() = default;
    using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    static Channel& channel() {
        // Created on first use and shared by all saves, whatever their bucket or profile.
        static Channel slot(rt::executor(), 1);
        return slot;
    }
    bool held_ = true;
};

// A missing policy argument means remove the policy, and a missing expectedPolicy means the page
// saw none when it opened.
rt::awaitable<Json> put_bucket_policy(App& app, CommandArgs args) {
    const auto common = BucketArgs::decode(args);
    const auto& bucket = common.bucket;
    auto policy = args.optional<std::string>("policy");
    auto expected_policy = args.optional<std::string>("expectedPolicy");
    auto action = co_await prepare_bucket_action(*app.state<ProfileState>(), common);
    // The lock must be taken before the current policy is read and is held until this coroutine
    // ends, so it covers the write as well.
    auto lock = co_await PolicyWriteLock::acquire();

    std::optional<Json> new_value;
    // Both texts from the page are parsed before the bucket is read, so invalid JSON is refused
    // without a policy request.
    if (policy) new_value = validate_bucket_policy(*policy);
    std::optional<Json> expected_value;
    if (expected_policy) expected_value = validate_bucket_policy(*expected_policy);
    std::optional<Json> current_value;
    if (auto current = co_await read_bucket_policy(app, *action.client, bucket))
        current_value = validate_bucket_policy(*current);

    // Two absent policies count as unchanged, and one absent against one present as changed. The
    // values are compared only when both exist.
    bool unchanged = expected_value.has_value() == current_value.has_value() &&
                     (!expected_value || same_policy_value(*expected_value, *current_value));
    if (!unchanged) throw AppError::config("The bucket policy changed since it was opened. Reload it before saving.");

    if (new_value)
        co_await timed_bucket_request(app, "Could not save bucket policy",
                                      action.client->put_bucket_policy(bucket, compact_policy_text(*new_value)));
    else
        co_await timed_bucket_request(app, "Could not remove bucket policy",
                                      action.client->delete_bucket_policy(bucket));
    co_return Json();
}

}  // namespace

void register_bucket_management_commands(CommandRegistry& registry) {
    registry.add_async("create_bucket", create_bucket);
    registry.add_async("delete_bucket", delete_bucket);
    registry.add_async("get_bucket_policy", get_bucket_policy);
    registry.add_async("put_bucket_policy", put_bucket_policy);
}

void validate_bucket_name(std::string_view name) {
    auto refuse = [] {
        throw AppError::config(
            "Use a bucket name with 3 to 63 lowercase letters, numbers, dots or hyphens. Start and end with a "
            "letter or number.");
    };
    // refuse always throws, so front and back below are never called on an empty name.
    if (name.size() < 3 || name.size() > 63) refuse();
    for (char c : name)
        if (!is_lower_or_digit(c) && c != '.' && c != '-') refuse();
    if (!is_lower_or_digit(name.front()) || !is_lower_or_digit(name.back())) refuse();
    if (name.find("..") != std::string_view::npos) refuse();
    if (is_dotted_ipv4(name)) refuse();
}

Json validate_bucket_policy(std::string_view text) {
    // The size is checked first, so an oversized text is not parsed at all.
    if (text.size() > kMaxPolicyBytes) throw AppError::config("Bucket policies must be at most 20 KB.");
    Json value;
    try {
        value = Json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& e) {
        throw AppError::config("Invalid policy JSON: " + reader_description(e));
    }
    if (!value.is_object()) throw AppError::config("A bucket policy must be a JSON object.");
    return value;
}

// Compares policies by meaning, not text: white space and the order of object members make no
// difference, while the order of array elements does. An integer and a float differ by type, so 1
// and 1.0 are not the same.
bool same_policy_value(const Json& a, const Json& b) {
    if (a.is_number_integer() && b.is_number_integer()) {
        // Signed and unsigned integers of one value are the same number.
        if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
        if (a.is_number_unsigned() || b.is_number_unsigned()) {
            const Json& u = a.is_number_unsigned() ? a : b;
            const Json& s = a.is_number_unsigned() ? b : a;
            auto sv = s.get<std::int64_t>();
            // The sign is tested before the cast, because -1 would turn into 18446744073709551615
            // and equal that unsigned number.
            return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
        }
        return a.get<std::int64_t>() == b.get<std::int64_t>();
    }
    if (a.type() != b.type()) return false;
    switch (a.type()) {
    case Json::value_t::object: {
        // With equal sizes, finding each key of a in b is enough; b cannot then have a key that a
        // lacks.
        if (a.size() != b.size()) return false;
        for (const auto& [k, v] : a.items()) {
            auto it = b.find(k);
            if (it == b.end() || !same_policy_value(v, *it)) return false;
        }
        return true;
    }
    case Json::value_t::array: {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same_policy_value(a[i], b[i])) return false;
        return true;
    }
    // What remains is strings, booleans, null and floats of equal type, where plain equality will
    // do.
    default: return a == b;
    }
}

// The text sent has no added white space and its keys are sorted at each level: {"b": 1, "a": 2}
// becomes {"a":2,"b":1}.
std::string compact_policy_text(const Json& value) {
    // The unordered document type keeps members in a std::map, which orders keys by unsigned bytes.
    return nlohmann::json(value).dump();
}

}  // namespace av
