/*
 * Turns a list of web addresses into upload jobs whose source is a URL instead of a local file.
 * The JSON entries are decoded, then each is validated and given its object key, and destinations
 * marked for replacement are looked up in S3 by a few concurrent workers. The ETag found there
 * travels in the job as the version expected at the destination. The profile is read before and
 * after these lookups, and jobs reach the transfer manager only if its identity is unchanged, so a
 * failure in validation or checking queues nothing.
 */
#include "sync/url_imports.hpp"

#include "app/app.hpp"
#include "base/command_args.hpp"
#include "base/error.hpp"
#include "base/ids.hpp"
#include "base/text.hpp"
#include "credentials/manager.hpp"
#include "platform/http/web_url.hpp"
#include "platform/runtime/time_limit.hpp"
#include "storage/client.hpp"
#include "storage/storage_context.hpp"
#include "transfer/manager.hpp"
#include "transfer/url_import.hpp"

#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <set>

namespace av {
namespace {

constexpr std::size_t kMaxEntries = 500;
constexpr std::uint64_t kMaxSourceBytes = 5'497'558'138'880;  // 5 TiB
// Compared with the summed bytes of URLs, paths, header names and header values. For a full 500
// entries that leaves about 4,194 bytes each.
constexpr std::size_t kMaxConfigBytes = 2 * 1024 * 1024;
constexpr std::size_t kChecksInFlight = 8;
// Limits the checks of one request together, apart from the limit on each. With 500 replacements
// and 8 in flight there are about 63 rounds, so they must average under 2 seconds to fit.
constexpr auto kAllChecksTime = std::chrono::seconds(120);
constexpr auto kOneCheckTime = std::chrono::seconds(30);

// A null value counts as absent, so an optional field sent as null keeps its default. The pointer
// refers into `object` and is valid only while that lives.
const Json* member(const Json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

// Because null counts as absent, {"url": null} is reported as a missing field and not as a wrong
// type.
template <typename T>
T required_member(const Json& object, const char* key) {
    const Json* v = member(object, key);
    if (!v) throw DecodeFailure{std::string("missing field `") + key + "`"};
    return decode_value<T>(*v);
}

std::map<std::string, std::string> decode_headers(const Json& value) {
    if (!value.is_object()) throw_invalid_type(value, "a map");
    std::map<std::string, std::string> out;
    for (const auto& [name, text] : value.items()) out.emplace(name, decode_value<std::string>(text));
    return out;
}

// Keeps the key below the chosen prefix and free of empty segments. For "a//b" the second segment
// starts and ends at index 2, is empty, and the path is refused.
bool valid_import_path(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.back() == '/' || path.find('\\') != std::string_view::npos ||
        contains_control_character(path))
        return false;
    for (std::size_t start = 0; start <= path.size();) {
        // For the last segment find answers npos, which min turns into the path's length; start
        // then becomes size + 1 and ends the loop.
        auto end = std::min(path.find('/', start), path.size());
        auto segment = path.substr(start, end - start);
        if (segment.empty() || segment == "." || segment == "..") return false;
        start = end + 1;
    }
    return true;
}

// Accepts both letter cases, and the text goes into the job as typed, so a later comparison must
// not depend on case.
bool is_sha256_text(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

rt::awaitable<Profile> require_import_profile(const ProfileState& profiles,
                                              const std::optional<std::string>& expected) {
    co_return co_await guarded_active_profile(profiles, expected, AppError::config("Choose a connection."));
}

// Tells three outcomes apart: a 404 means the key is free and answers nothing, another S3 failure
// is an error, and an existing object answers its ETag. A denied request must not pass for a free
// key, which is why only 404 counts as missing.
rt::awaitable<std::optional<std::string>> head_destination(const s3::S3Client& client, std::string bucket,
                                                           std::string key) {
    std::optional<s3::ObjectHead> head;
    bool missing = false;
    s3::HeadObjectRequest request{bucket, key, std::nullopt};
    try {
        head = co_await client.head_object(std::move(request));
    } catch (const s3::S3Failure& e) {
        missing = e.status() == 404;
    }
    if (missing) co_return std::nullopt;
    if (!head)
        throw AppError::s3("Cannot verify a replacement destination. Check S3 permissions; no imports were queued.");
    // The ETag is what ties the replacement to the object seen now; without one there is nothing
    // to put in the job's expected_etag.
    if (!head->etag || head->etag->empty())
        throw AppError::config("Destination has no ETag; safe replacement is unavailable.");
    co_return head->etag;
}

// `index` points into both the keys and the entries, since results arrive out of order. `etag` is
// empty when replacement was not asked for or the destination does not exist.
struct Checked {
    std::size_t index;
    std::optional<std::string> etag;
};

// The destination checks, `kChecksInFlight` at a time; the jobs' order is the order checks finish.
rt::awaitable<std::vector<Checked>> check_all_destinations(const s3::S3Client& client, const std::string& bucket,
                                                           const std::vector<std::string>& keys,
                                                           const std::vector<ImportEntry>& entries) {
    std::vector<Checked> done;
    std::size_t next = 0;
    std::exception_ptr failure;
    // The index is claimed before the first suspension, so no two workers check the same key.
    // After a failure no new key is started, but checks already in flight run to their end.
    auto worker = [&]() -> rt::awaitable<void> {
        while (next < keys.size() && !failure) {
            std::size_t index = next++;
            try {
                auto etag = co_await check_url_import_destination(client, bucket, keys[index], entries[index].replace);
                done.push_back({index, std::move(etag)});
            } catch (...) {
                // The first failure is kept and later ones are dropped. Storing it instead of
                // letting it escape keeps the other workers' shared variables alive until they
                // finish.
                if (!failure) failure = std::current_exception();
            }
        }
    };
    // One strand: the workers share `next`, `done` and `failure`.
    auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
    // Deferred operations do not start here; the workers begin when the group below is awaited.
    std::vector<decltype(boost::asio::co_spawn(strand, worker(), boost::asio::deferred))> workers;
    for (std::size_t i = 0; i < std::min(kChecksInFlight, keys.size()); ++i)
        workers.push_back(boost::asio::co_spawn(strand, worker(), boost::asio::deferred));
    // Waits for all workers, even after a failure, because they refer to local variables of this
    // coroutine.
    auto [order, errors] = co_await boost::asio::experimental::make_parallel_group(std::move(workers))
                               .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::deferred);
    (void)order;
    (void)errors;  // each worker keeps its failure in `failure`
    if (failure) std::rethrow_exception(failure);
    co_return done;
}

}  // namespace

// One malformed item fails the whole list. Unknown fields are ignored, absent optional ones keep
// the defaults of ImportEntry, and value ranges are left to validate_import_entry.
std::vector<ImportEntry> decode_import_entries(const Json& value) {
    if (!value.is_array()) throw_invalid_type(value, "a sequence");
    std::vector<ImportEntry> out;
    for (const auto& item : value) {
        if (!item.is_object()) throw_invalid_type(item, "struct ImportEntry");
        ImportEntry entry;
        entry.url = required_member<std::string>(item, "url");
        entry.path = required_member<std::string>(item, "path");
        entry.max_bytes = required_member<std::uint64_t>(item, "max_bytes");
        if (const Json* v = member(item, "replace")) entry.replace = decode_value<bool>(*v);
        if (const Json* v = member(item, "headers")) entry.headers = decode_headers(*v);
        if (const Json* v = member(item, "max_attempts")) entry.max_attempts = decode_value<std::uint8_t>(*v);
        if (const Json* v = member(item, "sha256")) entry.sha256 = decode_value<std::string>(*v);
        out.push_back(std::move(entry));
    }
    return out;
}

void validate_import_entry(const ImportEntry& entry) {
    if (entry.max_attempts < 1 || entry.max_attempts > 5)
        throw AppError::config("Download attempts must be between 1 and 5.");
    auto url = validate_web_url(entry.url);
    if (url.fragment) throw AppError::config("Remove the URL fragment before importing.");
    if (!valid_import_path(entry.path))
        throw AppError::config("Enter a relative destination filename/path without empty or dot segments.");
    if (entry.max_bytes < 1 || entry.max_bytes > kMaxSourceBytes)
        throw AppError::config("Size limit must be between 1 byte and 5 TiB.");
    if (entry.sha256 && !is_sha256_text(*entry.sha256))
        throw AppError::config("SHA-256 must contain exactly 64 hexadecimal characters.");
    // The built headers are discarded; the call is made so that headers it refuses fail the import
    // before a job exists.
    build_source_headers(entry.headers);
}

rt::awaitable<std::optional<std::string>> check_url_import_destination(const s3::S3Client& client,
                                                                       const std::string& bucket,
                                                                       const std::string& key, bool replace) {
    // Without replacement no request is sent. The answer equals that for a free key, so a caller
    // cannot tell from it whether an object exists.
    if (!replace) co_return std::nullopt;
    auto check = head_destination(client, bucket, key);
    // The result is nested: an empty outer optional means the time ran out, an empty inner one
    // that there is no object.
    auto checked = co_await within_time_limit(kOneCheckTime, std::move(check));
    if (!checked) throw AppError::s3("Destination check timed out. No imports were queued.");
    co_return std::move(*checked);
}

rt::awaitable<std::size_t> queue_url_imports(App& app, UrlImportRequest request) {
    if (request.entries.empty() || request.entries.size() > kMaxEntries)
        throw AppError::config("Import between 1 and " + std::to_string(kMaxEntries) + " URLs at a time.");
    // The key is plain concatenation, so the slash matters: "in/" and "a.txt" give "in/a.txt",
    // while "in" would give "ina.txt".
    if (request.bucket.empty() || (!request.prefix.empty() && request.prefix.back() != '/'))
        throw AppError::config("Invalid destination folder.");
    std::vector<std::string> keys;
    std::set<std::string> seen;
    std::size_t total = 0;
    for (const auto& entry : request.entries) {
        validate_import_entry(entry);
        std::string key = request.prefix + entry.path;
        // The length is counted in bytes of the whole key, prefix included. Two entries with the
        // same path would write to one object, so the second is refused.
        if (key.size() > 1024 || !seen.insert(key).second)
            throw AppError::config("Destination keys must be unique and at most 1,024 bytes.");
        keys.push_back(std::move(key));
        total += entry.url.size() + entry.path.size();
        for (const auto& [name, value] : entry.headers) total += name.size() + value.size();
    }
    if (total > kMaxConfigBytes) throw AppError::config("Import configuration exceeds 2 MiB.");

    auto profiles = app.state<ProfileState>();
    auto s3 = app.state<S3ClientManager>();
    auto transfers = app.state<TransferManager>();
    const Profile profile = co_await require_import_profile(*profiles, request.expected_profile_id);
    auto client = request.region ? s3->client_for_region(profile, *request.region) : s3->client_for_profile(profile);
    const std::string group_id = new_uuid_v4();
    // Remembered so that the connection can be compared after the checks, and also stored in each
    // job.
    const std::string identity = profile_client_key(profile);

    // The checks borrow the client, keys and entries from this frame, which must therefore stay
    // unchanged until they are done.
    auto checks = check_all_destinations(*client, request.bucket, keys, request.entries);
    auto checked = co_await within_time_limit(kAllChecksTime, std::move(checks));
    if (!checked) throw AppError::s3("Destination checks timed out. No imports were queued.");

    std::vector<TransferJob> jobs;
    // The index leads back to the right entry and key: if the second check finishes first, the
    // first job is built from entry 1.
    for (auto& [index, etag] : *checked) {
        const auto& entry = request.entries[index];
        // There is no local path and the size is not known yet, hence "" and 0; the entry's
        // max_bytes carries the limit.
        auto job =
            new_transfer_job(TransferType::Upload, profile.id, request.bucket, request.region, keys[index], "", 0);
        UrlSource source;
        source.max_attempts = entry.max_attempts;
        source.max_bytes = entry.max_bytes;
        source.sha256 = entry.sha256;
        source.expected_etag = etag;
        source.profile_identity = identity;
        source.source_url = entry.url;
        source.headers = entry.headers;
        job.kind = std::move(source);
        job.parent_group_id = group_id;
        job.group_name = "URL import to s3://" + request.bucket + "/" + request.prefix;
        jobs.push_back(std::move(job));
    }

    // The checks can take up to two minutes, in which the user may switch or edit the connection.
    // ETags read through the old one would then say nothing about the new destination.
    const Profile now = co_await require_import_profile(*profiles, request.expected_profile_id);
    if (profile_client_key(now) != identity) throw AppError::config("Connection changed. Review the import again.");

    // Read before the move below, which leaves `jobs` without its contents.
    const std::size_t count = jobs.size();
    transfers->attach_app_handle(app);
    co_await transfers->enqueue_transfers(std::move(jobs));
    start_transfer_queue(transfers, s3, profiles);
    co_return count;
}

}  // namespace av
