// The transfer record and the records it carries, with their JSON form. The same form is the
// journal "transfers.json", the payload of "transfer-added" and the answer of `list_transfers`:
// compact, keys in declaration order, every key written (absent values as null). Reading ignores
// unknown keys, refuses repeated ones, and accepts a missing key only where a default is given.
#pragma once
#include "base/json.hpp"
#include "storage/versions.hpp"
#include "transfer/local_paths.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace av {

struct SpeedMeter;
struct DownloadDestination;

enum class TransferType { Upload, Download };

class TransferStatus {
public:
    enum class Kind { Pending, InProgress, Completed, Failed, Paused, Cancelled };

    TransferStatus() = default;
    static TransferStatus pending() { return TransferStatus(Kind::Pending); }
    static TransferStatus in_progress() { return TransferStatus(Kind::InProgress); }
    static TransferStatus completed() { return TransferStatus(Kind::Completed); }
    static TransferStatus failed(std::string message);
    static TransferStatus paused() { return TransferStatus(Kind::Paused); }
    static TransferStatus cancelled() { return TransferStatus(Kind::Cancelled); }

    Kind kind() const noexcept { return kind_; }
    // The failure text; empty for every other status.
    const std::string& message() const noexcept { return message_; }
    // Completed, Failed and Cancelled.
    bool is_final() const noexcept;
    // Pending, InProgress, Completed, Failed("…"), Paused, Cancelled: the form messages show.
    std::string text() const;

    friend bool operator==(const TransferStatus&, const TransferStatus&) = default;

private:
    explicit TransferStatus(Kind kind) : kind_(kind) {}
    Kind kind_ = Kind::Pending;
    std::string message_;
};

struct UploadedPart {
    std::int32_t number = 0;
    std::string etag;
    friend bool operator==(const UploadedPart&, const UploadedPart&) = default;
};

// The saved state of a multipart upload in progress, so that it can continue after a restart.
struct MultipartResume {
    std::string upload_id;
    std::uint64_t part_size = 0;
    std::uint64_t file_size = 0;
    std::optional<std::int64_t> modified_ms;
    std::vector<UploadedPart> completed;
    friend bool operator==(const MultipartResume&, const MultipartResume&) = default;
};

// The source object of a copy between profiles or of a version restore.
struct RemoteSource {
    std::string profile_id;
    std::string profile_identity;      // client key of the source profile when queued
    std::string destination_identity;  // client key of the destination profile when queued
    std::string bucket;
    std::string region;
    std::string key;
    std::optional<std::string> etag;
    std::optional<std::string> version_id;
    std::uint64_t size = 0;
    // In memory only: made by this run of the program (false when read back from the journal).
    bool made_this_run = false;
};

// The local source of a folder-sync upload, as the preview saw it.
struct SyncSource {
    std::string profile_identity;
    std::filesystem::path root;
    std::filesystem::path relative;
    std::string sha256;
    std::uint64_t size = 0;
    std::optional<std::string> expected_etag;
    bool made_this_run = false;  // in memory only
};

// The source of a web import. The URL and its headers stay in memory only: they may carry
// credentials and never reach the journal or the page.
struct UrlSource {
    std::uint8_t max_attempts = 3;
    std::uint64_t max_bytes = 0;
    std::optional<std::string> sha256;
    std::optional<std::string> expected_etag;
    std::string profile_identity;
    std::optional<std::string> source_url;       // in memory only
    std::map<std::string, std::string> headers;  // in memory only
};

// The cloud-account side of a job; its presence alone routes the job to the cloud transfer.
struct AmbrelTarget {
    std::string project_id;
};

// A restore of an older version: a copy of it over the current object, only while that is still
// the version the user confirmed.
struct VersionRestore {
    RemoteSource source;
    RestoreGuard guard;
};

// Stands for any version in `PlainTransfer::may_replace`.
inline constexpr const char* kAnyVersion = "*";

// An upload of a local file or a download, with nothing else attached.
struct PlainTransfer {
    // In memory only: what the upload may replace. None: the key must be free. An ETag: only that
    // version, the one the user was asked about. `kAnyVersion`: whatever the key holds when the
    // upload runs (a command told to overwrite).
    std::optional<std::string> may_replace;
};

// What a job is; in the JSON form each but the plain kind is its own key (a restore is a remote
// source with a restore guard).
using TransferKind = std::variant<PlainTransfer, UrlSource, RemoteSource, SyncSource, VersionRestore>;

struct TransferJob {
    TransferKind kind;
    std::optional<MultipartResume> multipart;
    std::optional<std::string> phase;
    std::string id;
    std::string profile_id;
    std::string bucket;
    std::optional<std::string> bucket_region;
    std::string key;
    std::string local_path;
    std::optional<AmbrelTarget> ambrel;
    std::optional<std::uint64_t> bandwidth_limit;
    TransferType transfer_type = TransferType::Upload;
    TransferStatus status;
    std::uint64_t total_bytes = 0;
    std::uint64_t processed_bytes = 0;
    double bytes_per_second = 0;
    std::int64_t created_at = 0;
    std::optional<std::int64_t> finished_at;
    std::optional<std::string> parent_group_id;
    std::optional<std::string> group_name;
    bool is_group_root = false;

    // In memory only; copies of a job share them. A job read back after a restart has no scanned
    // origin and opens its path as given.
    std::shared_ptr<SpeedMeter> speed_meter;
    std::shared_ptr<const DownloadDestination> download_destination;
    std::shared_ptr<const ScannedOrigin> scanned_origin;

    // The kind's record, or null for a job of another kind. The remote source is a copy's or a
    // restore's.
    const PlainTransfer* plain() const { return std::get_if<PlainTransfer>(&kind); }
    PlainTransfer* plain() { return std::get_if<PlainTransfer>(&kind); }
    const UrlSource* url_import() const { return std::get_if<UrlSource>(&kind); }
    UrlSource* url_import() { return std::get_if<UrlSource>(&kind); }
    const SyncSource* sync_source() const { return std::get_if<SyncSource>(&kind); }
    SyncSource* sync_source() { return std::get_if<SyncSource>(&kind); }
    const RemoteSource* remote_source() const { return const_cast<TransferJob*>(this)->remote_source(); }
    RemoteSource* remote_source() {
        if (auto* restore = std::get_if<VersionRestore>(&kind)) return &restore->source;
        return std::get_if<RemoteSource>(&kind);
    }
    const RestoreGuard* restore_guard() const {
        auto* restore = std::get_if<VersionRestore>(&kind);
        return restore ? &restore->guard : nullptr;
    }
};

// A new Pending job with a fresh id, created now, everything optional absent.
TransferJob new_transfer_job(TransferType type, std::string profile_id, std::string bucket,
                             std::optional<std::string> bucket_region, std::string key, std::string local_path,
                             std::uint64_t total_bytes);

// An upload of a local file with nothing else attached: the only kind that continues a
// multipart upload after a restart.
bool is_plain_upload(const TransferJob& job);

// JSON forms. Writing throws AppError (SerializationError) for a path that is not valid UTF-8;
// reading throws AppError (SerializationError) naming the problem.
Json transfer_job_to_json(const TransferJob& job);
TransferJob transfer_job_from_json(const Json& value);
Json transfer_status_to_json(const TransferStatus& status);
// A job list written as one compact JSON array.
std::string transfer_jobs_to_text(const std::vector<TransferJob>& jobs);
std::vector<TransferJob> transfer_jobs_from_text(std::string_view text);

// The payload of "transfer-update".
Json transfer_update_json(const TransferJob& job);

}  // namespace av
