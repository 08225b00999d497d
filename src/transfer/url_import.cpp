/*
 * Downloads a web source into a spool file and then hands that file to the normal upload.
 * run_url_import owns a Fetch that outlives the single attempts; Importer::attempt makes one
 * request and either continues that state or starts it over. The spool, the byte count and the
 * digest describe the same bytes, so they are reset together and advanced together. An S3Error
 * leads to another attempt while some are left, and other failures end the job. The size, hash and
 * destination checks come before the upload.
 */
#include "transfer/url_import.hpp"

#include "base/content_type.hpp"
#include "base/error.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "platform/runtime/beside.hpp"
#include "transfer/destination.hpp"
#include "transfer/speed.hpp"
#include "transfer/spool_file.hpp"
#include "transfer/upload.hpp"
#include "transfer/web_source.hpp"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>

namespace av {
namespace asio = boost::asio;
namespace {

// Refuses control characters other than tab, so a value cannot hold a line break and begin another
// header. The unsigned parameter matters: as a signed char, bytes from 0x80 up would be negative
// and fail the < 0x20 test.
bool is_field_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(),
                        [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

// Strips spaces and tabs only; a value made of nothing else becomes empty.
std::string trim(std::string_view s) {
    auto begin = s.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return {};
    auto end = s.find_last_not_of(" \t");
    return std::string(s.substr(begin, end - begin + 1));
}

// One leading '+' is dropped because from_chars does not take it. The whole text must be digits:
// "12x" stops early and gives nothing, as do an empty text and a number beyond 64 bits.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Fails as soon as the job stops being in progress; never ends otherwise.
rt::awaitable<void> watch_job(JobHandle handle, std::chrono::milliseconds tick) {
    for (;;) {
        co_await rt::sleep_for(tick);
        handle.ensure_in_progress();
    }
}

// The fetch state kept from one attempt to the next.
struct Fetch {
    SpoolFile spool;
    // Bytes held in the spool and counted in the digest; also the offset at which a resumed
    // request begins.
    std::uint64_t received = 0;
    // Full size of the source; stays empty when a 200 response has no usable content-length.
    std::optional<std::uint64_t> total;
    std::optional<std::string> validator;  // a strong ETag
    // Runs on across resumed attempts, so at the end it covers the whole spool and not just the
    // last response.
    Sha256 digest;
};

// Keeps references only, source_ pointing into the job, so context, job and fetch must outlive it.
// The job must be a URL import, since url_import() is dereferenced unchecked by the constructor.
class Importer {
public:
    Importer(JobContext& context, const TransferJob& job, Fetch& fetch)
        : context_(context), job_(job), source_(*job.url_import()), fetch_(fetch) {}

    // Waits for `op` while checking every tick that the job still runs.
    template <typename T>
    rt::awaitable<T> while_active(rt::awaitable<T> op) {
        co_return co_await run_beside(std::move(op), watch_job(context_.handle, context_.timing.status_tick));
    }

    // The wait doubles with each retry: attempt 1 waits 2 retry units, attempt 2 waits 4, attempt
    // 4 waits 16. The job is watched meanwhile, so a stopped job does not sit out the pause.
    rt::awaitable<void> pause_before(int attempt) {
        co_await run_beside(rt::sleep_for(context_.timing.retry_unit * (1 << attempt)),
                            watch_job(context_.handle, context_.timing.status_tick));
    }

    // Makes one request and reads its body to the end. When it throws midway, fetch_ keeps what
    // has arrived, and the next call decides from it whether to resume.
    rt::awaitable<void> attempt(const WebSourcePolicy& policy) {
        auto headers = build_source_headers(source_.headers);
        bool ranged = false;
        // Without a strong ETag nothing proves that the rest belongs to the bytes already kept, so
        // a plain request is sent and the 200 branch starts over.
        if (fetch_.received > 0 && fetch_.validator) {
            if (!is_field_value(*fetch_.validator)) throw AppError::config("Invalid source ETag.");
            headers["range"] = "bytes=" + std::to_string(fetch_.received) + "-";
            // If the source has changed, if-range makes the server answer 200 with the whole new
            // file instead of a part that does not fit.
            headers["if-range"] = *fetch_.validator;
            ranged = true;
        }
        auto response = co_await while_active(fetch_url_source(*source_.source_url, "GET", headers, policy));
        check_source_status(response.status);
        // With an encoded body, the size checks and the digest would apply to the compressed bytes
        // rather than to the file.
        if (auto encoding = response.header("content-encoding"); encoding && trim(*encoding) != "identity")
            throw AppError::config("Source ignored identity encoding; use a direct uncompressed download URL.");

        auto etag = response.header("etag");
        // A 200 carries the file from its first byte, even when a range was asked for, so
        // everything kept from earlier attempts is dropped.
        if (response.status == 200) {
            co_await rt::run_blocking([this] { fetch_.spool.truncate(); });
            fetch_.received = 0;
            fetch_.digest.reset();
            fetch_.total.reset();
            if (auto length = response.header("content-length")) fetch_.total = parse_decimal(trim(*length));
            fetch_.validator.reset();
            if (etag) {
                auto strong = trim(*etag);
                // A weak tag such as W/"abc" does not start with a quote and is not kept, as it
                // does not promise identical bytes. The length test stops a lone quote from
                // counting as both ends.
                if (strong.size() >= 2 && strong.front() == '"' && strong.back() == '"') fetch_.validator = strong;
            }
        } else if (response.status == 206) {
            auto range = response.header("content-range");
            auto [valid, total] =
                range ? parse_content_range(trim(*range), fetch_.received) : std::pair<bool, std::uint64_t>{false, 0};
            // A part is accepted only if it was asked for, starts at the kept offset, and repeats
            // the known total and ETag. ranged is tested first: it implies that a validator is
            // set, which makes the dereference at the end valid.
            if (!ranged || !valid || (fetch_.total && *fetch_.total != total) || !etag ||
                trim(*etag) != *fetch_.validator)
                throw AppError::config(
                    "Source changed or returned an invalid resume response. Retry from the beginning.");
            fetch_.total = total;
        } else {
            throw AppError::config("Source did not return a downloadable file (HTTP 200 or valid 206 required).");
        }
        // Refuses a source that declares too much before any of its body is read; a source without
        // a declared size is held to the limit chunk by chunk below.
        if (fetch_.total && *fetch_.total > source_.max_bytes)
            throw AppError::config("Source exceeds the configured size limit.");

        context_.handle.set_phase("Fetching source", fetch_.total.value_or(0), fetch_.received);
        for (;;) {
            std::optional<std::string> chunk;
            try {
                chunk = co_await while_active(response.body->next(context_.timing.body_chunk));
            } catch (const PipeStalled&) {
                throw AppError::s3("Source download stalled for 60 seconds.");
            } catch (const AppError&) {
                // Passed on unchanged, like the system errors below, so that the last handler does
                // not turn them into an S3Error, which would be retried.
                throw;
            } catch (const boost::system::system_error&) {
                throw;
            } catch (...) {
                throw AppError::s3("Source connection ended before the download completed.");
            }
            if (!chunk) break;
            // Tested by subtraction before the addition, which could otherwise wrap round and slip
            // under the limits.
            if (chunk->size() > std::numeric_limits<std::uint64_t>::max() - fetch_.received)
                throw AppError::config("Source length overflow.");
            std::uint64_t now = fetch_.received + chunk->size();
            // Checked before the write, so no byte past the limit or the declared size reaches the
            // spool.
            if (now > source_.max_bytes || (fetch_.total && now > *fetch_.total))
                throw AppError::config("Source exceeded its declared size or configured size limit.");
            std::string_view rest(*chunk);
            while (!rest.empty()) {
                // The chunk is paced in pieces of at most kPacedPiece bytes; substr shortens the
                // last one.
                auto piece = rest.substr(0, kPacedPiece);
                rest.remove_prefix(piece.size());
                co_await context_.handle.pace(piece.size());
            }
            co_await rt::run_blocking([this, &chunk] { fetch_.spool.write(*chunk); });
            fetch_.digest.update(*chunk);
            // Moved only once the chunk is in the spool and the digest, so the next range starts
            // at the first byte not kept.
            fetch_.received = now;
            job_.speed_meter->set_live(now);
        }
        // Catches a body that ends early without an error: with 600 of 1000 bytes the S3Error
        // allows a retry, which can resume at byte 600.
        if (fetch_.total && fetch_.received != *fetch_.total)
            throw AppError::s3("Source download was incomplete; nothing was uploaded.");
    }

private:
    JobContext& context_;
    const TransferJob& job_;
    const UrlSource& source_;
    Fetch& fetch_;
};

}  // namespace

std::map<std::string, std::string> build_source_headers(const std::map<std::string, std::string>& headers) {
    if (headers.size() > 20) throw AppError::config("At most 20 source headers are allowed.");
    // Looked up with the lower-cased name, so entries here must be in lower case. attempt adds
    // range and if-range itself after this check.
    static const std::set<std::string> reserved = {"te",
                                                   "host",
                                                   "range",
                                                   "cookie",
                                                   "upgrade",
                                                   "trailer",
                                                   "if-range",
                                                   "connection",
                                                   "content-length",
                                                   "accept-encoding",
                                                   "proxy-connection",
                                                   "transfer-encoding",
                                                   "proxy-authorization"};
    std::map<std::string, std::string> out;
    for (const auto& [name, value] : headers) {
        if (!is_http_token(name)) throw AppError::config("Invalid source header name.");
        const std::string lowered = ascii_lower(name);
        if (reserved.count(lowered) || value.size() > 8192)
            throw AppError::config("Source header is reserved or too long.");
        if (!is_field_value(value)) throw AppError::config("Invalid source header value.");
        // The input map treats "X-Key" and "x-key" as two names; both become "x-key" here and the
        // second insertion fails.
        if (!out.emplace(std::move(lowered), value).second) throw AppError::config("Duplicate source header.");
    }
    return out;
}

void check_source_status(int status) {
    if (status >= 200 && status <= 299) return;
    if (status == 429 || (status >= 500 && status <= 599))
        throw AppError::s3("Source returned HTTP " + std::to_string(status) + ". Retry later.");
    throw AppError::config("Source returned HTTP " + std::to_string(status) +
                           ". Check access or replace an expired source URL before retrying.");
}

// With 500 expected, "bytes 500-999/1000" gives {true, 1000}. The range must reach the last byte
// of the file, and an unknown total, "*", is refused because it is not a number.
std::pair<bool, std::uint64_t> parse_content_range(std::string_view value, std::uint64_t expected_start) {
    const std::pair<bool, std::uint64_t> invalid{false, 0};
    if (!value.starts_with("bytes ")) return invalid;
    value.remove_prefix(6);
    auto dash = value.find('-');
    auto slash = value.find('/');
    // A slash before the dash would make the length of the end field below wrap round.
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return invalid;
    auto start = parse_decimal(value.substr(0, dash));
    auto end = parse_decimal(value.substr(dash + 1, slash - dash - 1));
    auto total = parse_decimal(value.substr(slash + 1));
    if (!start || !end || !total) return invalid;
    // The largest end value is excluded first, because adding 1 to it would give 0.
    if (*start != expected_start || *end < *start || *end == std::numeric_limits<std::uint64_t>::max() ||
        *end + 1 != *total)
        return invalid;
    return {true, *total};
}

rt::awaitable<void> run_url_import(JobContext& context, const TransferJob& job) {
    const auto& handle = context.handle;
    auto& s3 = *context.services.s3;
    const UrlSource& source = *job.url_import();
    auto client = job.bucket_region ? s3.client_for_region(context.profile, *job.bucket_region)
                                    : s3.client_for_profile(context.profile);
    if (!source.source_url || source.source_url->empty())
        throw AppError::config("Source URLs are not saved. Use Edit source to re-enter the URL after restarting.");

    const auto policy = web_source_policy();
    auto spool = co_await rt::run_blocking([] { return SpoolFile::create(); });
    // Lives until this function returns, so the spool is still there while the upload reads it.
    Fetch fetch{std::move(spool)};
    Importer importer(context, job, fetch);
    // 0 means not set and gives 3 attempts; larger settings are capped at 5.
    const int attempts = source.max_attempts == 0 ? 3 : std::min<int>(source.max_attempts, 5);
    for (int i = 0;; ++i) {
        handle.ensure_in_progress();
        if (i > 0) {
            handle.set_phase("Retrying source", fetch.total.value_or(0), fetch.received);
            co_await importer.pause_before(i);
            handle.ensure_in_progress();
        }
        try {
            co_await importer.attempt(*policy);
            break;
        } catch (const AppError& e) {
            // With 3 attempts, i runs 0, 1, 2, and the failure at i = 2 is passed on.
            if (e.kind() != AppError::Kind::S3Error || i + 1 >= attempts) throw;
        }
    }

    if (source.sha256) {
        const std::string expected = ascii_lower(*source.sha256);
        if (fetch.digest.hex() != expected) throw AppError::config("SHA-256 mismatch. Nothing was uploaded.");
    }
    co_await rt::run_blocking([&fetch] { fetch.spool.close(); });
    handle.set_phase("Uploading to S3", fetch.received, 0);
    handle.ensure_in_progress();

    // A copy, so that the spool's path and size stay out of the job record itself.
    TransferJob upload = job;
    upload.local_path = fetch.spool.path().string();
    upload.total_bytes = co_await rt::run_blocking([&fetch] { return fetch.spool.size(); });
    std::optional<DestinationAttributes> attributes;
    // Read only when a particular object is to be replaced; the same ETag then goes to the upload
    // as well.
    if (source.expected_etag)
        attributes = co_await read_destination_attributes_timed(*client, job.bucket, job.key, *source.expected_etag);
    co_await upload_local_file(handle, client, std::move(upload), guess_content_type(job.key), std::move(attributes),
                               source.expected_etag);
    s3.forget_bucket_caches(context.profile.id, job.bucket);
}

}  // namespace av
