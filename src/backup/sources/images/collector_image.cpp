#include "backup/sources/images/collector_image.hpp"

#include "backup/sources/images/chunk_channel.hpp"
#include "backup/sources/images/qcow2_writer.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/numbers.hpp"
#include "base/temp_file.hpp"
#include "base/text.hpp"
#include "base/time_text.hpp"
#include "platform/runtime/beside.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <future>
#include <mutex>
#include <set>

namespace av::sources {
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// Hands a piece to the writer, waiting on a blocking thread only when the channel is full; false
// once the writer has stopped.
rt::awaitable<bool> send_piece(PieceChannel& pieces, DiskPiece piece) {
    switch (pieces.offer(piece, std::chrono::milliseconds(0))) {
    case PieceChannel::Offer::Taken: co_return true;
    case PieceChannel::Offer::Gone: co_return false;
    case PieceChannel::Offer::Full: break;
    }
    co_return co_await rt::run_blocking([&pieces, &piece] { return pieces.send(std::move(piece)); });
}

// "+00:00" instead of "Z", the fraction in groups of three digits.
std::string packed_at_text(std::chrono::system_clock::time_point at) {
    std::string text = format_rfc3339(std::chrono::floor<std::chrono::microseconds>(at));
    text.pop_back();
    if (auto dot = text.find('.'); dot != std::string::npos)
        while ((text.size() - dot - 1) % 3 != 0) text += '0';
    return text + "+00:00";
}

// What the job's watch shares with the disk streams.
struct JobWatch {
    std::mutex progress_mutex;
    std::optional<agent::Job> progress;  // the latest Job's phase, done and total
    std::mutex error_mutex;
    std::string error;  // the job's own error once it failed
};

// Follows the job until its stream ends: by itself, or when the channel closes at the end of the
// image. It runs on its own rather than beside the disks: stopping it would cancel a wait on the
// channel's strand, and Asio's forwarding of such a cancel can outlive the wait it targets.
rt::awaitable<void> watch_image_job(std::unique_ptr<agent::JobStream> stream, std::shared_ptr<JobWatch> watch) {
    try {
        while (auto job = co_await stream->next()) {
            if (job->state == "failed" && !job->error.empty()) {
                std::lock_guard lock(watch->error_mutex);
                watch->error = job->error;
            }
            std::lock_guard lock(watch->progress_mutex);
            watch->progress = std::move(*job);
        }
    } catch (const grpc::StatusError&) {}
}

void remove_quietly(const fs::path& folder) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

}  // namespace

namespace {

// Reads the disk's stream into the writer's channel, checking the order of the chunks; the
// failure text, if any.
rt::awaitable<std::optional<std::string>> read_into(DiskStreamContext& context, const agent::JobDisk& disk,
                                                    agent::DiskStream& stream, PieceChannel& pieces) {
    std::uint64_t position = 0;
    auto reported = std::chrono::steady_clock::now();
    for (;;) {
        if (auto now = std::chrono::steady_clock::now(); now - reported >= context.report_every) {
            reported = now;
            if (context.progress) context.progress();
        }
        std::optional<agent::DiskChunk> chunk;
        std::optional<grpc::StatusError> status;
        try {
            chunk = co_await stream.next();
        } catch (const grpc::StatusError& e) {
            status = e;
        }
        if (status) co_return agent::rpc_status_error("Reading " + disk.disk_id, *status).detail();
        if (!chunk) {
            if (position == disk.size) co_return std::nullopt;
            if (position > disk.size)
                co_return disk.disk_id + ": the collector sent " + std::to_string(position) + " bytes, more than the " +
                    std::to_string(disk.size) + " it announced.";
            co_return disk.disk_id + ": the collector stopped after " + std::to_string(position) + " of " +
                std::to_string(disk.size) + " bytes.";
        }
        const std::uint64_t length = chunk->data.size();
        if (chunk->offset != position || length > UINT64_MAX - chunk->zeros ||
            chunk->offset > UINT64_MAX - length - chunk->zeros)
            co_return disk.disk_id + ": the collector sent the disk out of order.";
        position = chunk->offset + length + chunk->zeros;
        if (length == 0 && chunk->zeros == 0) continue;
        DiskPiece piece{std::move(chunk->data), chunk->zeros};
        if (!co_await send_piece(pieces, std::move(piece)))
            co_return "The image of " + disk.disk_id + " could not be written.";
    }
}

// Fails with "Cancelled." once the run is cancelled (at once when it already is); beside an
// operation (run_beside) it stops that operation, and a collector call is then reset.
rt::awaitable<void> cancelled(backup::CancelSignal cancel) {
    co_await cancel.wait();
    throw AppError::sync("Cancelled.");
}

template <typename T>
rt::awaitable<T> unless_cancelled(const backup::CancelSignal& cancel, rt::awaitable<T> op) {
    co_return co_await run_beside(std::move(op), cancelled(cancel));
}

}  // namespace

