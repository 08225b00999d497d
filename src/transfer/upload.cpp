/*
 * Uploads a job's local file as a conditional write, choosing between one PutObject and the
 * multipart upload by size. upload_local_file first asks the service whether the condition already
 * fails, then hands a large file to upload_multipart or builds a throttled body and sends it under
 * a time limit. If the attributes carry grants, a second request without them stands ready for a
 * bucket that refuses access lists. A failure is sorted before it is reported: local file errors
 * pass through as they are, and a refused new object is compared with the file in case an earlier
 * attempt stored it.
 */
#include "transfer/upload.hpp"

#include "base/encoding.hpp"
#include "base/error.hpp"
#include "base/sha256.hpp"
#include "platform/runtime/time_limit.hpp"
#include "storage/acl.hpp"
#include "storage/versions.hpp"
#include "transfer/job_handle.hpp"
#include "transfer/multipart_upload.hpp"
#include "transfer/upload_body.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <limits>
#include <sstream>

namespace av {
namespace {

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    // Dividing the maximum by one factor tells whether the product would overflow without
    // computing it; the test for 0 keeps that division valid.
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
    return a * b;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Rounds up without forming a + b - 1, which could overflow: 102401 by 102400 gives 1 + 1 = 2. The
// divisor must not be 0.
std::uint64_t div_ceil(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

s3::PutObjectRequest put_request(const TransferJob& job, const std::string& content_type,
                                 const std::optional<std::string>& expected, std::shared_ptr<ThrottledFileBody> body) {
    s3::PutObjectRequest request;
    request.bucket = job.bucket;
    request.key = job.key;
    request.content_type = content_type;
    // Exactly one condition is set, so the request either replaces the named version or creates a
    // new key, and does not overwrite blindly.
    if (expected)
        request.condition.if_match = *expected;
    else
        request.condition.if_none_match_any = true;
    request.body = std::shared_ptr<http::BodySource>(std::move(body));
    return request;
}

// A bucket with access lists turned off refuses grants: the object still goes in, without them.
rt::awaitable<void> put_with_acl_fallback(const s3::S3Client& client, s3::PutObjectRequest first,
                                          std::optional<s3::PutObjectRequest> fallback, s3::CallOptions first_options,
                                          s3::CallOptions fallback_options) {
    try {
        co_await client.put_object(std::move(first), std::move(first_options));
        co_return;
    } catch (const s3::S3Failure& failure) {
        if (!fallback || !is_unsupported_acl(failure)) throw;
    }
    // Sent outside the handler because co_await is not allowed inside a catch block. The fallback
    // is a complete request with its own body, as the first one has been moved away and its body
    // may be partly read.
    co_await client.put_object(std::move(*fallback), std::move(fallback_options));
}

// Whether a new object refused as taken is the file after all: the client resent a write whose
// answer was lost, and the first attempt had gone in. A single-part object's ETag is its MD5.
rt::awaitable<bool> write_landed(const s3::S3Client& client, const TransferJob& job, std::exception_ptr failure,
                                 std::chrono::milliseconds limit) {
    // The exception is rethrown only to learn its type; anything but an S3 failure that may have
    // landed answers false before the file is read.
    try {
        std::rethrow_exception(failure);
    } catch (const s3::S3Failure& f) {
        if (!s3::may_have_landed(f)) co_return false;
    } catch (...) {
        co_return false;
    }
    std::string path = job.local_path;
    // Captures the path by value and runs through run_blocking, so reading and hashing do not hold
    // up the coroutine's thread. The whole file is held in memory, which suits only the
    // single-part sizes that reach this point. The quotes give the digest the form of an ETag.
    auto file_md5 = [path] {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        return "\"" + to_hex(md5_digest(std::move(bytes).str())) + "\"";
    };
    s3::CallOptions options;
    options.timeout = limit;
    std::string written = co_await rt::run_blocking(file_md5);
    co_return co_await s3::write_landed(client, job.bucket, job.key, std::move(written), std::move(options));
}

// A write whose condition the key already fails is not sent: a server that ignores the condition
// would replace the object, and a large file would go whole before the refusal. The conditional
// write stays the guard: when the look-up fails, the write decides. `refused` begins the text.
rt::awaitable<void> refuse_failing_condition(const s3::S3Client& client, const TransferJob& job,
                                             const std::optional<std::string>& expected,
                                             std::chrono::milliseconds limit, const std::string& refused) {
    std::optional<std::string> current;
    try {
        s3::HeadObjectRequest request{job.bucket, job.key, std::nullopt};
        s3::CallOptions options;
        options.timeout = limit;
        current = (co_await client.head_object(std::move(request), std::move(options))).etag;
        if (!current) co_return;  // an object whose version is not told
    } catch (const s3::S3Failure& failure) {
        // A missing object leaves `current` empty and goes on to the condition test. Other S3
        // failures say nothing about the key, so the function returns and lets the write decide.
        if (failure.status() != 404 && failure.code() != "NotFound") co_return;
    }
    s3::WriteCondition condition{!expected, expected};
    if (auto refusal = s3::condition_refusal(condition, job.key, current))
        throw AppError::s3(refused + refusal->full_text());
}

// A file that changed or could not be read under the upload is reported as it is, not as a
// refusal of the service.
void rethrow_if_local_file_error(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const AppError& e) {
        // Only an I/O AppError leaves this function; the rethrow is not caught by the handler
        // below it. Other failures are swallowed here, and the caller, which still holds the
        // pointer, goes on to sort them.
        if (e.kind() == AppError::Kind::IoError) throw;
    } catch (...) {}
}

}  // namespace

std::uint64_t request_timeout_secs(std::uint64_t bytes, std::uint64_t limit) {
    // For 10 MiB, 10485760 / 102400 rounds up to 103 s, which is the answer without a limit. At
    // 65536 bytes per second the paced time is 160 s, so the answer is 4 * 160 + 60 = 700 s. The
    // 30-minute cap applies only to the first figure; a low limit can go beyond it.
    std::uint64_t t = std::clamp<std::uint64_t>(div_ceil(bytes, 102400), 60, 1800);
    if (limit == 0) return t;
    return std::max(t, saturating_add(saturating_mul(4, div_ceil(bytes, limit)), 60));
}

std::uint64_t upload_base_position(const TransferJob& job) {
    return job.remote_source() ? job.remote_source()->size : 0;
}

std::string failure_detail(std::exception_ptr error) {
    try {
        // The pointer must hold an exception. The typed handlers come before std::exception so
        // that their fuller texts are used where they apply.
        std::rethrow_exception(error);
    } catch (const s3::S3Failure& f) {
        return f.full_text();
    } catch (const AppError& e) {
        return e.detail();
    } catch (const std::exception& e) {
        return e.what();
    }
}

rt::awaitable<void> upload_local_file(JobHandle handle, S3ClientHandle client, TransferJob job,
                                      std::string content_type, std::optional<DestinationAttributes> attributes,
                                      std::optional<std::string> replaced_etag) {
    // Refers to this coroutine's own parameter, so it stays valid across suspensions. The
    // multipart branch moves that parameter away and returns without reading it again.
    const auto& expected = replaced_etag;
    std::uint64_t base = upload_base_position(job);

    struct stat st {};
    if (::stat(job.local_path.c_str(), &st) != 0)
        throw AppError::io("Cannot read upload file '" + job.local_path + "': " + os_error_text(errno));
    if (!S_ISREG(st.st_mode)) throw AppError::io("Upload source '" + job.local_path + "' is not a regular file");
    auto size = static_cast<std::uint64_t>(st.st_size);
    // The file may have another size than when the job was queued. A copy between profiles keeps
    // its total, because its count also covers the download.
    if (!job.remote_source() && job.total_bytes != size) handle.set_total_bytes(size);

    const std::string where = "s3://" + job.bucket + "/" + job.key;
    const bool multipart = size >= kLargeUploadBytes;
    // Named: g++ 12 destroys temporaries of a co_await expression twice.
    const std::string refused = multipart ? "Could not complete multipart upload for " + where + ": "
                                          : "Single-part upload failed for " + where + ": ";
    co_await refuse_failing_condition(*client, job, expected, handle.timing().s3_response, refused);
    if (multipart) {
        co_await upload_multipart(std::move(handle), std::move(client), std::move(job), std::move(content_type),
                                  std::move(attributes), size, std::move(replaced_etag));
        co_return;
    }
    if (auto guard = job.restore_guard())
        co_await check_restore_safety_with_timeout(*client, job.bucket, job.key, *guard);
    // Comes after the look-ups above, during which the job may have changed, and before the file
    // is opened for sending.
    handle.ensure_in_progress();

    std::uint64_t limit = job.bandwidth_limit.value_or(0);
    // Each call opens the file anew and gives the body its own position, digest and throttle. The
    // `true` makes the body check that the file is unchanged before it releases the last bytes.
    auto open_body = [&] {
        return std::make_shared<ThrottledFileBody>(UploadBodySpec{job.local_path, 0, size, job.speed_meter, base, limit,
                                                                  nullptr, 0, true, job.scanned_origin});
    };
    auto body = open_body();
    s3::CallOptions options;
    // The pacer shares the throttle of this very body, so a request must be sent with the options
    // built from its own body.
    options.pace = body->pacer();
    auto first = put_request(job, content_type, expected, body);
    std::optional<s3::PutObjectRequest> fallback;
    s3::CallOptions fallback_options;
    if (attributes) {
        apply_destination_attributes(first, *attributes);
        // Without grants there is nothing to leave out, so a refusal of the first request is
        // final. When the second body is read, its fresh throttle takes the first attempt's bytes
        // back out of the count.
        if (has_grants(*attributes)) {
            auto second_body = open_body();
            fallback_options.pace = second_body->pacer();
            fallback = put_request(job, content_type, expected, second_body);
            apply_destination_attributes(*fallback, without_grants(*attributes));
        }
    }

    std::uint64_t seconds = request_timeout_secs(size, limit);
    bool in_time = false;
    std::exception_ptr failure;
    try {
        // The cap of 2^30 seconds keeps a saturated limit from turning negative in the signed
        // conversion or overflowing the clock arithmetic.
        in_time = co_await within_time_limit(
            std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(seconds, 1u << 30))),
            put_with_acl_fallback(*client, std::move(first), std::move(fallback), std::move(options),
                                  std::move(fallback_options)));
    } catch (const boost::system::system_error&) {
        throw;  // the task was stopped
    } catch (...) {
        // Kept for later, because the check for a landed write needs co_await, which a handler
        // cannot contain.
        failure = std::current_exception();
    }
    if (failure) {
        rethrow_if_local_file_error(failure);
        // Only a new key is checked for a landed write; a failed replacement is reported at once.
        // If the stored object proves to be this file, the upload counts as done in time.
        if (expected || !co_await write_landed(*client, job, failure, handle.timing().s3_response))
            throw AppError::s3("Single-part upload failed for " + where + ": " + failure_detail(failure));
        in_time = true;
    }
    if (!in_time)
        throw AppError::s3("Single-part upload timed out after " + std::to_string(seconds) + "s for " + where +
                           kNoResponseAdvice);
    // Sets the final count outright: a landed write may have ended in a failed attempt whose count
    // stopped elsewhere.
    handle.set_progress(base + size);
}

}  // namespace av
