/*
 * Plans the parts of a multipart upload and makes sure an unfinished one is aborted. The upload id
 * inside the guard is the token for that duty: whoever takes it out sends the abort, and an empty
 * id means there is nothing to do. An explicit abort takes it and waits for the answer; the
 * destructor takes it and hands copies to a background task, which builds its own guard and
 * follows the same path.
 */
#include "storage/multipart.hpp"

#include "base/error.hpp"
#include "base/logging.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

namespace av {
namespace {

auto logger() { return log::target(kMultipartLogTarget); }

// Adds the remainder test after dividing, since a + b - 1 could overflow; b must not be zero. For
// example, 7 over 3 gives 2 + 1 = 3.
std::uint64_t divide_rounding_up(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

}  // namespace

MultipartPlan plan_multipart_parts(std::uint64_t size) {
    if (size == 0) throw AppError::config("Cannot create a multipart upload for an empty object");
    if (size > kMaxMultipartObjectSize)
        throw AppError::config("Object size " + std::to_string(size) +
                               " bytes exceeds the S3 multipart object limit of " +
                               std::to_string(kMaxMultipartObjectSize) + " bytes");
    // The smallest part size that stays within 10,000 parts, but at least 128 MiB; the minimum
    // decides up to 1,342,177,280,000 bytes.
    std::uint64_t part_size = std::max(divide_rounding_up(size, kMaxMultipartParts), kMinMultipartPartSize);
    // Rounding up to whole MiB can only lower the part count. At the largest size, 5,000,000,000
    // bytes becomes 4,769 MiB, which gives 9,999 parts.
    part_size = divide_rounding_up(part_size, kMultipartPartGranularity) * kMultipartPartGranularity;
    std::uint64_t count = divide_rounding_up(size, part_size);
    if (count > kMaxMultipartParts)
        throw AppError::config("Multipart upload would require " + std::to_string(count) +
                               " parts, exceeding the S3 limit of " + std::to_string(kMaxMultipartParts));
    MultipartPlan plan;
    plan.part_size = part_size;
    plan.parts.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t offset = i * part_size;
        // The last part takes what is left: 300 MiB splits into 128, 128 and 44 MiB. Part numbers
        // start at 1, as S3 requires.
        plan.parts.push_back({offset, std::min(part_size, size - offset), static_cast<std::int32_t>(i + 1)});
    }
    return plan;
}

MultipartAbortGuard::MultipartAbortGuard(std::shared_ptr<const s3::S3Client> client, std::string bucket,
                                         std::string key, std::string upload_id)
    : client_(std::move(client)), bucket_(std::move(bucket)), key_(std::move(key)), upload_id_(std::move(upload_id)) {}

// A moved-from optional still holds a value, so the id is exchanged for nullopt; otherwise both
// guards would abort the same upload.
MultipartAbortGuard::MultipartAbortGuard(MultipartAbortGuard&& other) noexcept
    : client_(std::move(other.client_)), bucket_(std::move(other.bucket_)), key_(std::move(other.key_)),
      upload_id_(std::exchange(other.upload_id_, std::nullopt)) {}

MultipartAbortGuard::~MultipartAbortGuard() { schedule_multipart_abort(*this); }

MultipartAbortGuard new_multipart_abort_guard(std::shared_ptr<const s3::S3Client> client, std::string bucket,
                                              std::string key, std::string upload_id) {
    return MultipartAbortGuard(std::move(client), std::move(bucket), std::move(key), std::move(upload_id));
}

rt::awaitable<void> abort_multipart_upload(MultipartAbortGuard& guard, std::chrono::milliseconds limit) {
    // Taken before the request, so the guard's destructor cannot send a second abort. It is not
    // put back on failure: the guard stays disarmed and the error is the caller's only notice.
    auto upload_id = std::exchange(guard.upload_id_, std::nullopt);
    if (!upload_id) co_return;
    auto client = guard.client_;
    s3::CallOptions options;
    options.timeout = limit;
    try {
        // Detached from the caller's cancellation: once the id is taken, this is the only abort.
        co_await boost::asio::co_spawn(
            co_await boost::asio::this_coro::executor,
            client->abort_multipart_upload(guard.bucket_, guard.key_, *upload_id, options),
            boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
    } catch (const s3::S3Failure& failure) {
        if (failure.kind() == s3::FailureKind::Timeout)
            throw AppError::s3("Aborting multipart upload " + *upload_id + " timed out after 60 seconds");
        throw AppError::s3("Failed to abort multipart upload " + *upload_id + " for s3://" + guard.bucket_ + "/" +
                           guard.key_ + ": " + failure.full_text());
    }
}

void schedule_multipart_abort(MultipartAbortGuard& guard) {
    auto upload_id = std::exchange(guard.upload_id_, std::nullopt);
    if (!upload_id) return;
    // A stopped io context would not run the spawned task, so the id is logged instead.
    if (rt::io().stopped()) {
        logger()->error("Cannot schedule abort for multipart upload {}: no async runtime is available", *upload_id);
        return;
    }
    // The guard may be in its destructor here, so the task gets its own copies and a share of the
    // client.
    rt::spawn(best_effort_abort_task(guard.client_, guard.bucket_, guard.key_, std::move(*upload_id)),
              "multipart abort");
}

rt::awaitable<void> best_effort_abort_task(std::shared_ptr<const s3::S3Client> client, std::string bucket,
                                           std::string key, std::string upload_id) {
    // Bucket, key and id are copied rather than moved because the log line below still needs them.
    MultipartAbortGuard guard(std::move(client), bucket, key, upload_id);
    try {
        co_await abort_multipart_upload(guard);
    } catch (const AppError& e) {
        logger()->error("Best-effort abort failed for multipart upload {} at s3://{}/{}: {}", upload_id, bucket, key,
                        e.text());
    }
}

}  // namespace av
