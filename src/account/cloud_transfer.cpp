/*
 * Runs one cloud job from start to end, branching on its direction. An upload asks the storage API
 * how to send the file, then either PUTs it whole to one link or sends numbered parts, with links
 * fetched batch by batch, and completes the upload with the parts' ETags. A download fills a
 * temporary file, continues from the bytes it already has after a failure, and commits the file
 * last. Retries ask for a fresh link, and the job's state is checked again between attempts.
 */
#include "account/cloud_transfer.hpp"

#include "account/endpoints.hpp"
#include "account/preview.hpp"
#include "account/request.hpp"
#include "account/storage_api.hpp"
#include "base/content_type.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "transfer/download_file.hpp"
#include "transfer/job_handle.hpp"
#include "transfer/speed.hpp"
#include "transfer/upload_body.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include <algorithm>
#include <filesystem>

namespace av::account {
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace {

using CompletedPart = std::pair<std::uint32_t, std::string>;

// Downloaded bytes are paced in small pieces but written in large batches, so the speed limit acts
// smoothly while blocking file writes stay rare.
constexpr std::size_t kPacedPiece = 16384;
constexpr std::size_t kWriteBatch = 1u << 20;
constexpr int kPutRetries = 3;        // a file or part is sent at most four times
constexpr int kDownloadFailures = 4;  // failed attempts a download tolerates
constexpr std::uint64_t kMaxParts = 10000;

// Timeout, rate limit and server errors, which may pass with time. The callers handle 403 apart:
// it is retried at once with a new link.
bool retry_with_wait(int status) { return status == 408 || status == 429 || status >= 500; }

bool plain_header_text(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) { return (c >= 0x20 && c <= 0x7e) || c == '\t'; });
}

// One PUT of file bytes to a storage link. No status: the request failed (no answer, a body that
// could not be read to its end, a stall).
struct PutOutcome {
    std::optional<int> status;
    std::optional<std::string> etag;
};

// Turns failures into a result the retry loops can judge: an error while sending gives an outcome
// without a status. Cancellation is rethrown, because as a mere failed attempt it would be
// retried.
rt::awaitable<PutOutcome> put_to_link(const WebUrl& link, http::Headers headers, UploadBodySpec spec) {
    auto request = cloud_http_request("PUT", link.text);
    request.headers = std::move(headers);
    std::shared_ptr<http::BodySource> body = std::make_shared<ThrottledFileBody>(std::move(spec));
    request.body = std::move(body);
    // Together these two end a PUT that stands still for a minute, which then counts as a failed
    // attempt.
    request.low_speed_bytes = 1;
    request.low_speed_time = std::chrono::seconds(60);
    http::Response response;
    try {
        response = co_await http::Client::shared().send(std::move(request));
    } catch (const http::Error& e) {
        if (e.kind() == http::ErrorKind::Cancelled) throw;
        co_return PutOutcome{};
    } catch (const AppError&) {
        co_return PutOutcome{};
    }
    PutOutcome out;
    out.status = response.status;
    // An ETag with other bytes is treated as absent. A single upload ignores that, but a part
    // without an ETag fails the upload.
    if (auto etag = response.header("etag"); etag && plain_header_text(*etag)) out.etag = std::move(*etag);
    co_return out;
}

UploadBodySpec file_body(const TransferJob& job, std::uint64_t offset, std::uint64_t length,
                         std::shared_ptr<PartProgress> parts = nullptr, std::size_t part_index = 0) {
    UploadBodySpec spec;
    spec.path = job.local_path;
    spec.offset = offset;
    spec.length = length;
    spec.meter = job.speed_meter;
    spec.parts = std::move(parts);
    spec.part_index = part_index;
    spec.origin = job.scanned_origin;
    return spec;
}

// Any other mode, or none, is taken as a single upload.
bool is_multipart(const Json& answer) { return json_text_member(answer, "mode") == "multipart"; }

// ---- single upload

