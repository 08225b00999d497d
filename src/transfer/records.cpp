#include "transfer/records.hpp"

#include "base/command_args.hpp"
#include "base/error.hpp"
#include "transfer/speed.hpp"


#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

namespace av {
namespace {

struct ReadError {
    std::string text;
};

[[noreturn]] void fail(std::string text) { throw ReadError{std::move(text)}; }

// Reads one JSON object field by field with the record rules: a missing key is an error unless a
// default is given, null means absent for optional fields, wrong types and ranges are errors.
class Fields {
public:
    Fields(const Json& value, const char* record) : value_(value), record_(record) {
        if (!value.is_object()) fail(std::string("invalid type: ") + json::describe_value(value) + ", expected " + record);
    }

    const Json* find(const char* key) const {
        auto it = value_.find(key);
        return it == value_.end() ? nullptr : &*it;
    }

    const Json& need(const char* key) const {
        const Json* v = find(key);
        if (!v) fail(std::string("missing field `") + key + "` in " + record_);
        return *v;
    }

    // A present, non-null value, or nothing.
    const Json* optional(const char* key) const {
        const Json* v = find(key);
        return v && !v->is_null() ? v : nullptr;
    }

    template <typename T, typename F>
    std::optional<T> opt(const char* key, F read) const {
        const Json* v = optional(key);
        if (!v) return std::nullopt;
        return read(*v, key);
    }

private:
    const Json& value_;
    const char* record_;
};

[[noreturn]] void wrong(const Json& v, const char* key, const char* expected) {
    fail("invalid type: " + json::describe_value(v) + ", expected " + expected + " for `" + key + "`");
}

std::string text(const Json& v, const char* key) {
    if (!v.is_string()) wrong(v, key, "a string");
    return v.get<std::string>();
}

bool boolean(const Json& v, const char* key) {
    if (!v.is_boolean()) wrong(v, key, "a boolean");
    return v.get<bool>();
}

template <typename T>
T integer(const Json& v, const char* key) {
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(u);
    } else if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        if constexpr (std::is_signed_v<T>) {
            if (i >= std::numeric_limits<T>::min() && i <= std::numeric_limits<T>::max()) return static_cast<T>(i);
        } else if (i >= 0 && static_cast<std::uint64_t>(i) <= std::numeric_limits<T>::max()) {
            return static_cast<T>(i);
        }
    } else {
        wrong(v, key, "an integer");
    }
    fail("invalid value: " + json::describe_value(v) + " out of range for `" + key + "`");
}

double finite_number(const Json& v, const char* key) {
    if (!v.is_number()) wrong(v, key, "a number");
    double d = v.get<double>();
    if (!std::isfinite(d)) fail(std::string("invalid value for `") + key + "`");
    return d;
}

const auto u64 = integer<std::uint64_t>;
const auto i64 = integer<std::int64_t>;

Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }
template <typename T>
Json opt_json(const std::optional<T>& v) {
    return v ? Json(*v) : Json();
}

std::string path_text(const std::filesystem::path& p) {
    const std::string& s = p.native();
    // The JSON writer can carry only valid UTF-8.
    Json probe(s);
    try {
        (void)probe.dump();
    } catch (const Json::exception&) {
        throw AppError::serialization("path contains invalid UTF-8 characters");
    }
    return s;
}

// ------------------------------------------------------------------------------------------
// Records

Json to_json(const UploadedPart& p) { return Json{{"number", p.number}, {"etag", p.etag}}; }

UploadedPart uploaded_part(const Json& v) {
    Fields f(v, "UploadedPart");
    return {integer<std::int32_t>(f.need("number"), "number"), text(f.need("etag"), "etag")};
}

Json to_json(const MultipartResume& m) {
    Json completed = Json::array();
    for (const auto& p : m.completed) completed.push_back(to_json(p));
    return Json{{"upload_id", m.upload_id},
                {"part_size", m.part_size},
                {"file_size", m.file_size},
                {"modified_ms", opt_json(m.modified_ms)},
                {"completed", std::move(completed)}};
}

