/*
 * Turns transfer jobs into JSON and back through codecs and one field table per record. Writing
 * copies a job into `StoredJob`, which spreads the kind variant over optional keys; reading
 * decodes that form, picks the kind from the keys present and moves the `TransferJob` part out.
 * Bad values raise `DecodeFailure` inside the codecs, and `transfer_job_from_json` turns it into
 * `AppError`. Members without a table entry are not stored and come back with their defaults,
 * except the speed meter, which is made anew.
 */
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
        // Failed is the one status with data: an object with exactly that key, such as {"Failed":
        // "timeout"}. An object with a second key matches none of the cases and ends in the throw
        // below.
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

// `made_this_run` has no entry, so a source read back holds false and
// `verify_copy_profile_identity` refuses to run its copy or restore.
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

// `source_url` and `headers` have no entry, so an import read back from the journal has neither.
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

// The key is written in camel case, unlike those of the other records. It is part of the stored
// form: under another name, journals already written could not be read.
template <>
struct JsonRecord<AmbrelTarget> {
    static constexpr std::string_view expected = "AmbrelTarget";
    static constexpr auto fields = std::tuple{field::required("projectId", &AmbrelTarget::project_id)};
};

namespace {

// A job as the JSON form holds it: the kind spread over the four keys of its records.
struct StoredJob : TransferJob {
    std::optional<UrlSource> url_import;
    std::optional<SyncSource> sync_source;
    std::optional<RemoteSource> remote_source;
    std::optional<RestoreGuard> restore_guard;
};

// A pointer such as `&TransferJob::id` has the base class in its type, even when it is named
// through `StoredJob`. Giving both template arguments explicitly lets it convert to a member
// pointer of `StoredJob`, so that all entries of the table below belong to one record type.
template <typename M>
constexpr auto required(std::string_view key, M TransferJob::*member) {
    return field::required<StoredJob, M>(key, member);
}
template <typename M>
constexpr auto optional(std::string_view key, std::optional<M> TransferJob::*member) {
    return field::optional<StoredJob, M>(key, member);
}

}  // namespace

template <>
struct JsonRecord<StoredJob> {
    static constexpr std::string_view expected = "TransferJob";
    // The order of the entries is the order of the keys in the JSON. The `kind` variant is left
    // out because the four `StoredJob` members carry it. `speed_meter`, `download_destination` and
    // `scanned_origin` are left out because they live in memory only.
    static constexpr auto fields = std::tuple{
        field::optional("url_import", &StoredJob::url_import),
        optional("multipart", &TransferJob::multipart),
        optional("phase", &TransferJob::phase),
        required("id", &TransferJob::id),
        required("profile_id", &TransferJob::profile_id),
        required("bucket", &TransferJob::bucket),
        optional("bucket_region", &TransferJob::bucket_region),
        required("key", &TransferJob::key),
        required("local_path", &TransferJob::local_path),
        field::optional("sync_source", &StoredJob::sync_source),
        field::optional("remote_source", &StoredJob::remote_source),
        field::optional("restore_guard", &StoredJob::restore_guard),
        optional("ambrel", &TransferJob::ambrel),
        optional("bandwidth_limit", &TransferJob::bandwidth_limit),
        required("transfer_type", &TransferJob::transfer_type),
        required("status", &TransferJob::status),
        required("total_bytes", &TransferJob::total_bytes),
        required("processed_bytes", &TransferJob::processed_bytes),
        field::defaulted<StoredJob, double>("bytes_per_second", &TransferJob::bytes_per_second),
        required("created_at", &TransferJob::created_at),
        optional("finished_at", &TransferJob::finished_at),
        optional("parent_group_id", &TransferJob::parent_group_id),
        optional("group_name", &TransferJob::group_name),
        required("is_group_root", &TransferJob::is_group_root),
    };
};

namespace {

// A text in double quotes as the status text shows it: quote and backslash behind a backslash;
// line feed, carriage return, tab and NUL as \n, \r, \t and \0; other control bytes as \u{hex}.
std::string debug_quoted(const std::string& s) {
    std::string out = "\"";
    // The unsigned type matters: where plain char is signed, UTF-8 bytes from 0x80 up would be
    // negative, pass the `c < 0x20` test and be escaped. As it is, they are copied unchanged and
    // accented letters stay readable.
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
    // The message is quoted and escaped, so a failure text of two lines still gives one: a, line
    // feed, b becomes Failed("a\nb") with a visible backslash and n.
    case Kind::Failed: return "Failed(" + debug_quoted(message_) + ")";
    case Kind::Paused: return "Paused";
    case Kind::Cancelled: return "Cancelled";
    }
    // Reached only for a value outside the enumeration, as each `Kind` returns above.
    return "";
}

