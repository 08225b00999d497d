#include "transfer/download.hpp"

#include "base/error.hpp"
#include "base/logging.hpp"
#include "transfer/body_pipe.hpp"
#include "transfer/download_file.hpp"
#include "transfer/manager.hpp"
#include "transfer/speed.hpp"
#include "transfer/upload.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include <algorithm>
#include <atomic>

namespace av {
namespace {
namespace asio = boost::asio;

std::atomic<std::uint64_t> range_bytes = kDownloadRangeBytes;
// A range whose answer breaks off is asked again for its rest, this many times in all.
constexpr int kRangeAttempts = 3;

// What the http layer's thread learnt of an answer, written before the pipe tells of its head.
struct Answer {
    s3::ObjectHead head;
    // Only this many bytes are read; then the transfer ends.
    std::optional<std::uint64_t> read_only;
};

struct Stream {
    std::shared_ptr<BodyPipe> pipe;
    std::shared_ptr<Answer> answer;
    PipeTask task;
};

// Bytes first..end-1 of the object.
struct Span {
    std::uint64_t first = 0;
    std::uint64_t end = 0;
};

// The answer broke off or was not what was asked: the rest of its range may be asked again.
struct RangeBroke {
    std::exception_ptr error;
};

// The whole object, or one range of it (then with the object's ETag and size as the first answer
// gave them). `split`: when the answer shows an object of at least two such ranges and an ETag,
// only its first range is read.
rt::awaitable<Stream> start_get_object(const S3ClientHandle& client, const TransferJob& job,
                                       std::optional<std::uint64_t> split, std::optional<Span> range = std::nullopt,
                                       std::optional<std::string> etag = std::nullopt,
                                       std::optional<std::uint64_t> size = std::nullopt) {
    auto pipe = std::make_shared<BodyPipe>();
    auto answer = std::make_shared<Answer>();
    s3::GetObjectRequest request;
    request.bucket = job.bucket;
    request.key = job.key;
    request.if_match = std::move(etag);
    if (range) request.range = std::pair{range->first, range->end - 1};
    if (size || job.total_bytes > 0) request.expected_size = size ? *size : job.total_bytes;
    request.on_head = [pipe, answer, split](const s3::ObjectHead& head) {
        answer->head = head;
        if (split && head.etag && head.content_length && static_cast<std::uint64_t>(*head.content_length) >= 2 * *split)
            answer->read_only = split;
        pipe->head_ready();
    };
    request.on_piece = [pipe, answer, taken = std::uint64_t{0}](std::string_view piece) mutable {
        pipe->push(piece);
        taken += piece.size();
        return !answer->read_only || taken < *answer->read_only;
    };
    s3::CallOptions options;
    options.pace = [pipe](std::size_t n, const http::Resume& resume) { return pipe->pace(n, resume); };
    auto transfer = [](S3ClientHandle client, s3::GetObjectRequest request,
                       s3::CallOptions options) -> rt::awaitable<void> {
        co_await client->get_object(std::move(request), std::move(options));
    };
    auto task = co_await PipeTask::start(pipe, transfer(client, std::move(request), std::move(options)));
    co_return Stream{std::move(pipe), std::move(answer), std::move(task)};
}

std::string seconds_text(std::chrono::milliseconds d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// The object changed on the server since the first answer (its ETag no longer matches).
bool object_changed(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const s3::S3Failure& failure) {
        return failure.status() == 412;
    } catch (...) {
        return false;
    }
}

// What the ranges of one download share; touched only on the job's strand.
struct Writer {
    JobContext& context;
    const TransferJob& job;
    DownloadTempFile& file;
    S3ClientHandle client;
    std::string etag;
    std::uint64_t size = 0;
    std::uint64_t processed = 0;
    std::chrono::steady_clock::time_point last_report = std::chrono::steady_clock::now();
    std::vector<Span> spans;
    std::size_t next_span = 0;
    // Ranges come side by side, so the object's MD5 (where its ETag is one) is taken from the file
    // as its front fills, span after span, while later spans still arrive. One whole answer has its
    // MD5 checked as it passes, unless it broke off and its rest came as a range.
    std::optional<std::string> expected_md5;
    bool whole_answer = false;
    Md5 md5;
    std::vector<bool> span_done;
    std::size_t hashed_spans = 0;
    bool hashing = false;

