// The collector's image job as this computer drives it: the check of an image source, the job's
// start, its watch stream, each disk's stream of chunks, and its finish or cancel. The replies come
// as plain records; the streams are read from the network only as fast as the caller takes them.
#pragma once
#include "agent/collector.hpp"
#include "backup/plans/collector_views.hpp"
#include "backup/plans/records.hpp"
#include "platform/grpc/channel.hpp"
#include "platform/runtime/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace av::agent {

struct ImageRequest {
    std::vector<std::string> disks;
    std::string snapshot_size;
    std::vector<std::string> exclude;
};

// The source's disks as they are, its snapshot size and exclusions trimmed.
ImageRequest image_request_from_source(const plans::ImageSource& source);

struct JobDisk {
    std::string disk_id;
    std::uint64_t size = 0;
    std::uint64_t data = 0;
};

struct Job {
    std::string id;
    std::string state;
    std::string phase;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::string error;
    std::vector<JobDisk> disks;
    std::vector<std::string> notes;
};

// One piece of a disk: `data` from `offset`, then a run of `zeros` zero bytes.
struct DiskChunk {
    std::uint64_t offset = 0;
    std::string data;
    std::uint64_t zeros = 0;
};

// A server stream of one message type; dropping it before its end resets the call.
template <typename T>
class MessageStream {
public:
    MessageStream(std::unique_ptr<grpc::ReplyStream> stream, std::string phase)
        : stream_(std::move(stream)), phase_(std::move(phase)) {}
    // The next message, nothing at the end; throws AppError with rpc_status_error's text for the
    // stream's phase.
    rt::awaitable<std::optional<T>> next();

private:
    std::unique_ptr<grpc::ReplyStream> stream_;
    std::string phase_;
};

using DiskStream = MessageStream<DiskChunk>;
using JobStream = MessageStream<Job>;

// The calls of an image job, the channel may carry several at once. Each throws AppError with
// rpc_status_error's text for its phase: "Checking the server", "Starting on the server",
// "Reading <disk id>" (the disk's stream too), "Watching the job" (its stream too), "Finishing on
// the server", "Cancelling on the server".
// A unary call's limit is the channel's unless given (taking or removing snapshots takes longer).
using CallLimit = std::optional<std::chrono::steady_clock::duration>;
rt::awaitable<plans::CollectorCheck> check_image(grpc::Channel& channel, ImageRequest request);
rt::awaitable<Job> start_image(grpc::Channel& channel, ImageRequest request, CallLimit limit = std::nullopt);
rt::awaitable<std::unique_ptr<JobStream>> watch_job(grpc::Channel& channel, std::string job_id);
// A disk stream that brings no chunk for `idle_limit` fails (Deadline exceeded).
rt::awaitable<std::unique_ptr<DiskStream>> read_disk(grpc::Channel& channel, std::string job_id, std::string disk_id,
                                                     std::chrono::steady_clock::duration idle_limit);
rt::awaitable<Job> finish_job(grpc::Channel& channel, std::string job_id, CallLimit limit = std::nullopt);
rt::awaitable<Job> cancel_job(grpc::Channel& channel, std::string job_id, CallLimit limit = std::nullopt);

extern template class MessageStream<DiskChunk>;
extern template class MessageStream<Job>;

}  // namespace av::agent