rt::awaitable<void> single_upload(const JobHandle& handle, const TransferJob& job, const std::string& project,
                                  std::uint64_t size, const std::string& content_type, Json answer) {
    // Counts retries, not sends. With kPutRetries at 3 the waits are 1, 2 and 4 seconds, and the
    // fourth failed send throws.
    int attempts = 0;
    for (;;) {
        auto link = check_storage_link(json_text_member(answer, "url"));
        http::Headers headers;
        for (auto& [name, value] : read_upload_headers(answer)) {
            auto lower = ascii_lower(name);
            // Header names ignore case, so they are compared in lower case; "Host" and "HOST" are
            // both left out.
            if (lower == "authorization" || lower == "host" || lower == "content-length") continue;
            headers.push_back({std::move(name), std::move(value)});
        }
        // Each attempt sends the file from its first byte, so the live count starts over as well.
        job.speed_meter->set_live(0);
        auto body = file_body(job, 0, size);
        auto outcome = co_await put_to_link(link, std::move(headers), std::move(body));
        bool wait = true;
        if (outcome.status) {
            const int status = *outcome.status;
            if (status >= 200 && status <= 299) co_return;
            if (status == 403) {
                wait = false;  // the link may have expired
            } else if (!retry_with_wait(status)) {
                // Other statuses would not change on a repeat, so they end the upload without
                // using up the retries.
                throw AppError::s3("Ambrel Object Storage refused the file (" + std::to_string(status) + ").");
            }
        }
        if (attempts == kPutRetries)
            throw AppError::connection_failed("The upload kept failing. Check the connection and retry.");
        ++attempts;
        handle.ensure_in_progress();
        if (wait) co_await cloud_wait(std::chrono::seconds(1 << (attempts - 1)));
        // Asks for a whole new upload answer, because the old link may be spent; the next round
        // reads both its url and its headers.
        answer = co_await create_cloud_upload(project, job.bucket, job.key, size, content_type);
        // This loop can send to one link only, so an answer that now wants parts cannot be
        // followed.
        if (is_multipart(answer)) throw AppError::s3("AMBR changed the upload mode. Retry the upload.");
    }
}

// ---- multipart upload

struct PartsUpload {
    const JobHandle& handle;
    const TransferJob& job;
    std::string project;
    std::string upload_id;
    std::uint64_t part_size = 0;
    std::uint64_t size = 0;
    std::shared_ptr<PartProgress> progress;
};

// Sends one part, with its own retry count. The link from the batch serves the first attempt;
// without one, the part asks for its own.
rt::awaitable<CompletedPart> upload_cloud_part(const PartsUpload& u, std::uint32_t number,
                                               std::optional<std::string> link) {
    // Part numbers start at 1. With a part size of 8 and a file of 20 bytes, part 3 starts at 16
    // and has min(8, 4) = 4 bytes. The product is 64 bits wide because part_size is.
    const std::uint64_t offset = (number - 1) * u.part_size;
    const std::uint64_t length = std::min(u.part_size, u.size - offset);
    int attempts = 0;
    for (;;) {
        u.handle.ensure_in_progress();
        std::string url;
        if (link) {
            url = std::move(*link);
            link.reset();  // a link is used once; retries ask for a fresh one
        } else {
            std::vector<std::uint32_t> one{number};
            auto fresh = co_await presign_upload_parts(u.project, u.job.bucket, u.upload_id, u.job.key, std::move(one));
            if (fresh.empty()) throw AppError::s3("AMBR gave no link for a part.");
            url = std::move(fresh.front().url);
        }
        auto checked = check_storage_link(url);
        // Takes back what a failed attempt had counted for this part, so its bytes are not counted
        // twice; the other parts keep their progress.
        u.progress->set(number - 1, 0, *u.job.speed_meter);
        http::Headers no_headers;
        auto body = file_body(u.job, offset, length, u.progress, number - 1);
        auto outcome = co_await put_to_link(checked, std::move(no_headers), std::move(body));
        bool wait = true;
        if (outcome.status) {
            const int status = *outcome.status;
            if (status >= 200 && status <= 299) {
                // The completion request pairs each part number with its ETag, so a part without
                // one cannot be used even after a success status.
                if (!outcome.etag) throw AppError::s3("Ambrel Object Storage did not confirm a part.");
                co_return CompletedPart{number, std::move(*outcome.etag)};
            }
            if (status == 403) {
                wait = false;
            } else if (!retry_with_wait(status)) {
                throw AppError::s3("Ambrel Object Storage refused a part (" + std::to_string(status) + ").");
            }
        }
        if (attempts == kPutRetries)
            throw AppError::connection_failed("A part kept failing. Check the connection and retry.");
        // The shift uses the count before it is raised, which gives waits of 1, 2 and 4 seconds as
        // in the single upload.
        if (wait) co_await cloud_wait(std::chrono::seconds(1 << attempts));
        ++attempts;
    }
}

