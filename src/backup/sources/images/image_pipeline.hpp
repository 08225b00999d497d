// The one way a disk reaches its image file: a reader (an SSH command's output, a collector's disk
// stream, a download) feeds a bounded channel on the runtime, and a blocking writer thread empties
// it into the file. Either side may fail; the failure the user sees is chosen here, in this order:
//
//   1. a cancel (the reader fails with "Cancelled."): the user asked for it, whatever else broke;
//   2. the writer's failure, when the writer stopped taking chunks and so ended the reader: the
//      reader only saw that it could hand on no more;
//   3. the reader's failure (a stream that ended short, a peer's error...);
//   4. the writer's failure at the end of the stream (finishing the file).
//
// A reader failure that is not an AppError is rethrown as it is, once the writer has ended. Each
// producer supplies its reader, its writer and the texts of the writer's failures.
#pragma once
#include "backup/sources/images/chunk_channel.hpp"
#include "base/error.hpp"
#include "platform/runtime/runtime.hpp"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>

namespace av::sources {

template <typename T>
struct ImagePipeline {
    std::size_t capacity = 16;
    // Runs on a thread of its own until the channel is closed and empty; the image's length. Its
    // channel's receiving end is dropped once it returns or throws, so the reader never waits on a
    // writer that has gone.
    std::function<std::uint64_t(BoundedChannel<T>&)> write;
    // Feeds the channel; throws AppError with the user's text.
    std::function<rt::awaitable<void>(BoundedChannel<T>&)> read;
    // The user's text for the writer's failure (rules 2 and 4).
    std::function<AppError(const std::exception&)> writer_failed;
    // Rule 2's text when it is not writer_failed's.
    std::function<AppError(const std::exception&)> writer_stopped_reader;
};

// Runs the reader and the writer to their ends; the image's length, or the failure chosen by the
// rules above. `pipeline` must outlive the call.
template <typename T>
rt::awaitable<std::uint64_t> run_image_pipeline(const ImagePipeline<T>& pipeline);

extern template rt::awaitable<std::uint64_t> run_image_pipeline(const ImagePipeline<std::string>&);
extern template rt::awaitable<std::uint64_t> run_image_pipeline(const ImagePipeline<DiskPiece>&);

}  // namespace av::sources
