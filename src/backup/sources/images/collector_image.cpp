#include "backup/sources/images/collector_image.hpp"

#include "backup/sources/images/app_failure.hpp"
#include "backup/sources/images/image_pipeline.hpp"
#include "backup/sources/images/qcow2_writer.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/numbers.hpp"
#include "base/private_folder.hpp"
#include "base/temp_file.hpp"
#include "base/text.hpp"
#include "base/time_text.hpp"
#include "platform/runtime/attempt.hpp"
#include "platform/runtime/beside.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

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
    } catch (const AppError&) {}
}

}  // namespace

namespace {

AppError not_written(const agent::JobDisk& disk) {
    return AppError::sync("The image of " + disk.disk_id + " could not be written.");
}

// The failure of a stream that ended at `position`, if it is one.
std::optional<std::string> end_failure(const agent::JobDisk& disk, std::uint64_t position) {
    if (position == disk.size) return std::nullopt;
    if (position > disk.size)
        return disk.disk_id + ": the collector sent " + std::to_string(position) + " bytes, more than the " +
               std::to_string(disk.size) + " it announced.";
    return disk.disk_id + ": the collector stopped after " + std::to_string(position) + " of " +
           std::to_string(disk.size) + " bytes.";
}

// Reads the disk's stream into the writer's channel, checking the order of the chunks. The stream
// goes with the reading, before the writer is waited for.
rt::awaitable<void> read_into(DiskStreamContext& context, const agent::JobDisk& disk,
                              std::unique_ptr<agent::DiskStream> stream, PieceChannel& pieces) {
    std::uint64_t position = 0;
    auto reported = std::chrono::steady_clock::now();
    for (;;) {
        if (auto now = std::chrono::steady_clock::now(); now - reported >= context.report_every) {
            reported = now;
            if (context.progress) context.progress(position);
        }
        auto chunk = co_await stream->next();
        if (!chunk) {
            if (auto failure = end_failure(disk, position)) throw AppError::sync(std::move(*failure));
            co_return;
        }
        const std::uint64_t length = chunk->data.size();
        if (chunk->offset != position || length > UINT64_MAX - chunk->zeros ||
            chunk->offset > UINT64_MAX - length - chunk->zeros)
            throw AppError::sync(disk.disk_id + ": the collector sent the disk out of order.");
        position = chunk->offset + length + chunk->zeros;
        if (length == 0 && chunk->zeros == 0) continue;
        DiskPiece piece{std::move(chunk->data), chunk->zeros};
        if (!co_await send_piece(pieces, std::move(piece))) throw not_written(disk);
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
    auto stream = co_await agent::read_disk(context.channel, context.job_id, disk.disk_id, context.idle_limit);
    ImagePipeline<DiskPiece> pipeline;
    pipeline.capacity = 8;
    pipeline.write = [&](PieceChannel& pieces) { return write_streamed_image(file, disk.size, pieces); };
    // The stream against the run's cancel: whichever ends first stops the other.
    pipeline.read = [&](PieceChannel& pieces) {
        return unless_cancelled(context.cancel, read_into(context, disk, std::move(stream), pieces));
    };
    pipeline.writer_failed = [&](const std::exception& e) {
        return AppError::sync("Packing " + disk.disk_id + " failed: " + e.what());
    };
    pipeline.writer_stopped_reader = [&](const std::exception&) { return not_written(disk); };
    co_return co_await run_image_pipeline(pipeline);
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

void report(const ImageProgress& progress, const std::string& text, std::uint64_t done, std::uint64_t total) {
    if (progress) progress(text, done, total);
}

// The disks of the started job, each into its file; then the job's finish. The image's notes and
// byte total.
// `watch` is null when the job is not watched: the progress is then the disk stream's.
rt::awaitable<CollectorImage> pack_job(const CollectorImageRun& run, grpc::Channel& channel, const agent::Job& job,
                                       const std::vector<std::string>& files, fs::path folder,
                                       std::shared_ptr<JobWatch> watch) {
    co_await rt::run_blocking([&folder] { fs::create_directories(folder); });
    DiskStreamContext context{channel, job.id, run.cancel, nullptr, run.report_every, run.disk_idle_limit};
    const agent::JobDisk* streaming = nullptr;
    context.progress = [&run, &streaming, watch](std::uint64_t position) {
        if (!watch)
            return report(run.progress, "Packing " + streaming->disk_id + " of " + run.link.name, position,
                          streaming->size);
        std::lock_guard lock(watch->progress_mutex);
        if (!watch->progress) return;
        const auto& p = *watch->progress;
        report(run.progress, p.phase.empty() ? "Packing " + run.link.name : run.link.name + ": " + p.phase, p.done,
               p.total);
    };
    CollectorImage image;
    for (std::size_t i = 0; i < job.disks.size(); ++i) {
        const auto& disk = job.disks[i];
        streaming = &disk;
        report(run.progress, "Packing " + disk.disk_id + " of " + run.link.name, 0, disk.size);
        auto streamed = co_await rt::attempt<AppError>(stream_disk_image(context, disk, folder / files[i]));
        if (!streamed && watch) {
            // The job's own failure is why its stream broke.
            std::lock_guard lock(watch->error_mutex);
            if (!watch->error.empty()) throw AppError::sync(watch->error);
        }
        if (!streamed) throw streamed.failure();
        image.bytes += *streamed;
    }
    auto finished = co_await unless_cancelled(run.cancel, agent::finish_job(channel, job.id, run.job_call_limit));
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

// A disk the image file cannot hold is refused before any of it is read.
void check_job_sizes(const agent::Job& job) {
    for (const auto& disk : job.disks) try {
            Qcow2Writer::check_size(disk.size);
        } catch (const TextError& e) {
            throw AppError::sync("Packing " + disk.disk_id + " failed: " + e.text());
        }
}

// The job's watch beside its disk streams, when the collector runs more than one call at a time:
// with one, the watch would hold the disk streams behind it.
rt::awaitable<std::shared_ptr<JobWatch>> start_watch(grpc::Channel& channel, const agent::Job& job) {
    if (channel.server_stream_limit() < 2) co_return nullptr;
    auto watch = std::make_shared<JobWatch>();
    auto stream = co_await rt::attempt<AppError>(agent::watch_job(channel, job.id));
    if (stream)  // else the job is imaged without its progress
        asio::co_spawn(co_await asio::this_coro::executor, watch_image_job(std::move(*stream), watch), asio::detached);
    co_return watch;
}

// The started job imaged into `folder`, described and checksummed.
rt::awaitable<CollectorImage> image_started_job(const CollectorImageRun& run, grpc::Channel& channel,
                                                const plans::CollectorInfo& host, const agent::ImageRequest& request,
                                                const agent::Job& job, fs::path folder, std::string folder_name) {
    check_job_disks(request, job);
    check_job_sizes(job);
    auto watch = co_await start_watch(channel, job);
    const auto files = disk_file_names(job.disks);
    CollectorImage image = co_await pack_job(run, channel, job, files, folder, watch);
    image.folder = folder;
    image.folder_name = std::move(folder_name);
    auto json = machine_json(host, job, files, image.notes, std::chrono::system_clock::now());
    co_await rt::run_blocking([&] {
        write_file_in_place(folder / "machine.json", json);
        sha256_files(folder);
    });
    co_return image;
}

// After a failure of a started job: the job cancelled on the collector, the image folder removed.
rt::awaitable<void> undo_started_job(grpc::Channel& channel, std::string job_id,
                                     std::chrono::steady_clock::duration limit, fs::path folder) {
    // Not stopped by the run's cancel, which is often why it is sent, but bounded: a collector
    // that does not answer must not keep the run from ending.
    co_await rt::attempt_text<std::exception>(agent::cancel_job(channel, std::move(job_id), limit));
    co_await rt::run_blocking([&folder] { remove_work_folder(folder); });
}

// Fails with "Cancelled." `grace` after the run's cancel.
rt::awaitable<void> cancelled_after(backup::CancelSignal cancel, std::chrono::steady_clock::duration grace) {
    co_await cancel.wait();
    co_await rt::sleep_for(grace);
    throw AppError::sync("Cancelled.");
}

// StartImage takes the snapshots. A cancel meanwhile leaves the collector a grace to answer, so
// that the job it started is known and cancelled there instead of left running.
rt::awaitable<agent::Job> start_job(const CollectorImageRun& run, grpc::Channel& channel,
                                    const agent::ImageRequest& request) {
    auto started = co_await rt::attempt<AppError>(run_beside(agent::start_image(channel, request, run.job_call_limit),
                                                             cancelled_after(run.cancel, run.start_grace)));
    if (!run.cancel.fired()) {
        if (!started) throw started.failure();
        co_return std::move(*started);
    }
    if (started) co_await rt::attempt_text<std::exception>(agent::cancel_job(channel, started->id, run.cleanup_limit));
    throw AppError::sync("Cancelled.");
}

}  // namespace

rt::awaitable<CollectorImage> image_through_collector(CollectorImageRun run) {
    report(run.progress, "Connecting to " + run.link.name, 0, 0);
    auto client = co_await unless_cancelled(run.cancel, agent::connect_to_link(run.link, run.identity, run.settings));
    auto& channel = client->channel();
    const plans::CollectorInfo host = co_await unless_cancelled(run.cancel, client->info());
    const agent::ImageRequest request = agent::image_request_from_source(run.source);
    auto check = co_await unless_cancelled(run.cancel, agent::check_image(channel, request));
    if (!check.ok) throw AppError::sync(join(check.problems, " "));
    report(run.progress, "Taking snapshots on the server", 0, 0);
    const agent::Job job = co_await start_job(run, channel, request);

    // From here on the job exists on the server: any failure cancels it and removes the folder.
    const std::string folder_name = image_folder_name(host, run.link);
    const fs::path folder = run.staging / folder_name;
    co_return co_await rt::undone_on_failure(
        with_app_failure(image_started_job(run, channel, host, request, job, folder, folder_name),
                         "The image could not be made."),
        [&] { return undo_started_job(channel, job.id, run.cleanup_limit, folder); });
}

}  // namespace av::sources