// The parts of one batch, started in ascending order, at most four at once. After a failure no
// further part starts; the first failure (in the order parts finished) ends the upload.
rt::awaitable<void> send_part_batch(const PartsUpload& u, const std::vector<std::uint32_t>& numbers,
                                    const std::vector<PartLink>& links, std::vector<CompletedPart>& completed) {
    struct Shared {
        std::size_t next = 0;
        std::exception_ptr failure;
    };
    auto shared = std::make_shared<Shared>();
    auto worker = [&u, &numbers, &links, &completed, shared]() -> rt::awaitable<void> {
        while (!shared->failure && shared->next < numbers.size()) {
            // There is no suspension between the loop's test and this increment, so two workers
            // cannot take the same part.
            const std::uint32_t number = numbers[shared->next++];
            std::optional<std::string> link;
            for (const auto& l : links) {
                if (l.number == number) {
                    link = l.url;
                    break;
                }
            }
            try {
                // Parts are added in the order they finish, which is why multipart_upload sorts
                // the list at the end.
                completed.push_back(co_await upload_cloud_part(u, number, std::move(link)));
            } catch (...) {
                // Kept instead of thrown, so that the worker ends normally and the other workers
                // see the failure before they take another part.
                if (!shared->failure) shared->failure = std::current_exception();
            }
        }
    };
    // The workers run on the transfer task's strand, so the shared counters need no lock.
    auto executor = co_await asio::this_coro::executor;
    // Deferred operations do not run yet; the parallel group below starts them.
    std::vector<decltype(asio::co_spawn(executor, worker(), asio::deferred))> workers;
    for (std::size_t i = 0; i < std::min(kCloudPartsAtOnce, numbers.size()); ++i)
        workers.push_back(asio::co_spawn(executor, worker(), asio::deferred));
    if (workers.empty()) co_return;
    // Waiting for all workers is required: they hold references to the arguments, and their
    // coroutines use the lambda in this frame. Returning at the first failure would leave running
    // parts with dangling references.
    auto [order, errors] = co_await asio::experimental::make_parallel_group(std::move(workers))
                               .async_wait(asio::experimental::wait_for_all(), asio::deferred);
    (void)order;
    if (shared->failure) std::rethrow_exception(shared->failure);
    // Covers an exception that left a worker outside its try block.
    for (auto& error : errors)
        if (error) std::rethrow_exception(error);
}

// Gives 0 for a missing or unusable count, which multipart_upload refuses.
std::uint64_t part_count_of(const Json& answer) {
    if (!answer.is_object()) return 0;
    auto it = answer.find("partCount");
    if (it == answer.end()) return 0;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    return 0;  // a negative number, a fraction or a text is no count
}

