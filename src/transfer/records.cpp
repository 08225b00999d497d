#include "transfer/records.hpp"

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/ids.hpp"
#include "base/json_fields.hpp"
#include "transfer/speed.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

namespace av {

template <>
struct JsonCodec<TransferType> {
    static Json write(TransferType t) { return t == TransferType::Upload ? "Upload" : "Download"; }
    static TransferType read(const Json& v) {
        if (v == "Upload") return TransferType::Upload;
        if (v == "Download") return TransferType::Download;
        throw DecodeFailure{"unknown variant " + json::describe_value(v) + ", expected `Upload` or `Download`"};
    }
};

template <>
struct JsonCodec<TransferStatus> {
    static Json write(const TransferStatus& status) { return transfer_status_to_json(status); }
    static TransferStatus read(const Json& v) {
        if (v.is_object() && v.size() == 1 && v.contains("Failed"))
            return TransferStatus::failed(decode_value<std::string>(v["Failed"]));
        if (v == "Pending") return TransferStatus::pending();
        if (v == "InProgress") return TransferStatus::in_progress();
        if (v == "Completed") return TransferStatus::completed();
        if (v == "Paused") return TransferStatus::paused();
        if (v == "Cancelled") return TransferStatus::cancelled();
        throw DecodeFailure{"unknown transfer status " + json::describe_value(v)};
    }
};

template <>
struct JsonRecord<UploadedPart> {
    static constexpr std::string_view expected = "UploadedPart";
    static constexpr auto fields = std::tuple{
        field::required("number", &UploadedPart::number),
        field::required("etag", &UploadedPart::etag),
    };
};

template <>
struct JsonRecord<MultipartResume> {
    static constexpr std::string_view expected = "MultipartResume";
    static constexpr auto fields = std::tuple{
        field::required("upload_id", &MultipartResume::upload_id),
        field::required("part_size", &MultipartResume::part_size),
        field::required("file_size", &MultipartResume::file_size),
        field::optional("modified_ms", &MultipartResume::modified_ms),
        field::defaulted("completed", &MultipartResume::completed),
    };
};

template <>
struct JsonRecord<RemoteSource> {
    static constexpr std::string_view expected = "RemoteSource";
    static constexpr auto fields = std::tuple{
        field::required("profile_id", &RemoteSource::profile_id),
        field::required("profile_identity", &RemoteSource::profile_identity),
        field::required("destination_identity", &RemoteSource::destination_identity),
        field::required("bucket", &RemoteSource::bucket),
        field::required("region", &RemoteSource::region),
        field::required("key", &RemoteSource::key),
        // A source without ETag cannot be copied, but it must not make the journal unreadable.
        field::optional("etag", &RemoteSource::etag),
        field::optional("version_id", &RemoteSource::version_id),
        field::required("size", &RemoteSource::size),
    };
};

template <>
struct JsonRecord<SyncSource> {
    static constexpr std::string_view expected = "SyncSource";
    static constexpr auto fields = std::tuple{
        field::required("profile_identity", &SyncSource::profile_identity),
        field::required("root", &SyncSource::root),
        field::required("relative", &SyncSource::relative),
        field::required("sha256", &SyncSource::sha256),
        field::required("size", &SyncSource::size),
        field::optional("expected_etag", &SyncSource::expected_etag),
    };
};

template <>
struct JsonRecord<UrlSource> {
    static constexpr std::string_view expected = "UrlSource";
    static constexpr auto fields = std::tuple{
        field::defaulted("max_attempts", &UrlSource::max_attempts),
        field::required("max_bytes", &UrlSource::max_bytes),
        field::optional("sha256", &UrlSource::sha256),
        field::optional("expected_etag", &UrlSource::expected_etag),
        field::required("profile_identity", &UrlSource::profile_identity),
    };
};

template <>
struct JsonRecord<AmbrelTarget> {
    static constexpr std::string_view expected = "AmbrelTarget";
    static constexpr auto fields = std::tuple{field::required("projectId", &AmbrelTarget::project_id)};
};

template <>
struct JsonRecord<TransferJob> {
    static constexpr std::string_view expected = "TransferJob";
    static constexpr auto fields = std::tuple{
        field::optional("url_import", &TransferJob::url_import),
        field::optional("multipart", &TransferJob::multipart),
        field::optional("phase", &TransferJob::phase),
        field::required("id", &TransferJob::id),
        field::required("profile_id", &TransferJob::profile_id),
        field::required("bucket", &TransferJob::bucket),
        field::optional("bucket_region", &TransferJob::bucket_region),
        field::required("key", &TransferJob::key),
        field::required("local_path", &TransferJob::local_path),
        field::optional("sync_source", &TransferJob::sync_source),
        field::optional("remote_source", &TransferJob::remote_source),
        field::optional("restore_guard", &TransferJob::restore_guard),
        field::optional("ambrel", &TransferJob::ambrel),
        field::optional("bandwidth_limit", &TransferJob::bandwidth_limit),
        field::required("transfer_type", &TransferJob::transfer_type),
        field::required("status", &TransferJob::status),
        field::required("total_bytes", &TransferJob::total_bytes),
        field::required("processed_bytes", &TransferJob::processed_bytes),
        field::defaulted("bytes_per_second", &TransferJob::bytes_per_second),
        field::required("created_at", &TransferJob::created_at),
        field::optional("finished_at", &TransferJob::finished_at),
        field::optional("parent_group_id", &TransferJob::parent_group_id),
        field::optional("group_name", &TransferJob::group_name),
        field::required("is_group_root", &TransferJob::is_group_root),
    };
};

namespace {

// A text in double quotes as the status text shows it: quote and backslash behind a backslash;
// line feed, carriage return, tab and NUL as \n, \r, \t and \0; other control bytes as \u{hex}.
std::string debug_quoted(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char buf[12];
                std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

}  // namespace

TransferStatus TransferStatus::failed(std::string message) {
    TransferStatus s(Kind::Failed);
    s.message_ = std::move(message);
    return s;
}

bool TransferStatus::is_final() const noexcept {
    return kind_ == Kind::Completed || kind_ == Kind::Failed || kind_ == Kind::Cancelled;
}

std::string TransferStatus::text() const {
    switch (kind_) {
    case Kind::Pending: return "Pending";
    case Kind::InProgress: return "InProgress";
    case Kind::Completed: return "Completed";
    case Kind::Failed: return "Failed(" + debug_quoted(message_) + ")";
    case Kind::Paused: return "Paused";
    case Kind::Cancelled: return "Cancelled";
    }
    return "";
}

bool is_plain_upload(const TransferJob& j) {
    return j.transfer_type == TransferType::Upload && !j.ambrel && !j.sync_source && !j.remote_source &&
           !j.url_import && !j.restore_guard;
}

TransferJob new_transfer_job(TransferType type, std::string profile_id, std::string bucket,
                             std::optional<std::string> bucket_region, std::string key, std::string local_path,
                             std::uint64_t total_bytes) {
    TransferJob j;
    j.id = new_uuid_v4();
    j.transfer_type = type;
    j.profile_id = std::move(profile_id);
    j.bucket = std::move(bucket);
    j.bucket_region = std::move(bucket_region);
    j.key = std::move(key);
    j.local_path = std::move(local_path);
    j.total_bytes = total_bytes;
    j.status = TransferStatus::pending();
    j.created_at = unix_millis_now();
    j.speed_meter = std::make_shared<SpeedMeter>();
    return j;
}

Json transfer_status_to_json(const TransferStatus& status) {
    switch (status.kind()) {
    case TransferStatus::Kind::Pending: return "Pending";
    case TransferStatus::Kind::InProgress: return "InProgress";
    case TransferStatus::Kind::Completed: return "Completed";
    case TransferStatus::Kind::Failed: return Json{{"Failed", status.message()}};
    case TransferStatus::Kind::Paused: return "Paused";
    case TransferStatus::Kind::Cancelled: return "Cancelled";
    }
    return Json();
}

Json transfer_job_to_json(const TransferJob& j) { return record_to_json(j); }

TransferJob transfer_job_from_json(const Json& value) {
    try {
        auto job = record_from_json<TransferJob>(value);
        job.speed_meter = std::make_shared<SpeedMeter>();
        return job;
    } catch (const DecodeFailure& e) {
        throw AppError::serialization(e.reason);
    }
}

std::string transfer_jobs_to_text(const std::vector<TransferJob>& jobs) {
    Json list = Json::array();
    for (const auto& j : jobs) list.push_back(transfer_job_to_json(j));
    try {
        return list.dump();
    } catch (const Json::exception& e) {
        throw AppError::serialization(e.what());
    }
}

std::vector<TransferJob> transfer_jobs_from_text(std::string_view text) {
    Json list = json::parse_strict(text);
    if (!list.is_array())
        throw AppError::serialization("invalid type: " + json::describe_value(list) + ", expected a sequence");
    std::vector<TransferJob> jobs;
    jobs.reserve(list.size());
    for (const auto& item : list) jobs.push_back(transfer_job_from_json(item));
    return jobs;
}

Json transfer_update_json(const TransferJob& j) {
    return Json{{"phase", JsonCodec<std::optional<std::string>>::write(j.phase)},
                {"job_id", j.id},
                {"bytes_per_second", j.bytes_per_second},
                {"processed_bytes", j.processed_bytes},
                {"total_bytes", j.total_bytes},
                {"status", transfer_status_to_json(j.status)},
                {"finished_at", JsonCodec<std::optional<std::int64_t>>::write(j.finished_at)}};
}

}  // namespace av