    // The next pieces of a body, or none at its end. A broken answer is RangeBroke; a stall, the
    // job's end and a cancel are final.
    rt::awaitable<std::vector<std::string>> next_pieces(Stream& stream) {
        try {
            co_return co_await stream.pipe->next_pieces(context.timing.body_chunk);
        } catch (const PipeStalled&) {
            throw AppError::s3("Download stalled for 60 seconds. Check the connection and retry.");
        } catch (const AppError&) {
            throw;
        } catch (const boost::system::system_error&) {
            throw;
        } catch (...) {
            throw RangeBroke{std::current_exception()};
        }
    }

    // Writes the body at `place` onwards, each piece paced; with `end`, no byte from there on.
    // The pieces go to the file as they came from the network, without being joined first.
    // `place` follows the bytes written.
    rt::awaitable<void> copy(Stream& stream, std::uint64_t& place, std::optional<std::uint64_t> end) {
        // Read to the answer's end even past `end`: only there is its length or MD5 found wrong.
        for (;;) {
            auto pieces = co_await next_pieces(stream);
            if (pieces.empty()) break;
            std::vector<std::string_view> bytes;
            std::uint64_t count = 0;
            for (std::string_view piece : pieces) {
                if (end)
                    piece =
                        piece.substr(0, std::min<std::uint64_t>(piece.size(), *end - std::min(*end, place + count)));
                bytes.push_back(piece);
                count += piece.size();
            }
            for (std::uint64_t at = 0; at < count; at += kPacedPiece)
                co_await context.handle.pace(std::min<std::uint64_t>(kPacedPiece, count - at));
            auto write = [this, at = place, &bytes] { file.write_at(at, bytes); };
            co_await rt::run_blocking(write);
            place += count;
            processed += count;
            auto now = std::chrono::steady_clock::now();
            if (now - last_report >= std::chrono::milliseconds(100)) {
                context.handle.set_progress(processed);
                last_report = now;
            }
        }
    }

    // A ranged request for `span` of the same object, answered in time.
    rt::awaitable<Stream> request(Span span) {
        auto stream = co_await start_get_object(client, job, std::nullopt, span, etag, size);
        auto head = co_await stream.pipe->wait_head(context.timing.s3_response);
        if (head == BodyPipe::Head::TimedOut)
            throw AppError::s3("Download timed out after " + seconds_text(context.timing.s3_response) + "s for s3://" +
                               job.bucket + "/" + job.key + kNoResponseAdvice);
        if (head == BodyPipe::Head::Ended) {
            auto error = stream.pipe->error();
            throw RangeBroke{error ? error
                                   : std::make_exception_ptr(s3::S3StreamError("the answer ended before its head"))};
        }
        co_return stream;
    }

    // Brings `span` into the file, starting with `stream` when one is open already; an answer
    // that breaks off is asked again for the rest of its range.
    rt::awaitable<void> fetch(Span span, std::optional<Stream> stream) {
        std::uint64_t place = span.first;
        for (int attempt = 1;; ++attempt) {
            try {
                const Span rest{place, span.end};
                if (!stream) stream = co_await request(rest);
                co_await copy(*stream, place, span.end);
                if (place < span.end)
                    throw RangeBroke{std::make_exception_ptr(
                        s3::S3StreamError("the answer ended after " + std::to_string(place - span.first) + " of " +
                                          std::to_string(span.end - span.first) + " bytes"))};
                co_return;
            } catch (const RangeBroke& broke) {
                if (object_changed(broke.error))
                    throw AppError::s3("The object changed on the server while it was downloaded. Retry the download.");
                // An answer found wrong only at its end (its length or MD5) leaves no rest to ask for.
                if (attempt == kRangeAttempts || place >= span.end) throw AppError::s3(failure_detail(broke.error));
                log::target(kTransferLogTarget)
                    ->warn("download of s3://{}/{} broke off at byte {}, asking again for the rest: {}", job.bucket,
                           job.key, place, failure_detail(broke.error));
            }
            stream.reset();
            whole_answer = false;
        }
    }

    // Hashes the spans at the front of the file that are complete; one worker at a time.
    rt::awaitable<void> hash_front() {
        if (!expected_md5 || whole_answer || hashing) co_return;
        hashing = true;
        while (hashed_spans < spans.size() && span_done[hashed_spans]) {
            auto digest = [this, span = spans[hashed_spans]] { file.digest_range(md5, span.first, span.end); };
            co_await rt::run_blocking(digest);
            ++hashed_spans;
        }
        hashing = false;
    }

    // Takes spans in order until none are left; the first one may come with its stream.
    rt::awaitable<void> work(std::optional<Stream> first) {
        while (next_span < spans.size()) {
            const std::size_t index = next_span++;
            co_await fetch(spans[index], std::move(first));
            first.reset();
            span_done[index] = true;
            co_await hash_front();
        }
    }

