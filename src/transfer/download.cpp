#include "transfer/download.hpp"

#include "base/error.hpp"
#include "base/logging.hpp"
#include "transfer/body_pipe.hpp"
#include "transfer/download_file.hpp"
#include "transfer/manager.hpp"
#include "transfer/speed.hpp"
#include "transfer/upload.hpp"

namespace av {
namespace {

constexpr std::size_t kWriteBatch = 1u << 20;

struct Stream {
    std::shared_ptr<BodyPipe> pipe;
    PipeTask task;
};

rt::awaitable<Stream> start_get_object(const S3ClientHandle& client, const TransferJob& job) {
    auto pipe = std::make_shared<BodyPipe>();
    s3::GetObjectRequest request;
    request.bucket = job.bucket;
    request.key = job.key;
    if (job.total_bytes > 0) request.expected_size = job.total_bytes;
    request.on_head = [pipe](const s3::ObjectHead&) { pipe->head_ready(); };
    request.on_piece = [pipe](std::string_view piece) { return pipe->push(piece); };
    s3::CallOptions options;
    options.pace = [pipe](std::size_t n, const http::Resume& resume) { return pipe->pace(n, resume); };
    auto transfer = [](S3ClientHandle client, s3::GetObjectRequest request,
                       s3::CallOptions options) -> rt::awaitable<void> {
        co_await client->get_object(std::move(request), std::move(options));
    };
    auto task = co_await PipeTask::start(pipe, transfer(client, std::move(request), std::move(options)));
    co_return Stream{std::move(pipe), std::move(task)};
}

std::string seconds_text(std::chrono::milliseconds d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

rt::awaitable<void> run_download(JobContext& context, const TransferJob& job, BucketHandle& bucket) {
    const auto& handle = context.handle;
    const auto& timing = context.timing;
    const std::string where = "s3://" + job.bucket + "/" + job.key;

    auto stream = co_await start_get_object(bucket.shared_client(), job);
    auto head = co_await stream.pipe->wait_head(timing.s3_response);
    if (head == BodyPipe::Head::TimedOut)
        throw AppError::s3("Download timed out after " + seconds_text(timing.s3_response) + "s for " + where +
                           kNoResponseAdvice);
    if (head == BodyPipe::Head::Ended) {
        auto first = stream.pipe->error();
        std::string first_text = first ? failure_detail(first) : "the answer ended before its head";
        log::target(kTransferLogTarget)->warn("download transfer failed, attempting region discovery: {}", first_text);
        if (!co_await bucket.follow_region(kTransferLogTarget)) throw AppError::s3(first_text);
        stream = co_await start_get_object(bucket.shared_client(), job);
        head = co_await stream.pipe->wait_head(timing.s3_response);
        if (head == BodyPipe::Head::TimedOut)
            throw AppError::s3("Retry download timed out after " + seconds_text(timing.s3_response) + "s for " + where +
                               kNoResponseAdvice);
        if (head == BodyPipe::Head::Ended) {
            auto error = stream.pipe->error();
            throw AppError::s3("Retry download failed: " +
                               (error ? failure_detail(error) : std::string("the answer ended before its head")));
        }
    }

    if (!job.download_destination) throw AppError::io("Missing download destination. Queue the download again.");
    auto destination = job.download_destination;
    auto create = [destination, id = job.id] {
        return std::optional<DownloadTempFile>(create_download_temp_file(*destination, id));
    };
    auto created = co_await rt::run_blocking(create);
    DownloadTempFile file = std::move(*created);

    std::uint64_t processed = 0;
    auto last_report = std::chrono::steady_clock::now();
    std::string batch;
    batch.reserve(kWriteBatch);
    auto write_batch = [&]() -> rt::awaitable<void> {
        if (batch.empty()) co_return;
        co_await rt::run_blocking([&file, &batch] { file.write(batch); });
        batch.clear();
    };
    for (;;) {
        std::optional<std::string> chunk;
        try {
            chunk = co_await stream.pipe->next(timing.body_chunk);
        } catch (const PipeStalled&) {
            throw AppError::s3("Download stalled for 60 seconds. Check the connection and retry.");
        } catch (const AppError&) {
            throw;
        } catch (const boost::system::system_error&) {
            throw;
        } catch (...) {
            throw AppError::s3(failure_detail(std::current_exception()));
        }
        if (!chunk) break;
        std::string_view rest(*chunk);
        while (!rest.empty()) {
            auto piece = rest.substr(0, kPacedPiece);
            rest.remove_prefix(piece.size());
            co_await handle.pace(piece.size());
            batch.append(piece);
            if (batch.size() >= kWriteBatch) co_await write_batch();
        }
        processed += chunk->size();
        auto now = std::chrono::steady_clock::now();
        if (now - last_report >= std::chrono::milliseconds(100)) {
            handle.set_progress(processed);
            last_report = now;
        }
    }
    co_await write_batch();
    handle.set_progress(processed);
    if (job.total_bytes == 0) handle.set_total_bytes(processed);
    co_await finish_download_file(file);
    handle.complete([&file] { commit_download_temp_file(std::move(file)); });
}

}  // namespace av
