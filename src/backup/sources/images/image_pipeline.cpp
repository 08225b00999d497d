/*
 * Runs an image's writer on its own thread while a coroutine reads the source, the two joined by a
 * bounded channel. Either side's end wakes the other: closing the channel ends the writer's wait,
 * dropping the receiver makes the reader's sends fail. Both outcomes are collected before one
 * failure is chosen to throw.
 */
#include "backup/sources/images/image_pipeline.hpp"

#include "backup/sources/images/app_failure.hpp"
#include "platform/runtime/attempt.hpp"

#include <future>
#include <optional>

namespace av::sources {
namespace {

template <typename T>
std::uint64_t write_all(const ImagePipeline<T>& pipeline, BoundedChannel<T>& channel) {
    try {
        const std::uint64_t length = pipeline.write(channel);
        channel.drop_receiver();
        return length;
    } catch (...) {
        // Without this a reader blocked in send on a full channel would never wake.
        channel.drop_receiver();
        throw;
    }
}

// The writer's failure in the producer's words; one that is no std::exception goes on as it is.
AppError writer_text(const std::function<AppError(const std::exception&)>& text, const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return text(e);
    }
}

}  // namespace

template <typename T>
rt::awaitable<std::uint64_t> run_image_pipeline(const ImagePipeline<T>& pipeline) {
    BoundedChannel<T> channel(pipeline.capacity);
    std::future<std::uint64_t> writer =
        std::async(std::launch::async, [&pipeline, &channel] { return write_all(pipeline, channel); });
    // Declared after the writer: however this task ends, the writer's wait ends first.
    CloseOnExit close_channel(channel);

    std::optional<AppError> read_failure;
    std::exception_ptr read_fault;
    try {
        co_await pipeline.read(channel);
    } catch (const AppError& e) {
        read_failure = e;
    } catch (...) {
        read_fault = std::current_exception();
    }
    // Must precede the wait below: the writer's receive sees the end only once the channel is
    // closed.
    channel.close();
    std::uint64_t length = 0;
    std::exception_ptr write_failure;
    try {
        length = co_await rt::run_blocking([&writer] { return writer.get(); });
    } catch (...) {
        write_failure = std::current_exception();
    }

    if (read_fault) std::rethrow_exception(read_fault);
    if (read_failure && is_cancel(*read_failure)) throw *read_failure;
    // A refused send means the writer broke first, so the reader's failure is only its echo.
    if (write_failure && channel.refused())
        throw writer_text(pipeline.writer_stopped_reader ? pipeline.writer_stopped_reader : pipeline.writer_failed,
                          write_failure);
    // Ahead of the writer's failure, which may merely follow from a stream cut short.
    if (read_failure) throw *read_failure;
    if (write_failure) throw writer_text(pipeline.writer_failed, write_failure);
    co_return length;
}

// The template's body is visible only here, so another chunk type needs its own line.
template rt::awaitable<std::uint64_t> run_image_pipeline(const ImagePipeline<std::string>&);
template rt::awaitable<std::uint64_t> run_image_pipeline(const ImagePipeline<DiskPiece>&);

}  // namespace av::sources