rt::awaitable<void> multipart_upload(const JobHandle& handle, const TransferJob& job, const std::string& project,
                                     std::uint64_t size, const Json& answer) {
    const auto upload_id = json_text_member(answer, "uploadId");
    std::uint64_t part_size = 0;
    if (answer.is_object())
        if (auto it = answer.find("partSizeBytes"); it != answer.end()) part_size = json_u64_value(*it).value_or(0);
    const std::uint64_t part_count = part_count_of(answer);
    if (upload_id.empty() || part_count < 1 || part_count > kMaxParts || part_size == 0)
        throw AppError::s3("AMBR answered an upload without parts.");

    // The upload is recorded and guarded before the part count is compared, so that a mismatch,
    // like any later failure, leaves this function with the guard still armed.
    PendingUpload pending{project, job.bucket, job.key, upload_id};
    add_pending_upload(pending);
    UploadAbortGuard guard(pending);
    // Parts must cover the file exactly: none may start past its end, none may leave bytes out.
    const std::uint64_t needed = size == 0 ? 1 : (size - 1) / part_size + 1;
    // A file of 20 bytes in parts of 8 needs 19 / 8 + 1 = 3 parts, and one of 16 bytes needs 15 /
    // 8 + 1 = 2. An empty file still needs one part; its own case keeps size - 1 from wrapping
    // around.
    if (part_count != needed)
        throw AppError::s3("AMBR answered parts that do not match the file's size. Retry the upload.");

    PartsUpload u{handle,
                  job,
                  project,
                  upload_id,
                  part_size,
                  size,
                  std::make_shared<PartProgress>(static_cast<std::size_t>(part_count), 0)};
    std::vector<CompletedPart> completed;
    completed.reserve(static_cast<std::size_t>(part_count));
    // Batches run one after another, and links are requested just before their batch, so those for
    // late parts do not age while early parts are sent.
    for (std::uint64_t first = 1; first <= part_count; first += kCloudLinkBatch) {
        handle.ensure_in_progress();
        std::vector<std::uint32_t> numbers;
        for (std::uint64_t n = first; n <= part_count && n < first + kCloudLinkBatch; ++n)
            numbers.push_back(static_cast<std::uint32_t>(n));
        auto links = co_await presign_upload_parts(project, job.bucket, upload_id, job.key, numbers);
        co_await send_part_batch(u, numbers, links, completed);
    }
    // The list goes out in ascending part number, whatever order the workers finished in.
    std::sort(completed.begin(), completed.end(),
              [](const CompletedPart& a, const CompletedPart& b) { return a.first < b.first; });
    handle.ensure_in_progress();
    co_await complete_cloud_upload(project, job.bucket, upload_id, job.key, std::move(completed));
    // Comes after the completion has succeeded; if that call throws, the guard stays armed.
    disarm_upload_guard(guard);
}

rt::awaitable<void> run_cloud_upload(const JobHandle& handle, const TransferJob& job, const std::string& project) {
    std::error_code ec;
    // The size is read again because the file may have changed since it was queued. The upload
    // request, the part ranges and the job's total all use this value.
    const auto size = fs::file_size(job.local_path, ec);
    if (ec) throw AppError::from_error_code(ec);
    if (job.total_bytes != size) handle.set_total_bytes(size);
    const auto content_type = guess_content_type(job.local_path);
    auto answer = co_await create_cloud_upload(project, job.bucket, job.key, size, content_type);
    if (is_multipart(answer))
        co_await multipart_upload(handle, job, project, size, answer);
    else
        co_await single_upload(handle, job, project, size, content_type, std::move(answer));
}

// ---- download