MultipartResume multipart_resume(const Json& v, const char*) {
    Fields f(v, "MultipartResume");
    MultipartResume m;
    m.upload_id = text(f.need("upload_id"), "upload_id");
    m.part_size = u64(f.need("part_size"), "part_size");
    m.file_size = u64(f.need("file_size"), "file_size");
    m.modified_ms = f.opt<std::int64_t>("modified_ms", i64);
    if (const Json* list = f.find("completed")) {
        if (!list->is_array()) wrong(*list, "completed", "a sequence");
        for (const auto& item : *list) m.completed.push_back(uploaded_part(item));
    }
    return m;
}

RestoreGuard restore_guard(const Json& v, const char*) {
    try {
        return restore_guard_from_json(v);
    } catch (const DecodeFailure& e) {
        fail(e.reason);
    }
}

Json to_json(const RemoteSource& r) {
    return Json{{"profile_id", r.profile_id}, {"profile_identity", r.profile_identity},
                {"destination_identity", r.destination_identity}, {"bucket", r.bucket},
                {"region", r.region}, {"key", r.key}, {"etag", opt_json(r.etag)},
                {"version_id", opt_json(r.version_id)}, {"size", r.size}};
}

RemoteSource remote_source(const Json& v, const char*) {
    Fields f(v, "RemoteSource");
    RemoteSource r;
    r.profile_id = text(f.need("profile_id"), "profile_id");
    r.profile_identity = text(f.need("profile_identity"), "profile_identity");
    r.destination_identity = text(f.need("destination_identity"), "destination_identity");
    r.bucket = text(f.need("bucket"), "bucket");
    r.region = text(f.need("region"), "region");
    r.key = text(f.need("key"), "key");
    // A source without ETag cannot be copied, but it must not make the journal unreadable.
    r.etag = f.opt<std::string>("etag", text);
    r.version_id = f.opt<std::string>("version_id", text);
    r.size = u64(f.need("size"), "size");
    return r;
}

Json to_json(const SyncSource& s) {
    return Json{{"profile_identity", s.profile_identity}, {"root", path_text(s.root)},
                {"relative", path_text(s.relative)}, {"sha256", s.sha256}, {"size", s.size},
                {"expected_etag", opt_json(s.expected_etag)}};
}

SyncSource sync_source(const Json& v, const char*) {
    Fields f(v, "SyncSource");
    SyncSource s;
    s.profile_identity = text(f.need("profile_identity"), "profile_identity");
    s.root = text(f.need("root"), "root");
    s.relative = text(f.need("relative"), "relative");
    s.sha256 = text(f.need("sha256"), "sha256");
    s.size = u64(f.need("size"), "size");
    s.expected_etag = f.opt<std::string>("expected_etag", text);
    return s;
}

Json to_json(const UrlSource& u) {
    return Json{{"max_attempts", u.max_attempts}, {"max_bytes", u.max_bytes}, {"sha256", opt_json(u.sha256)},
                {"expected_etag", opt_json(u.expected_etag)}, {"profile_identity", u.profile_identity}};
}

UrlSource url_source(const Json& v, const char*) {
    Fields f(v, "UrlSource");
    UrlSource u;
    if (const Json* a = f.find("max_attempts")) u.max_attempts = integer<std::uint8_t>(*a, "max_attempts");
    u.max_bytes = u64(f.need("max_bytes"), "max_bytes");
    u.sha256 = f.opt<std::string>("sha256", text);
    u.expected_etag = f.opt<std::string>("expected_etag", text);
    u.profile_identity = text(f.need("profile_identity"), "profile_identity");
    return u;
}

Json to_json(const AmbrelTarget& a) { return Json{{"projectId", a.project_id}}; }

AmbrelTarget ambrel_target(const Json& v, const char*) {
    Fields f(v, "AmbrelTarget");
    return {text(f.need("projectId"), "projectId")};
}

const char* type_name(TransferType t) { return t == TransferType::Upload ? "Upload" : "Download"; }

TransferType transfer_type(const Json& v) {
    if (v == "Upload") return TransferType::Upload;
    if (v == "Download") return TransferType::Download;
    fail("unknown variant " + json::describe_value(v) + ", expected `Upload` or `Download`");
}

