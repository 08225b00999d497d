/*
 * Drives an image job over a channel the caller owns, converting between plain records and
 * protobuf messages. Check, start, finish and cancel are single calls, while watching a job and
 * reading a disk open a stream that the caller pulls message by message. A pull awaits one body,
 * parses and checks it, then converts it through Wire. Failed gRPC statuses leave as errors worded
 * for the phase, both at opening and while reading.
 */
#include "agent/disk_stream.hpp"

#include "agent/calls.hpp"
#include "base/text.hpp"

namespace av::agent {
namespace {

pb::ImageRequest message_of(const ImageRequest& request) {
    pb::ImageRequest m;
    for (const auto& d : request.disks) m.add_disks(d);
    m.set_snapshot_size(request.snapshot_size);
    for (const auto& e : request.exclude) m.add_exclude(e);
    return m;
}

pb::JobRequest job_request(std::string job_id) {
    pb::JobRequest m;
    m.set_job_id(std::move(job_id));
    return m;
}

// The collector's own texts as they may reach the records (no terminal escapes), as its statuses.
std::vector<std::string> collector_texts(const google::protobuf::RepeatedPtrField<std::string>& texts) {
    std::vector<std::string> out;
    for (const auto& text : texts) out.push_back(grpc::bounded_status_text(text));
    return out;
}

Job job_of(const pb::Job& m) {
    // The values go by position and must follow Job's field order. The error text is bounded like
    // the notes; id, state and phase are copied as they come.
    Job job{m.id(), m.state(), m.phase(), m.done(), m.total(), grpc::bounded_status_text(m.error()), {}, {}};
    for (const auto& d : m.disks()) job.disks.push_back({d.disk_id(), d.size(), d.data()});
    job.notes = collector_texts(m.notes());
    return job;
}

// Takes a mutable message because the chunk's bytes are moved out instead of copied; its data must
// not be read afterwards.
DiskChunk chunk_of(pb::DiskChunk& m) { return {m.offset(), std::move(*m.mutable_data()), m.zeros()}; }

// Ties a record type to its generated message and conversion, so next_message is written once. The
// method name here only words the damaged-answer error; the path called comes from open_stream's
// argument, so the two must be kept equal. A new stream type needs a specialization here and an
// instantiation below.
template <typename T>
struct Wire;
template <>
struct Wire<Job> {
    using Message = pb::Job;
    static constexpr std::string_view method = "Watch";
    static Job of(pb::Job& m) { return job_of(m); }
};
template <>
struct Wire<DiskChunk> {
    using Message = pb::DiskChunk;
    static constexpr std::string_view method = "ReadDisk";
    static DiskChunk of(pb::DiskChunk& m) { return chunk_of(m); }
};

}  // namespace

ImageRequest image_request_from_source(const plans::ImageSource& source) {
    ImageRequest request;
    request.disks = source.machines;
    request.snapshot_size = std::string(trim_white_space(source.snapshot_size));
    for (const auto& e : source.exclude) request.exclude.emplace_back(trim_white_space(e));
    return request;
}

template <typename T>
rt::awaitable<std::optional<T>> next_message(grpc::ReplyStream& stream) {
    auto body = co_await stream.next();
    if (!body) co_return std::nullopt;
    // Kept in a named variable because Wire's of takes a mutable reference. A damaged body throws
    // a status error, which in_phase rewords.
    auto message = parse_reply<typename Wire<T>::Message>(*body, Wire<T>::method);
    co_return Wire<T>::of(message);
}

template <typename T>
rt::awaitable<std::optional<T>> MessageStream<T>::next() {
    // The phase is copied for each message, but the stream is passed by reference, so this object
    // must outlive the awaited result.
    return in_phase(phase_, next_message<T>(*stream_));
}

// The template's body is visible only here and the header declares these two extern, so they must
// be instantiated in this place.
template class MessageStream<DiskChunk>;
template class MessageStream<Job>;

// A source the collector finds unfit is not an exception: ok comes back false beside the problems.
rt::awaitable<plans::CollectorCheck> check_image(grpc::Channel& channel, ImageRequest request) {
    auto reply = co_await call<pb::CheckReply>(channel, "Check", "Checking the server", message_of(request));
    plans::CollectorCheck check{reply.ok(), collector_texts(reply.problems()), reply.work_needed(), {}};
    for (const auto& d : reply.disks()) check.disks.push_back(disk_view(d));
    co_return check;
}

rt::awaitable<Job> start_image(grpc::Channel& channel, ImageRequest request, CallLimit limit) {
    co_return job_of(
        co_await call<pb::Job>(channel, "StartImage", "Starting on the server", message_of(request), limit));
}

namespace {

// A server stream of `method` in `phase`, its failures (opening it, reading it) in that phase's words.
template <typename T>
rt::awaitable<std::unique_ptr<MessageStream<T>>> open_stream(grpc::Channel& channel, std::string_view method,
                                                             std::string phase, std::string request,
                                                             std::optional<std::chrono::steady_clock::duration> idle) {
    // The phase is copied here and moved only on the next line, because later reads need it too.
    auto stream = co_await in_phase(phase, channel.server_stream(method_path(method), std::move(request), idle));
    co_return std::make_unique<MessageStream<T>>(std::move(stream), std::move(phase));
}

}  // namespace

rt::awaitable<std::unique_ptr<JobStream>> watch_job(grpc::Channel& channel, std::string job_id) {
    return open_stream<Job>(channel, "Watch", "Watching the job", job_request(std::move(job_id)).SerializeAsString(),
                            std::nullopt);
}

rt::awaitable<std::unique_ptr<DiskStream>> read_disk(grpc::Channel& channel, std::string job_id, std::string disk_id,
                                                     std::chrono::steady_clock::duration idle_limit) {
    pb::DiskRequest request;
    request.set_job_id(std::move(job_id));
    // The disk id is copied because the phase text still needs it: "sda" gives "Reading sda". The
    // request is serialized before this function returns, so the awaitable does not depend on the
    // local message.
    request.set_disk_id(disk_id);
    return open_stream<DiskChunk>(channel, "ReadDisk", "Reading " + disk_id, request.SerializeAsString(), idle_limit);
}

// Sends only the job's id, as cancel_job does. The result is the job as the collector answered it,
// so the caller must look at its state and error: a failure recorded there does not throw.
rt::awaitable<Job> finish_job(grpc::Channel& channel, std::string job_id, CallLimit limit) {
    co_return job_of(
        co_await call<pb::Job>(channel, "Finish", "Finishing on the server", job_request(std::move(job_id)), limit));
}

rt::awaitable<Job> cancel_job(grpc::Channel& channel, std::string job_id, CallLimit limit) {
    co_return job_of(
        co_await call<pb::Job>(channel, "Cancel", "Cancelling on the server", job_request(std::move(job_id)), limit));
}

}  // namespace av::agent