rt::awaitable<void> run_cloud_download(const JobHandle& handle, const TransferJob& job, const std::string& project) {
    if (!job.download_destination) throw AppError::io("Missing download destination. Queue the download again.");
    auto make_file = [destination = job.download_destination, id = job.id] {
        return std::optional<DownloadTempFile>(create_download_temp_file(*destination, id));
    };
    auto file = co_await rt::run_blocking(make_file);
    std::string batch;
    // Works on the coroutine's own file and batch by reference. Each call is awaited at once, so
    // the two are not touched from two threads at the same time.
    auto write_batch = [&file, &batch] {
        file->write(batch);
        batch.clear();
    };
    const auto limit = handle.timing().body_chunk;
    // A total of 0 means the size is not known yet; it is then taken from the link's answer or,
    // failing that, from the bytes received.
    bool total_known = job.total_bytes != 0;
    std::uint64_t written = 0;
    int failed = 0;
    // Each round gets a new link and asks for the bytes from written onward, so a broken
    // connection costs only the rest of the file.
    for (;;) {
        auto link = co_await presign_cloud_download(project, job.bucket, job.key);
        if (!total_known && link.size && *link.size != 0) {
            handle.set_total_bytes(*link.size);
            total_known = true;
        }
        auto fetch = co_await fetch_download_range(link.link.text, written, limit);
        bool ended = false;
        if (fetch.body) {
            // The body starts at byte 0 again, so adding it to the bytes already saved would put
            // the start of the file in twice.
            if (fetch.body->range_ignored) {
                file.reset();  // its temporary file goes first: the new one takes the same name
                auto fresh = co_await rt::run_blocking(make_file);
                file.emplace(std::move(*fresh));
                written = 0;
            }
            auto last_report = std::chrono::steady_clock::now();
            try {
                while (auto chunk = co_await next_body_chunk(*fetch.body, limit)) {
                    std::string_view rest(*chunk);
                    while (!rest.empty()) {
                        // A chunk of 40,000 bytes is paced as 16,384, 16,384 and 7,232.
                        auto piece = rest.substr(0, kPacedPiece);
                        rest.remove_prefix(piece.size());
                        co_await handle.pace(piece.size());
                        batch.append(piece);
                    }
                    if (batch.size() >= kWriteBatch) co_await rt::run_blocking(write_batch);
                    written += chunk->size();
                    job.speed_meter->set_live(written);
                    auto now = std::chrono::steady_clock::now();
                    // Limits progress reports to about ten a second; the live speed count is
                    // updated with each chunk.
                    if (now - last_report >= std::chrono::milliseconds(100)) {
                        handle.set_progress(written);
                        last_report = now;
                    }
                }
                // Reached when the body came to its proper end; a BodyFailed jumps past it and
                // leads to another round.
                ended = true;
            } catch (const BodyFailed&) {}
            // The count in written already includes the bytes still in the batch. They must reach
            // the file before the next range starts at written, or the file would have a gap.
            if (!batch.empty()) co_await rt::run_blocking(write_batch);
        }
        if (ended) break;
        // Failures add up over the whole download and are not reset by progress, so the fifth one
        // ends it.
        if (++failed > kDownloadFailures)
            throw AppError::connection_failed("The download kept failing. Check the connection and retry.");
        handle.ensure_in_progress();
        // The waits are 1, 2, 4 and 8 seconds. After a 403 the next round starts at once, since a
        // new link is the remedy.
        if (fetch.status != 403) co_await cloud_wait(std::chrono::seconds(1 << std::min(failed - 1, 3)));
    }
    // The last report may be up to 100 ms old, so the final count is set here.
    handle.set_progress(written);
    if (!total_known) handle.set_total_bytes(written);
    co_await finish_download_file(*file);
    // The temporary file is committed from inside complete, and not before finish_download_file
    // has succeeded.
    handle.complete([&file] { commit_download_temp_file(std::move(*file)); });
}

}  // namespace

rt::awaitable<void> run_cloud_transfer(std::shared_ptr<TransferManager> manager, TransferJob job) {
    if (!job.ambrel) throw AppError::config("This transfer has no Ambrel storage target. Queue it again.");
    const auto project = job.ambrel->project_id;
    // The handle and the job live in this coroutine's frame, so the references passed below stay
    // valid while the transfer is suspended.
    const JobHandle handle(std::move(manager), job);
    if (job.transfer_type == TransferType::Download)
        co_await run_cloud_download(handle, job, project);
    else
        co_await run_cloud_upload(handle, job, project);
}

TransferRunner cloud_transfer_runner() {
    // The lambda is not a coroutine itself: it moves its arguments into run_cloud_transfer and
    // returns that awaitable, so the running transfer does not depend on the lambda's lifetime.
    // The services argument is not used.
    return [](std::shared_ptr<TransferManager> manager, TransferJob job, TransferServices) {
        return run_cloud_transfer(std::move(manager), std::move(job));
    };
}

}  // namespace av::account