TransferStatus transfer_status(const Json& v) {
    if (v.is_object() && v.size() == 1 && v.contains("Failed"))
        return TransferStatus::failed(text(v["Failed"], "Failed"));
    if (v == "Pending") return TransferStatus::pending();
    if (v == "InProgress") return TransferStatus::in_progress();
    if (v == "Completed") return TransferStatus::completed();
    if (v == "Paused") return TransferStatus::paused();
    if (v == "Cancelled") return TransferStatus::cancelled();
    fail("unknown transfer status " + json::describe_value(v));
}

TransferJob read_job(const Json& v) {
    Fields f(v, "TransferJob");
    TransferJob j;
    j.url_import = f.opt<UrlSource>("url_import", url_source);
    j.multipart = f.opt<MultipartResume>("multipart", multipart_resume);
    j.phase = f.opt<std::string>("phase", text);
    j.id = text(f.need("id"), "id");
    j.profile_id = text(f.need("profile_id"), "profile_id");
    j.bucket = text(f.need("bucket"), "bucket");
    j.bucket_region = f.opt<std::string>("bucket_region", text);
    j.key = text(f.need("key"), "key");
    j.local_path = text(f.need("local_path"), "local_path");
    j.sync_source = f.opt<SyncSource>("sync_source", sync_source);
    j.remote_source = f.opt<RemoteSource>("remote_source", remote_source);
    j.restore_guard = f.opt<RestoreGuard>("restore_guard", restore_guard);
    j.ambrel = f.opt<AmbrelTarget>("ambrel", ambrel_target);
    j.bandwidth_limit = f.opt<std::uint64_t>("bandwidth_limit", u64);
    j.transfer_type = transfer_type(f.need("transfer_type"));
    j.status = transfer_status(f.need("status"));
    j.total_bytes = u64(f.need("total_bytes"), "total_bytes");
    j.processed_bytes = u64(f.need("processed_bytes"), "processed_bytes");
    if (const Json* b = f.find("bytes_per_second")) j.bytes_per_second = finite_number(*b, "bytes_per_second");
    j.created_at = i64(f.need("created_at"), "created_at");
    j.finished_at = f.opt<std::int64_t>("finished_at", i64);
    j.parent_group_id = f.opt<std::string>("parent_group_id", text);
    j.group_name = f.opt<std::string>("group_name", text);
    j.is_group_root = boolean(f.need("is_group_root"), "is_group_root");
    j.speed_meter = std::make_shared<SpeedMeter>();
    return j;
}

template <typename T>
Json opt_record(const std::optional<T>& v) {
    return v ? to_json(*v) : Json();
}

// Rust-style debug quoting of a text: quotes, backslashes and control characters escaped.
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

Json transfer_job_to_json(const TransferJob& j) {
    return Json{{"url_import", opt_record(j.url_import)},
                {"multipart", opt_record(j.multipart)},
                {"phase", opt_json(j.phase)},
                {"id", j.id},
                {"profile_id", j.profile_id},
                {"bucket", j.bucket},
                {"bucket_region", opt_json(j.bucket_region)},
                {"key", j.key},
                {"local_path", j.local_path},
                {"sync_source", opt_record(j.sync_source)},
                {"remote_source", opt_record(j.remote_source)},
                {"restore_guard", opt_record(j.restore_guard)},
                {"ambrel", opt_record(j.ambrel)},
                {"bandwidth_limit", opt_json(j.bandwidth_limit)},
                {"transfer_type", type_name(j.transfer_type)},
                {"status", transfer_status_to_json(j.status)},
                {"total_bytes", j.total_bytes},
                {"processed_bytes", j.processed_bytes},
                {"bytes_per_second", j.bytes_per_second},
                {"created_at", j.created_at},
                {"finished_at", opt_json(j.finished_at)},
                {"parent_group_id", opt_json(j.parent_group_id)},
                {"group_name", opt_json(j.group_name)},
                {"is_group_root", j.is_group_root}};
}

TransferJob transfer_job_from_json(const Json& value) {
    try {
        return read_job(value);
    } catch (const ReadError& e) {
        throw AppError::serialization(e.text);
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
    return Json{{"phase", opt_json(j.phase)},
                {"job_id", j.id},
                {"bytes_per_second", j.bytes_per_second},
                {"processed_bytes", j.processed_bytes},
                {"total_bytes", j.total_bytes},
                {"status", transfer_status_to_json(j.status)},
                {"finished_at", opt_json(j.finished_at)}};
}

}  // namespace av
