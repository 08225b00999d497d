// The reader, channel and writer of an image, and which failure the user sees when both sides
// fail: a cancel, then the writer that stopped the reader, then the reader, then the writer's end.
#include "backup/sources/images/image_pipeline.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/runtime/runtime.hpp"

namespace av::sources {
namespace {

struct ReaderPlan {
    int chunks = 3;  // of two bytes each
    std::string when_refused = "the writer took no more";
    std::string at_end;  // a failure after the last chunk
    bool fault = false;  // a failure that is no AppError, after the last chunk
};

struct WriterPlan {
    int fails_at = -1;     // the chunk it fails on
    int stops_after = -1;  // returns after so many chunks, without failing
    std::uint64_t expects = 6;
};

rt::awaitable<void> read_plan(const ReaderPlan& plan, ChunkChannel& channel) {
    for (int i = 0; i < plan.chunks; ++i) {
        const bool taken = co_await rt::run_blocking([&channel] { return channel.send("ab"); });
        if (!taken) throw AppError::sync(plan.when_refused);
    }
    if (plan.fault) throw std::runtime_error("a library broke");
    if (!plan.at_end.empty()) throw AppError::sync(plan.at_end);
}

std::uint64_t write_plan(const WriterPlan& plan, ChunkChannel& channel) {
    std::uint64_t bytes = 0;
    for (int i = 0; auto chunk = channel.receive(); ++i) {
        if (i == plan.fails_at) throw TextError("disk full");
        bytes += chunk->size();
        if (i + 1 == plan.stops_after) return bytes;
    }
    if (bytes != plan.expects)
        throw TextError("the disk ended after " + std::to_string(bytes) + " of " + std::to_string(plan.expects) +
                        " bytes");
    return bytes;
}

struct Case {
    const char* name;
    ReaderPlan reader;
    WriterPlan writer;
    std::string outcome;
    bool own_stopped_text = false;
};

std::string outcome_of(const Case& c) {
    ImagePipeline<std::string> pipeline;
    pipeline.capacity = 1;
    pipeline.write = [&c](ChunkChannel& channel) { return write_plan(c.writer, channel); };
    pipeline.read = [&c](ChunkChannel& channel) { return read_plan(c.reader, channel); };
    pipeline.writer_failed = [](const std::exception& e) {
        return AppError::sync("Packing failed: " + std::string(e.what()));
    };
    if (c.own_stopped_text)
        pipeline.writer_stopped_reader = [](const std::exception&) {
            return AppError::sync("The image could not be written.");
        };
    try {
        return "length " + std::to_string(rt::block_on(run_image_pipeline(pipeline)));
    } catch (const AppError& e) {
        return e.detail();
    } catch (const std::exception& e) {
        return std::string("fault: ") + e.what();
    }
}

TEST(ImagePipelineTest, TheFailureTheUserSees) {
    // A reader of 1000 chunks through a channel of one cannot end before the writer has taken
    // them: a writer that fails or returns early stops it.
    const std::vector<Case> cases = {
        {"a whole stream", {}, {}, "length 6"},
        {"a reader that fails says more than the writer's short end",
         {.chunks = 2, .at_end = "the peer broke"},
         {},
         "the peer broke"},
        {"a stream that ends short", {.chunks = 2}, {}, "Packing failed: the disk ended after 4 of 6 bytes"},
        {"a writer that fails and stops the reader", {.chunks = 1000}, {.fails_at = 0}, "Packing failed: disk full"},
        {"the same with a text of its own", {.chunks = 1000}, {.fails_at = 0}, "The image could not be written.", true},
        {"a writer that fails once the reader has ended", {}, {.fails_at = 2}, "Packing failed: disk full", true},
        {"a cancel wins over the writer that stopped the reader",
         {.chunks = 1000, .when_refused = "Cancelled."},
         {.fails_at = 0},
         "Cancelled."},
        {"a cancel at the end wins over the writer's end", {.chunks = 2, .at_end = "Cancelled."}, {}, "Cancelled."},
        {"a writer that stops early without failing", {.chunks = 1000}, {.stops_after = 1}, "the writer took no more"},
        {"a reader's fault goes on as it is", {.chunks = 2, .fault = true}, {}, "fault: a library broke"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome_of(c), c.outcome) << c.name;
}

}  // namespace
}  // namespace av::sources