rt::awaitable<std::uint64_t> stream_disk_image(DiskStreamContext& context, const agent::JobDisk& disk, fs::path file) {
    std::unique_ptr<agent::DiskStream> stream;
    std::optional<AppError> failure;
    try {
        stream = co_await agent::read_disk(context.channel, context.job_id, disk.disk_id, context.idle_limit);
    } catch (const grpc::StatusError& e) {
        failure = agent::rpc_status_error("Reading " + disk.disk_id, e);
    }
    if (failure) throw *failure;

    PieceChannel pieces(8);
    std::future<std::uint64_t> writer =
        std::async(std::launch::async, [&] { return write_streamed_image(file, disk.size, pieces); });
    CloseOnExit close_pieces(pieces);
    // The stream against the run's cancel: whichever ends first stops the other.
    std::optional<std::string> error;
    std::exception_ptr read_failure;
    try {
        error = co_await unless_cancelled(context.cancel, read_into(context, disk, *stream, pieces));
    } catch (const AppError& e) {
        error = e.text();
    } catch (...) {
        read_failure = std::current_exception();
    }
    stream.reset();
    pieces.close();
    std::optional<std::string> writer_error;
    std::uint64_t length = 0;
    try {
        length = co_await rt::run_blocking([&writer] { return writer.get(); });
    } catch (const std::exception& e) {
        writer_error = e.what();
    }
    if (read_failure) std::rethrow_exception(read_failure);
    if (error) throw AppError::sync(std::move(*error));
    if (writer_error) throw AppError::sync("Packing " + disk.disk_id + " failed: " + *writer_error);
    co_return length;
}

std::vector<DiskLabel> collector_disk_labels(const std::vector<plans::DiskView>& disks) {
    std::vector<DiskLabel> labels;
    for (const auto& disk : disks) {
        std::string label = format_fixed(static_cast<double>(disk.size) / 1e9, 1) + " GB";
        if (!disk.supported) label += " \u00b7 " + disk.reason;
        labels.push_back({disk.id, std::move(label)});
    }
    return labels;
}

std::vector<std::string> disk_file_names(const std::vector<agent::JobDisk>& disks) {
    std::vector<std::string> names;
    std::set<std::string> taken;
    for (const auto& disk : disks) {
        const std::string stem = machine_safe_name(disk.disk_id);
        std::string name = stem + ".qcow2";
        for (int n = 2; taken.contains(name); ++n) name = stem + "-" + std::to_string(n) + ".qcow2";
        taken.insert(name);
        names.push_back(std::move(name));
    }
    return names;
}

std::string image_folder_name(const plans::CollectorInfo& host, const plans::CollectorLink& link) {
    std::string_view name = trim_white_space(host.hostname);
    return machine_safe_name(name.empty() ? std::string_view(link.name) : name);
}

std::string machine_json(const plans::CollectorInfo& host, const agent::Job& started,
                         const std::vector<std::string>& files, const std::vector<std::string>& notes,
                         std::chrono::system_clock::time_point packed_at) {
    nlohmann::json disks = nlohmann::json::array();
    for (std::size_t i = 0; i < started.disks.size(); ++i) {
        const auto& disk = started.disks[i];
        const plans::DiskView* known = nullptr;
        for (const auto& d : host.disks)
            if (d.id == disk.disk_id) {
                known = &d;
                break;
            }
        nlohmann::json partitions = nlohmann::json::array();
        if (known)
            for (const auto& p : known->partitions)
                partitions.push_back({{"fs", p.fs},
                                      {"label", p.label},
                                      {"method", p.method},
                                      {"mount", p.mount},
                                      {"number", p.number},
                                      {"size", p.size},
                                      {"start", p.start}});
        disks.push_back({{"file", files[i]},
                         {"id", disk.disk_id},
                         {"model", known ? nlohmann::json(known->model) : nlohmann::json()},
                         {"partitions", std::move(partitions)},
                         {"size", disk.size},
                         {"table", known ? nlohmann::json(known->table) : nlohmann::json()}});
    }
    // nlohmann::json keeps object keys sorted.
    nlohmann::json doc = {
        {"collector", {{"id", host.collector_id}, {"version", host.version}}},
        {"disks", std::move(disks)},
        {"format", "ambrel-data-collector-image"},
        {"notes", notes},
        {"packed_at", packed_at_text(packed_at)},
        {"server",
         {{"arch", host.arch},
          {"hostname", host.hostname},
          {"kernel", host.kernel},
          {"os", host.os},
          {"os_name", host.os_name}}},
        {"version", 1},
    };
    return doc.dump(2);
}

