// Images of a collector's server: the collector snapshots the chosen disks and streams each one
// (data and zero runs, in order) into a local qcow2 file; "machine.json" describes the image and
// SHA256SUMS lists every file beside it. The job on the server is finished on success and
// cancelled after any failure once it started, and then the image folder is removed.
#pragma once
#include "agent/collector.hpp"
#include "agent/disk_stream.hpp"
#include "backup/engines/cancel.hpp"
#include "backup/plans/collector_views.hpp"
#include "backup/plans/records.hpp"
#include "backup/sources/images/server_images.hpp"
#include "platform/runtime/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace av::sources {

struct DiskLabel {
    std::string id;
    std::string label;  // "500.1 GB", with " · " and the reason for a disk the collector cannot image
    friend bool operator==(const DiskLabel&, const DiskLabel&) = default;
};

// The disks of the collector's server as the plan editor lists them, in the server's order.
std::vector<DiskLabel> collector_disk_labels(const std::vector<plans::DiskView>& disks);

struct CollectorImage {
    std::filesystem::path folder;  // inside the staging folder
    std::string folder_name;
    std::vector<std::string> notes;
    std::uint64_t bytes = 0;  // the image files' sizes
};

// What one disk stream needs besides the disk. Tests shorten the report interval.
struct DiskStreamContext {
    grpc::Channel& channel;
    std::string job_id;
    backup::CancelSignal cancel;
    std::function<void(std::uint64_t position)> progress;  // at most once per `report_every`
    std::chrono::steady_clock::duration report_every = std::chrono::seconds(1);
    // A collector that keeps the connection but sends no chunk for so long has stalled.
    std::chrono::steady_clock::duration idle_limit = std::chrono::minutes(10);
};

// Streams one disk of the job into a new qcow2 file; the file's length. Throws AppError (Sync)
// with the disk's failure text; a file that failed is left for the caller to remove.
rt::awaitable<std::uint64_t> stream_disk_image(DiskStreamContext& context, const agent::JobDisk& disk,
                                               std::filesystem::path file);

// The file names of the job's disks in the image folder, in the job's order: the disk id as a
// file stem with ".qcow2", and "-2", "-3"... added when two ids reduce to the same stem.
std::vector<std::string> disk_file_names(const std::vector<agent::JobDisk>& disks);

// The image folder's name: the server's host name (the link's name when it is blank), "/" as "-",
// as a file stem.
std::string image_folder_name(const plans::CollectorInfo& host, const plans::CollectorLink& link);

// "machine.json" as written into the image folder (keys sorted, two-space indentation).
std::string machine_json(const plans::CollectorInfo& host, const agent::Job& started,
                         const std::vector<std::string>& files, const std::vector<std::string>& notes,
                         std::chrono::system_clock::time_point packed_at);

struct CollectorImageRun {
    plans::CollectorLink link;
    agent::ClientIdentity identity;
    plans::ImageSource source;
    std::filesystem::path staging;
    ImageProgress progress;
    backup::CancelSignal cancel;
    grpc::ChannelSettings settings = agent::collector_channel_settings();
    std::chrono::steady_clock::duration report_every = std::chrono::seconds(1);
    // StartImage takes the snapshots and Finish removes them: longer than other calls.
    std::chrono::steady_clock::duration job_call_limit = std::chrono::minutes(30);
    // The Cancel sent after a failure or the run's cancel.
    std::chrono::steady_clock::duration cleanup_limit = std::chrono::seconds(20);
    // A run cancelled while the snapshots are taken waits so long for the job StartImage names,
    // to cancel it on the server.
    std::chrono::steady_clock::duration start_grace = std::chrono::seconds(10);
    std::chrono::steady_clock::duration disk_idle_limit = std::chrono::minutes(10);
};

// Connects, checks, starts the job, streams every disk (follows the job's progress beside them
// when the collector runs more than one call at a time), finishes the job and writes the folder's
// description and checksums. Throws AppError with the user-facing text; the run's cancel stops
// every step that waits on the collector ("Cancelled.").
rt::awaitable<CollectorImage> image_through_collector(CollectorImageRun run);

}  // namespace av::sources