    // Throws when the ranges together are not the object its ETag names.
    void check_md5() const {
        if (expected_md5 && !whole_answer && md5.hex() != *expected_md5)
            throw AppError::s3("the bytes received do not match the object's ETag (MD5 " + md5.hex() + ", ETag " +
                               *expected_md5 + ")");
    }
};

// The object in consecutive spans of at most `range` bytes.
std::vector<Span> spans_of(std::uint64_t size, std::uint64_t range) {
    std::vector<Span> spans;
    for (std::uint64_t first = 0; first < size; first += range) spans.push_back({first, std::min(size, first + range)});
    return spans;
}

}  // namespace

void testing::set_download_range_bytes(std::uint64_t bytes) { range_bytes = bytes; }

rt::awaitable<void> run_download(JobContext& context, const TransferJob& job, BucketHandle& bucket) {
    const auto& timing = context.timing;
    const std::string where = "s3://" + job.bucket + "/" + job.key;

    // A large object goes in ranges, several at once (one at a time under a bandwidth limit, so
    // that the limit holds for the job). The first request asks for the whole object, as its
    // size and ETag are not known before; it is read only up to the end of its first range.
    const std::size_t concurrency =
        job.bandwidth_limit.value_or(0) != 0 ? 1 : std::clamp<std::size_t>(context.handle.part_concurrency(), 1, 16);
    const std::uint64_t range = std::max<std::uint64_t>(range_bytes.load(), 1);
    const auto split = concurrency > 1 ? std::optional(range) : std::nullopt;

    auto stream = co_await start_get_object(bucket.shared_client(), job, split);
    auto head = co_await stream.pipe->wait_head(timing.s3_response);
    if (head == BodyPipe::Head::TimedOut)
        throw AppError::s3("Download timed out after " + seconds_text(timing.s3_response) + "s for " + where +
                           kNoResponseAdvice);
    if (head == BodyPipe::Head::Ended) {
        auto first = stream.pipe->error();
        std::string first_text = first ? failure_detail(first) : "the answer ended before its head";
        log::target(kTransferLogTarget)->warn("download transfer failed, attempting region discovery: {}", first_text);
        if (!co_await bucket.follow_region(kTransferLogTarget)) throw AppError::s3(first_text);
        stream = co_await start_get_object(bucket.shared_client(), job, split);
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

    const s3::ObjectHead& first_head = stream.answer->head;
    Writer writer{context, job, file, bucket.shared_client(), first_head.etag.value_or("")};
    if (!first_head.content_length || !first_head.etag) {
        // Without the size and the ETag no rest can be asked for: the one answer is the download.
        std::uint64_t place = 0;
        try {
            co_await writer.copy(stream, place, std::nullopt);
        } catch (const RangeBroke& broke) {
            throw AppError::s3(failure_detail(broke.error));
        }
    } else {
        writer.size = static_cast<std::uint64_t>(*first_head.content_length);
        const bool ranged = stream.answer->read_only.has_value();
        writer.spans = spans_of(writer.size, ranged ? range : std::max<std::uint64_t>(writer.size, 1));
        const std::size_t workers = std::min(ranged ? concurrency : 1, writer.spans.size());
        writer.expected_md5 = s3::object_md5_hex(first_head);
        writer.whole_answer = !ranged;
        writer.span_done.assign(writer.spans.size(), false);
        auto executor = co_await asio::this_coro::executor;
        // The workers run on the job task's strand, so what they share needs no lock.
        std::vector<decltype(asio::co_spawn(executor, writer.work(std::nullopt), asio::deferred))> tasks;
        for (std::size_t i = 0; i < workers; ++i) {
            std::optional<Stream> first;
            if (i == 0) first = std::move(stream);
            tasks.push_back(asio::co_spawn(executor, writer.work(std::move(first)), asio::deferred));
        }
        if (!tasks.empty()) {
            auto [order, errors] = co_await asio::experimental::make_parallel_group(std::move(tasks))
                                       .async_wait(asio::experimental::wait_for_one_error(), asio::deferred);
            // The first failure is the cause; the others ended because of it.
            for (auto index : order)
                if (errors[index]) std::rethrow_exception(errors[index]);
        }
        co_await writer.hash_front();
        writer.check_md5();
    }
    const std::uint64_t processed = writer.processed;
    context.handle.set_progress(processed);
    if (job.total_bytes == 0) context.handle.set_total_bytes(processed);
    co_await finish_download_file(file);
    context.handle.complete([&file] { commit_download_temp_file(std::move(file)); });
}

}  // namespace av