namespace {

template <typename T>
rt::awaitable<T> in_phase(std::string_view phase, rt::awaitable<T> call) {
    try {
        co_return co_await std::move(call);
    } catch (const grpc::StatusError& e) {
        throw agent::rpc_status_error(phase, e);
    }
}

void report(const ImageProgress& progress, const std::string& text, std::uint64_t done, std::uint64_t total) {
    if (progress) progress(text, done, total);
}

// The disks of the started job, each into its file; then the job's finish. The image's notes and
// byte total.
rt::awaitable<CollectorImage> pack_job(const CollectorImageRun& run, grpc::Channel& channel, const agent::Job& job,
                                       const std::vector<std::string>& files, fs::path folder,
                                       std::shared_ptr<JobWatch> watch) {
    co_await rt::run_blocking([&folder] { fs::create_directories(folder); });
    DiskStreamContext context{channel, job.id, run.cancel, nullptr, run.report_every, run.disk_idle_limit};
    context.progress = [&run, watch] {
        std::lock_guard lock(watch->progress_mutex);
        if (!watch->progress) return;
        const auto& p = *watch->progress;
        report(run.progress, p.phase.empty() ? "Packing " + run.link.name : run.link.name + ": " + p.phase, p.done,
               p.total);
    };
    CollectorImage image;
    for (std::size_t i = 0; i < job.disks.size(); ++i) {
        const auto& disk = job.disks[i];
        report(run.progress, "Packing " + disk.disk_id + " of " + run.link.name, 0, disk.size);
        std::optional<AppError> failure;
        try {
            image.bytes += co_await stream_disk_image(context, disk, folder / files[i]);
        } catch (const AppError& e) {
            failure = e;
        }
        if (failure) {
            std::lock_guard lock(watch->error_mutex);
            if (!watch->error.empty()) throw AppError::sync(watch->error);
            throw *failure;
        }
    }
    auto finished = co_await unless_cancelled(
        run.cancel, in_phase("Finishing on the server", agent::finish_job(channel, job.id, run.job_call_limit)));
    image.notes = std::move(finished.notes);
    co_return image;
}

// The disks the collector's job holds are the ones asked for: a collector that misread the
// request would otherwise "succeed" with other disks or none.
void check_job_disks(const agent::ImageRequest& request, const agent::Job& job) {
    std::multiset<std::string> asked(request.disks.begin(), request.disks.end());
    std::multiset<std::string> started;
    for (const auto& disk : job.disks) started.insert(disk.disk_id);
    if (asked == started) return;
    std::vector<std::string> in_job(started.begin(), started.end());
    throw AppError::sync("The collector started a job for other disks than the plan names (asked for " +
                         (request.disks.empty() ? std::string("none") : join(request.disks, ", ")) + "; started " +
                         (in_job.empty() ? std::string("none") : join(in_job, ", ")) + ").");
}

}  // namespace

rt::awaitable<CollectorImage> image_through_collector(CollectorImageRun run) {
    report(run.progress, "Connecting to " + run.link.name, 0, 0);
    auto client = co_await unless_cancelled(run.cancel, agent::connect_to_link(run.link, run.identity, run.settings));
    auto& channel = client->channel();
    const plans::CollectorInfo host =
        co_await unless_cancelled(run.cancel, in_phase("Reading the server", client->info()));
    const agent::ImageRequest request = agent::image_request_from_source(run.source);
    auto check =
        co_await unless_cancelled(run.cancel, in_phase("Checking the server", agent::check_image(channel, request)));
    if (!check.ok) throw AppError::sync(join(check.problems, " "));
    report(run.progress, "Taking snapshots on the server", 0, 0);
    const agent::Job job = co_await unless_cancelled(
        run.cancel, in_phase("Starting on the server", agent::start_image(channel, request, run.job_call_limit)));

    // From here on the job exists on the server: any failure cancels it and removes the folder.
    const std::string folder_name = image_folder_name(host, run.link);
    const fs::path folder = run.staging / folder_name;
    const auto files = disk_file_names(job.disks);
    auto watch = std::make_shared<JobWatch>();
    std::optional<AppError> failure;
    CollectorImage image;
    try {
        check_job_disks(request, job);
        try {
            auto stream = co_await agent::watch_job(channel, job.id);
            asio::co_spawn(co_await asio::this_coro::executor, watch_image_job(std::move(stream), watch),
                           asio::detached);
        } catch (const grpc::StatusError&) {}  // the job is imaged without its progress
        image = co_await pack_job(run, channel, job, files, folder, watch);
        image.folder = folder;
        image.folder_name = folder_name;
        auto json = machine_json(host, job, files, image.notes, std::chrono::system_clock::now());
        co_await rt::run_blocking([&] {
            write_file_in_place(folder / "machine.json", json);
            sha256_files(folder);
        });
    } catch (const AppError& e) {
        failure = e;
    } catch (const std::exception& e) {
        failure = AppError::sync(e.what());
    }
    if (!failure) co_return image;
    // Not stopped by the run's cancel, which is often why it is sent, but bounded: a collector
    // that does not answer must not keep the run from ending.
    try {
        co_await agent::cancel_job(channel, job.id, run.cleanup_limit);
    } catch (const std::exception&) {}
    co_await rt::run_blocking([&folder] { remove_quietly(folder); });
    throw *failure;
}

}  // namespace av::sources