// The `ambrel` test is needed besides the kind: a job with a cloud target can still hold a
// `PlainTransfer`, yet it does not go through the plain upload.
bool is_plain_upload(const TransferJob& j) { return j.transfer_type == TransferType::Upload && !j.ambrel && j.plain(); }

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
    // Later copies of the job share this meter through the pointer. `run_remote_copy` uses it
    // without a null check, so a job must have one from the start.
    j.speed_meter = std::make_shared<SpeedMeter>();
    return j;
}

Json transfer_status_to_json(const TransferStatus& status) {
    switch (status.kind()) {
    case TransferStatus::Kind::Pending: return "Pending";
    case TransferStatus::Kind::InProgress: return "InProgress";
    case TransferStatus::Kind::Completed: return "Completed";
    // The double braces make an object with one key, not an array.
    // `JsonCodec<TransferStatus>::read` accepts just this shape, so the two must change together.
    case TransferStatus::Kind::Failed: return Json{{"Failed", status.message()}};
    case TransferStatus::Kind::Paused: return "Paused";
    case TransferStatus::Kind::Cancelled: return "Cancelled";
    }
    return Json();
}

namespace {

StoredJob stored_form(const TransferJob& job) {
    // The whole job is copied into the base part; the four empty braces leave the kind's keys
    // absent until the visit below fills those that apply.
    StoredJob stored{job, {}, {}, {}, {}};
    // A `PlainTransfer` matches none of the branches, so all four keys stay absent, which
    // `kind_of` reads back as a plain transfer. Its `may_replace` is thereby not stored: after a
    // reload it is empty, and the key must be free.
    std::visit(
        [&](const auto& kind) {
            using Kind = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<Kind, UrlSource>) stored.url_import = kind;
            if constexpr (std::is_same_v<Kind, SyncSource>) stored.sync_source = kind;
            if constexpr (std::is_same_v<Kind, RemoteSource>) stored.remote_source = kind;
            // A restore needs both keys. With the source alone, `kind_of` would read it back as an
            // ordinary copy.
            if constexpr (std::is_same_v<Kind, VersionRestore>) {
                stored.remote_source = kind.source;
                stored.restore_guard = kind.guard;
            }
        },
        job.kind);
    return stored;
}

// The kind the stored keys name. The program writes at most one of them (a restore two); should
// a journal hold more, the first that the run would have taken wins. A guard without a source
// guards nothing: such a job stays a plain upload, which replaces nothing.
TransferKind kind_of(StoredJob& stored) {
    if (stored.url_import) return std::move(*stored.url_import);
    // Tested before the lone source; in the other order a restore would come back as a copy and
    // lose its guard.
    if (stored.remote_source && stored.restore_guard)
        return VersionRestore{std::move(*stored.remote_source), std::move(*stored.restore_guard)};
    if (stored.remote_source) return std::move(*stored.remote_source);
    if (stored.sync_source) return std::move(*stored.sync_source);
    return PlainTransfer{};
}

}  // namespace

Json transfer_job_to_json(const TransferJob& j) { return record_to_json(stored_form(j)); }

TransferJob transfer_job_from_json(const Json& value) {
    try {
        auto stored = record_from_json<StoredJob>(value);
        // The table has no entry for the kind, so up to here it is the default `PlainTransfer`. It
        // must be set before the next line moves the base part out, or an import or copy would
        // turn into a plain transfer.
        stored.kind = kind_of(stored);
        // The cast takes only the `TransferJob` part; the four extra members, whose contents
        // `kind_of` has moved from, end with `stored`.
        TransferJob job = std::move(static_cast<TransferJob&>(stored));
        job.speed_meter = std::make_shared<SpeedMeter>();
        return job;
    } catch (const DecodeFailure& e) {
        throw AppError::serialization(e.reason);
    }
}

std::string transfer_jobs_to_text(const std::vector<TransferJob>& jobs) {
    Json list = Json::array();
    for (const auto& j : jobs) list.push_back(transfer_job_to_json(j));
    // Serializing can throw for a string that is not valid UTF-8, which shows only here, when the
    // tree becomes text. It leaves as the same `AppError` as the other failures.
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
    // One entry that cannot be decoded throws and gives up the whole list; no entry is skipped, so
    // a caller gets all jobs or none.
    for (const auto& item : list) jobs.push_back(transfer_job_from_json(item));
    return jobs;
}

// A subset of the job for frequent updates. The id is under `job_id` here but under `id` in the
// full record. The two optional values go through their codecs, so their keys are present even
// when the values are absent.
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
