#include "backup/plans/records.hpp"

#include "base/ids.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <type_traits>

namespace av::plans {
namespace {

[[noreturn]] void fail(std::string text) { throw DecodeFailure{std::move(text)}; }

// ---- Enumeration tables ----------------------------------------------------------------------

template <typename E>
struct Names;

#define AV_NAMES(E, ...)                                                 \
    template <>                                                          \
    struct Names<E> {                                                    \
        static constexpr std::array list{__VA_ARGS__};                   \
    };
AV_NAMES(TargetMode, "copy", "mirror")
AV_NAMES(Engine, "files", "encrypted")
AV_NAMES(DataKind, "business_data", "database", "system_config", "server_image")
AV_NAMES(LegacyDirection, "to_ambrel", "from_ambrel")
AV_NAMES(RunTrigger, "manual", "schedule", "catch_up", "approved", "restore", "restore_test")
AV_NAMES(RunStatus, "running", "completed", "warning", "failed", "blocked", "skipped", "cancelled")
AV_NAMES(DatabaseEngine, "postgres", "mysql", "sqlserver", "mongodb")
AV_NAMES(DatabaseTls, "off", "prefer", "require", "verify")
AV_NAMES(ImagePlatform, "kvm", "openstack", "lvm", "collector")
AV_NAMES(RepositoryFormat, "snapshots", "files")
AV_NAMES(ScheduleKind, "manual", "interval", "daily", "weekly", "monthly", "yearly")
#undef AV_NAMES

constexpr std::array kPlaceKinds{"local", "connection", "storage"};
constexpr std::array kSourceKinds{"local", "connection", "storage", "database", "image"};
constexpr std::array kConnectionTypes{"sftp", "smb", "webdav", "ftps", "onedrive", "google_drive"};

// "unknown variant `x`, expected one of `a`, `b`, `c`" (two names: "expected `a` or `b`").
template <std::size_t N>
[[noreturn]] void unknown_variant(const std::string& value, const std::array<const char*, N>& names) {
    std::string text = "unknown variant `" + value + "`, expected ";
    if (N == 2) {
        text += std::string("`") + names[0] + "` or `" + names[1] + "`";
    } else {
        text += "one of ";
        for (std::size_t i = 0; i < N; ++i) text += (i ? ", `" : "`") + std::string(names[i]) + "`";
    }
    fail(std::move(text));
}

template <std::size_t N>
std::size_t variant_index(const Json& v, const std::array<const char*, N>& names) {
    auto text = decode_value<std::string>(v);
    for (std::size_t i = 0; i < N; ++i)
        if (text == names[i]) return i;
    unknown_variant(text, names);
}

template <typename E>
E read_enum(const Json& v) {
    return static_cast<E>(variant_index(v, Names<E>::list));
}

template <typename E>
const char* name_of(E v) {
    return Names<E>::list[static_cast<std::size_t>(v)];
}

// ---- Field reading ---------------------------------------------------------------------------

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};

template <typename T>
T value_of(const Json& v) {
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_integral_v<T>) {
        return decode_value<T>(v);
    } else if constexpr (std::is_enum_v<T>) {
        return read_enum<T>(v);
    } else if constexpr (IsVector<T>::value) {
        if (!v.is_array()) throw_invalid_type(v, "a sequence");
        T out;
        out.reserve(v.size());
        for (const auto& item : v) out.push_back(value_of<typename T::value_type>(item));
        return out;
    } else {
        return read_record<T>(v);
    }
}

// One JSON object read by the record rules: unknown keys are never looked at.
class Fields {
public:
    Fields(const Json& v, std::string_view what) : v_(v) {
        if (!v.is_object()) throw_invalid_type(v, what);
    }

    const Json* find(const char* key) const {
        auto it = v_.find(key);
        return it == v_.end() ? nullptr : &*it;
    }

    bool has(const char* key) const { return find(key) != nullptr; }

    // Missing → missing-field error; null is a wrong type like any other.
    template <typename T>
    T req(const char* key) const {
        const Json* v = find(key);
        if (!v) fail(std::string("missing field `") + key + "`");
        return value_of<T>(*v);
    }

    // Missing → the default; present (null included) must hold the type.
    template <typename T>
    T def(const char* key, T fallback) const {
        const Json* v = find(key);
        return v ? value_of<T>(*v) : std::move(fallback);
    }

    // Missing or null → absent.
    template <typename T>
    std::optional<T> opt(const char* key) const {
        const Json* v = find(key);
        if (!v || v->is_null()) return std::nullopt;
        return value_of<T>(*v);
    }

private:
    const Json& v_;
};

template <typename T>
Json opt_json(const std::optional<T>& v) {
    if (!v) return Json();
    if constexpr (std::is_enum_v<T>) return Json(name_of(*v));
    else if constexpr (std::is_same_v<T, std::string> || std::is_arithmetic_v<T>) return Json(*v);
    else return to_json(*v);
}

template <typename T>
Json list_json(const std::vector<T>& items) {
    Json out = Json::array();
    for (const auto& item : items) {
        if constexpr (std::is_same_v<T, std::string>) out.push_back(item);
        else out.push_back(to_json(item));
    }
    return out;
}

// ---- Variant bodies --------------------------------------------------------------------------

void put_body(Json& o, const LocalFolder& v) { o["path"] = v.path; }
void put_body(Json& o, const ConnectionFolder& v) {
    o["connection_id"] = v.connection_id;
    o["path"] = v.path;
}
void put_body(Json& o, const AmbrelPlace& v) {
    o["profile_id"] = v.profile_id;
    o["bucket"] = v.bucket;
    o["prefix"] = v.prefix;
}
void put_body(Json& o, const DatabaseSource& v) {
    o["engine"] = name_of(v.engine);
    o["host"] = v.host;
    o["port"] = v.port;
    o["user"] = v.user;
    o["tls"] = name_of(v.tls);
    o["databases"] = list_json(v.databases);
    o["windows_auth"] = v.windows_auth;
    o["server_folder"] = v.server_folder;
    o["local_folder"] = v.local_folder;
    o["auth_database"] = v.auth_database;
}
void put_body(Json& o, const ImageSource& v) {
    o["platform"] = name_of(v.platform);
    o["connection_id"] = v.connection_id;
    o["machines"] = list_json(v.machines);
    o["temp_dir"] = v.temp_dir;
    o["sudo"] = v.sudo;
    o["snapshot_size"] = v.snapshot_size;
    o["auth_url"] = v.auth_url;
    o["credential_id"] = v.credential_id;
    o["region"] = v.region;
    o["tls_insecure"] = v.tls_insecure;
    o["collector_id"] = v.collector_id;
    o["exclude"] = list_json(v.exclude);
}
void put_body(Json& o, const SftpKind& v) {
    o["host"] = v.host;
    o["port"] = v.port;
    o["user"] = v.user;
    o["key_file"] = opt_json(v.key_file);
    o["host_keys"] = opt_json(v.host_keys);
}
void put_body(Json& o, const SmbKind& v) {
    o["host"] = v.host;
    o["port"] = v.port;
    o["user"] = v.user;
    o["domain"] = v.domain;
}
void put_body(Json& o, const WebdavKind& v) {
    o["url"] = v.url;
    o["vendor"] = v.vendor;
    o["user"] = v.user;
}
void put_body(Json& o, const FtpsKind& v) {
    o["host"] = v.host;
    o["port"] = v.port;
    o["user"] = v.user;
    o["implicit_tls"] = v.implicit_tls;
}
void put_body(Json& o, const OnedriveKind& v) {
    o["account"] = v.account;
    o["drive_id"] = v.drive_id;
    o["drive_type"] = v.drive_type;
    o["drive_name"] = v.drive_name;
    o["read_only"] = v.read_only;
}
void put_body(Json& o, const GoogleDriveKind& v) {
    o["account"] = v.account;
    o["shared_drive_id"] = opt_json(v.shared_drive_id);
    o["shared_drive_name"] = opt_json(v.shared_drive_name);
    o["read_only"] = v.read_only;
}

LocalFolder local_body(const Fields& f) { return {f.req<std::string>("path")}; }
ConnectionFolder connection_body(const Fields& f) {
    return {f.req<std::string>("connection_id"), f.def<std::string>("path", "")};
}
AmbrelPlace storage_body(const Fields& f) {
    return {f.req<std::string>("profile_id"), f.req<std::string>("bucket"), f.def<std::string>("prefix", "")};
}
DatabaseSource database_body(const Fields& f) {
    DatabaseSource s;
    s.engine = f.req<DatabaseEngine>("engine");
    s.host = f.req<std::string>("host");
    s.port = f.req<std::uint16_t>("port");
    s.user = f.def<std::string>("user", "");
    s.tls = f.def("tls", DatabaseTls::Prefer);
    s.databases = f.def<std::vector<std::string>>("databases", {});
    s.windows_auth = f.def("windows_auth", false);
    s.server_folder = f.def<std::string>("server_folder", "");
    s.local_folder = f.def<std::string>("local_folder", "");
    s.auth_database = f.def<std::string>("auth_database", "");
    return s;
}
ImageSource image_body(const Fields& f) {
    ImageSource s;
    s.platform = f.req<ImagePlatform>("platform");
    s.connection_id = f.def<std::string>("connection_id", "");
    s.machines = f.def<std::vector<std::string>>("machines", {});
    s.temp_dir = f.def<std::string>("temp_dir", "");
    s.sudo = f.def("sudo", false);
    s.snapshot_size = f.def<std::string>("snapshot_size", "");
    s.auth_url = f.def<std::string>("auth_url", "");
    s.credential_id = f.def<std::string>("credential_id", "");
    s.region = f.def<std::string>("region", "");
    s.tls_insecure = f.def("tls_insecure", false);
    s.collector_id = f.def<std::string>("collector_id", "");
    s.exclude = f.def<std::vector<std::string>>("exclude", {});
    return s;
}

template <typename V, std::size_t N>
Json tagged(const V& value, const char* tag, const std::array<const char*, N>& names) {
    Json o = Json::object();
    o[tag] = names[value.index()];
    std::visit([&o](const auto& body) { put_body(o, body); }, value);
    return o;
}

// "kind" of a place or source, read wherever it stands in the object.
template <std::size_t N>
std::size_t tag_of(const Fields& f, const char* tag, const std::array<const char*, N>& names) {
    const Json* v = f.find(tag);
    if (!v) fail(std::string("missing field `") + tag + "`");
    return variant_index(*v, names);
}

// ---- Older layouts of a plan -----------------------------------------------------------------

Retention default_retention() { return {}; }

Source place_as_source(const Place& place) {
    return std::visit([](const auto& p) -> Source { return p; }, place);
}

}  // namespace

// ---- Names ------------------------------------------------------------------------------------

const char* enum_name(TargetMode v) { return name_of(v); }
const char* enum_name(Engine v) { return name_of(v); }
const char* enum_name(DataKind v) { return name_of(v); }
const char* enum_name(LegacyDirection v) { return name_of(v); }
const char* enum_name(RunTrigger v) { return name_of(v); }
const char* enum_name(RunStatus v) { return name_of(v); }
const char* enum_name(DatabaseEngine v) { return name_of(v); }
const char* enum_name(DatabaseTls v) { return name_of(v); }
const char* enum_name(ImagePlatform v) { return name_of(v); }
const char* enum_name(RepositoryFormat v) { return name_of(v); }
const char* enum_name(ScheduleKind v) { return name_of(v); }

const char* kind_name(const Place& place) { return kPlaceKinds[place.index()]; }
const char* kind_name(const Source& source) { return kSourceKinds[source.index()]; }
const char* kind_name(const ConnectionKind& kind) { return kConnectionTypes[kind.index()]; }

const char* kind_label(const ConnectionKind& kind) {
    static constexpr std::array labels{"SFTP", "SMB", "WebDAV", "FTPS", "OneDrive", "Google Drive"};
    return labels[kind.index()];
}

std::optional<Place> source_folder_place(const Source& source) {
    return std::visit(
        [](const auto& s) -> std::optional<Place> {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, DatabaseSource> || std::is_same_v<S, ImageSource>) return std::nullopt;
            else return Place{s};
        },
        source);
}

std::optional<std::string> keep_host_key_lines(std::string_view output) {
    std::string kept;
    while (!output.empty()) {
        auto end = output.find('\n');
        std::string_view line = output.substr(0, end);
        output = end == std::string_view::npos ? std::string_view{} : output.substr(end + 1);
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto first = line.find_first_not_of(" \t\r\n\v\f");
        if (first == std::string_view::npos || line.front() == '#') continue;
        kept.append(line);
        kept += '\n';
    }
    if (kept.empty()) return std::nullopt;
    return kept;
}

// ---- Schedule ----------------------------------------------------------------------------------

Schedule Schedule::interval(std::uint32_t minutes) {
    Schedule s;
    s.kind = ScheduleKind::Interval;
    s.minutes = minutes;
    return s;
}
Schedule Schedule::daily(std::uint8_t hour, std::uint8_t minute) {
    Schedule s;
    s.kind = ScheduleKind::Daily;
    s.hour = hour;
    s.minute = minute;
    return s;
}
Schedule Schedule::weekly(std::uint8_t weekday, std::uint8_t hour, std::uint8_t minute) {
    Schedule s = daily(hour, minute);
    s.kind = ScheduleKind::Weekly;
    s.weekday = weekday;
    return s;
}
Schedule Schedule::monthly(std::uint8_t day, std::uint8_t hour, std::uint8_t minute) {
    Schedule s = daily(hour, minute);
    s.kind = ScheduleKind::Monthly;
    s.day = day;
    return s;
}
Schedule Schedule::yearly(std::uint8_t month, std::uint8_t day, std::uint8_t hour, std::uint8_t minute) {
    Schedule s = monthly(day, hour, minute);
    s.kind = ScheduleKind::Yearly;
    s.month = month;
    return s;
}

bool operator==(const Schedule& a, const Schedule& b) {
    // Fields outside the kind carry nothing.
    return to_json(a) == to_json(b);
}

// ---- Builders ----------------------------------------------------------------------------------

RunRecord new_run_record(std::string id, std::optional<std::string> job_id, std::string name, RunTrigger trigger,
                         std::int64_t started_at, RunStatus status, std::string message) {
    RunRecord r;
    r.id = std::move(id);
    r.job_id = std::move(job_id);
    r.name = std::move(name);
    r.trigger = trigger;
    r.started_at = started_at;
    r.status = status;
    r.message = std::move(message);
    if (status != RunStatus::Running)
        r.finished_at = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    return r;
}

void rebuild_target_states(SyncJob& job) {
    std::vector<TargetState> remaining = std::move(job.targets);
    std::vector<TargetState> aligned;
    aligned.reserve(job.spec.targets.size());
    for (const auto& target : job.spec.targets) {
        auto it = std::find_if(remaining.begin(), remaining.end(),
                               [&](const TargetState& s) { return s.target_id == target.id; });
        if (it == remaining.end()) {
            aligned.push_back(TargetState{target.id, {}, {}, {}, {}, {}});
            continue;
        }
        aligned.push_back(std::move(*it));
        // The last remaining state takes the used one's place.
        if (it != remaining.end() - 1) *it = std::move(remaining.back());
        remaining.pop_back();
    }
    job.targets = std::move(aligned);
}

void assign_target_ids(JobSpec& spec) {
    for (auto& target : spec.targets) {
        if (!target.id.empty()) continue;
        std::string hex;
        for (char c : new_uuid_v4())
            if (c != '-') hex += c;
        target.id = hex.substr(0, 12);
    }
}

// ---- Writing -----------------------------------------------------------------------------------

Json to_json(const Place& v) { return tagged(v, "kind", kPlaceKinds); }
Json to_json(const Source& v) { return tagged(v, "kind", kSourceKinds); }
Json to_json(const ConnectionKind& v) { return tagged(v, "type", kConnectionTypes); }
Json to_json(const AmbrelPlace& v) {
    Json o = Json::object();
    put_body(o, v);
    return o;
}

Json to_json(const Connection& v) {
    return {{"id", v.id}, {"name", v.name}, {"kind", to_json(v.kind)}, {"created_at", v.created_at},
            {"updated_at", v.updated_at}};
}

Json to_json(const CollectorLink& v) {
    return {{"id", v.id},           {"name", v.name},           {"host", v.host},
            {"port", v.port},       {"fingerprint", v.fingerprint}, {"os", v.os},
            {"os_name", v.os_name}, {"version", v.version},     {"paired_at", v.paired_at},
            {"connection_id", v.connection_id}};
}

Json to_json(const DatabaseCheck& v) {
    Json o = {{"version", v.version}, {"databases", list_json(v.databases)}, {"tool", v.tool}};
    if (v.warning) o["warning"] = *v.warning;
    return o;
}

Json to_json(const Schedule& v) {
    Json o = {{"kind", name_of(v.kind)}};
    switch (v.kind) {
    case ScheduleKind::Manual: break;
    case ScheduleKind::Interval: o["minutes"] = v.minutes; break;
    case ScheduleKind::Daily: break;
    case ScheduleKind::Weekly: o["weekday"] = v.weekday; break;
    case ScheduleKind::Monthly: o["day"] = v.day; break;
    case ScheduleKind::Yearly:
        o["month"] = v.month;
        o["day"] = v.day;
        break;
    }
    if (v.kind != ScheduleKind::Manual && v.kind != ScheduleKind::Interval) {
        o["hour"] = v.hour;
        o["minute"] = v.minute;
    }
    return o;
}

Json to_json(const Retention& v) {
    return {{"last", v.last}, {"daily", v.daily}, {"weekly", v.weekly}, {"monthly", v.monthly}, {"yearly", v.yearly}};
}

Json to_json(const GuardSettings& v) {
    return {{"max_changed_percent", v.max_changed_percent}, {"max_changed_files", v.max_changed_files}};
}

Json to_json(const Target& v) {
    return {{"id", v.id},
            {"destination", to_json(v.destination)},
            {"schedule", to_json(v.schedule)},
            {"engine", name_of(v.engine)},
            {"mode", name_of(v.mode)},
            {"skip_existing", v.skip_existing},
            {"dated_folders", v.dated_folders},
            {"encrypt_files", v.encrypt_files},
            {"retention", to_json(v.retention)},
            {"keep", v.keep},
            {"bandwidth_kib", v.bandwidth_kib}};
}

Json to_json(const JobSpec& v) {
    return {{"name", v.name},
            {"source", to_json(v.source)},
            {"targets", list_json(v.targets)},
            {"include", list_json(v.include)},
            {"exclude", list_json(v.exclude)},
            {"guard", to_json(v.guard)},
            {"data_kind", name_of(v.data_kind)},
            {"before_command", v.before_command},
            {"use_vss", v.use_vss}};
}

Json to_json(const GuardReport& v) {
    return {{"blocked", v.blocked},
            {"reasons", list_json(v.reasons)},
            {"source_files", v.source_files},
            {"source_bytes", v.source_bytes},
            {"destination_files", v.destination_files},
            {"new_files", v.new_files},
            {"updated_files", v.updated_files},
            {"deleted_files", v.deleted_files},
            {"samples", list_json(v.samples)}};
}

Json to_json(const RunRecord& v) {
    return {{"id", v.id},
            {"job_id", opt_json(v.job_id)},
            {"target_id", opt_json(v.target_id)},
            {"name", v.name},
            {"trigger", name_of(v.trigger)},
            {"started_at", v.started_at},
            {"finished_at", opt_json(v.finished_at)},
            {"status", name_of(v.status)},
            {"message", v.message},
            {"copied_files", v.copied_files},
            {"copied_bytes", v.copied_bytes},
            {"archived_files", v.archived_files},
            {"deleted_files", v.deleted_files},
            {"errors", v.errors},
            {"verify_mismatches", v.verify_mismatches},
            {"guard", opt_json(v.guard)},
            {"snapshot_id", opt_json(v.snapshot_id)}};
}

Json to_json(const BlockedRun& v) { return {{"run_id", v.run_id}, {"at", v.at}, {"report", to_json(v.report)}}; }

Json to_json(const TargetState& v) {
    return {{"target_id", v.target_id},
            {"next_run", opt_json(v.next_run)},
            {"last_run", opt_json(v.last_run)},
            {"last_success_at", opt_json(v.last_success_at)},
            {"last_source_bytes", opt_json(v.last_source_bytes)},
            {"blocked", opt_json(v.blocked)}};
}

Json to_json(const SyncJob& v) {
    return {{"id", v.id},
            {"spec", to_json(v.spec)},
            {"enabled", v.enabled},
            {"created_at", v.created_at},
            {"updated_at", v.updated_at},
            {"targets", list_json(v.targets)}};
}

Json to_json(const Repository& v) {
    Json o = {{"id", v.id},
              {"name", v.name},
              {"place", to_json(v.place)},
              {"format", name_of(v.format)},
              {"fingerprint", v.fingerprint},
              {"created_at", v.created_at},
              {"key_saved_at", opt_json(v.key_saved_at)},
              {"imported", v.imported}};
    if (v.plain_folder_names) o["plain_folder_names"] = true;
    return o;
}

Json to_json(const Reporting& v) {
    return {{"place", opt_json(v.place)},
            {"machine_id", v.machine_id},
            {"machine_name", v.machine_name},
            {"last_published_at", opt_json(v.last_published_at)},
            {"last_error", opt_json(v.last_error)}};
}

Json to_json(const SyncData& v) {
    return {{"version", v.version},
            {"jobs", list_json(v.jobs)},
            {"connections", list_json(v.connections)},
            {"history", list_json(v.history)},
            {"migrated_saved_jobs", v.migrated_saved_jobs},
            {"repositories", list_json(v.repositories)},
            {"reporting", to_json(v.reporting)},
            {"collectors", list_json(v.collectors)}};
}

Json to_json(TargetMode v) { return name_of(v); }
Json to_json(Engine v) { return name_of(v); }
Json to_json(DataKind v) { return name_of(v); }
Json to_json(RunTrigger v) { return name_of(v); }
Json to_json(RunStatus v) { return name_of(v); }
Json to_json(RepositoryFormat v) { return name_of(v); }

std::string serialize_sync_data(const SyncData& data) { return json::compact(to_json(data)); }

// ---- Reading -----------------------------------------------------------------------------------

template <>
Place read_record<Place>(const Json& value) {
    Fields f(value, "internally tagged enum Place");
    switch (tag_of(f, "kind", kPlaceKinds)) {
    case 0: return local_body(f);
    case 1: return connection_body(f);
    default: return storage_body(f);
    }
}

template <>
AmbrelPlace read_record<AmbrelPlace>(const Json& value) {
    return storage_body(Fields(value, "struct AmbrelPlace"));
}

template <>
Source read_record<Source>(const Json& value) {
    Fields f(value, "internally tagged enum Source");
    switch (tag_of(f, "kind", kSourceKinds)) {
    case 0: return local_body(f);
    case 1: return connection_body(f);
    case 2: return storage_body(f);
    case 3: return database_body(f);
    default: return image_body(f);
    }
}

template <>
ConnectionKind read_record<ConnectionKind>(const Json& value) {
    Fields f(value, "internally tagged enum ConnectionKind");
    switch (tag_of(f, "type", kConnectionTypes)) {
    case 0:
        return SftpKind{f.req<std::string>("host"), f.req<std::uint16_t>("port"), f.req<std::string>("user"),
                        f.opt<std::string>("key_file"), f.opt<std::string>("host_keys")};
    case 1:
        return SmbKind{f.req<std::string>("host"), f.req<std::uint16_t>("port"), f.req<std::string>("user"),
                       f.def<std::string>("domain", "")};
    case 2:
        return WebdavKind{f.req<std::string>("url"), f.req<std::string>("vendor"), f.req<std::string>("user")};
    case 3:
        return FtpsKind{f.req<std::string>("host"), f.req<std::uint16_t>("port"), f.req<std::string>("user"),
                        f.def("implicit_tls", false)};
    case 4:
        return OnedriveKind{f.req<std::string>("account"), f.req<std::string>("drive_id"),
                            f.req<std::string>("drive_type"), f.req<std::string>("drive_name"),
                            f.req<bool>("read_only")};
    default:
        return GoogleDriveKind{f.req<std::string>("account"), f.opt<std::string>("shared_drive_id"),
                               f.opt<std::string>("shared_drive_name"), f.req<bool>("read_only")};
    }
}

template <>
Connection read_record<Connection>(const Json& value) {
    Fields f(value, "struct Connection");
    return {f.req<std::string>("id"), f.req<std::string>("name"), f.req<ConnectionKind>("kind"),
            f.req<std::int64_t>("created_at"), f.req<std::int64_t>("updated_at")};
}

template <>
CollectorLink read_record<CollectorLink>(const Json& value) {
    Fields f(value, "struct CollectorLink");
    CollectorLink c;
    c.id = f.req<std::string>("id");
    c.name = f.req<std::string>("name");
    c.host = f.req<std::string>("host");
    c.port = f.req<std::uint16_t>("port");
    c.fingerprint = f.req<std::string>("fingerprint");
    c.os = f.def<std::string>("os", "");
    c.os_name = f.def<std::string>("os_name", "");
    c.version = f.def<std::string>("version", "");
    c.paired_at = f.req<std::int64_t>("paired_at");
    c.connection_id = f.def<std::string>("connection_id", "");
    return c;
}

template <>
Schedule read_record<Schedule>(const Json& value) {
    Fields f(value, "internally tagged enum Schedule");
    Schedule s;
    s.kind = static_cast<ScheduleKind>(tag_of(f, "kind", Names<ScheduleKind>::list));
    switch (s.kind) {
    case ScheduleKind::Manual: return s;
    case ScheduleKind::Interval: s.minutes = f.req<std::uint32_t>("minutes"); return s;
    case ScheduleKind::Daily: break;
    case ScheduleKind::Weekly: s.weekday = f.req<std::uint8_t>("weekday"); break;
    case ScheduleKind::Monthly: s.day = f.req<std::uint8_t>("day"); break;
    case ScheduleKind::Yearly:
        s.month = f.req<std::uint8_t>("month");
        s.day = f.req<std::uint8_t>("day");
        break;
    }
    s.hour = f.req<std::uint8_t>("hour");
    s.minute = f.req<std::uint8_t>("minute");
    return s;
}

template <>
Retention read_record<Retention>(const Json& value) {
    Fields f(value, "struct Retention");
    return {f.def<std::uint32_t>("last", 0), f.def<std::uint32_t>("daily", 0), f.def<std::uint32_t>("weekly", 0),
            f.def<std::uint32_t>("monthly", 0), f.def<std::uint32_t>("yearly", 0)};
}

template <>
GuardSettings read_record<GuardSettings>(const Json& value) {
    Fields f(value, "struct GuardSettings");
    return {f.req<std::uint8_t>("max_changed_percent"), f.req<std::uint32_t>("max_changed_files")};
}

template <>
Target read_record<Target>(const Json& value) {
    Fields f(value, "struct Target");
    Target t;
    t.id = f.def<std::string>("id", "");
    t.destination = f.req<Place>("destination");
    t.schedule = f.req<Schedule>("schedule");
    t.engine = f.def("engine", Engine::Files);
    t.mode = f.def("mode", TargetMode::Copy);
    t.skip_existing = f.def("skip_existing", false);
    t.dated_folders = f.def("dated_folders", false);
    t.encrypt_files = f.def("encrypt_files", false);
    t.retention = f.def("retention", default_retention());
    t.keep = f.def<std::uint32_t>("keep", 14);
    t.bandwidth_kib = f.def<std::uint32_t>("bandwidth_kib", 0);
    return t;
}

// `check_plan_spec`: the current layout, or the older single-destination one converted.
template <>
JobSpec read_record<JobSpec>(const Json& value) {
    Fields f(value, "struct JobSpec");
    JobSpec spec;
    spec.name = f.req<std::string>("name");
    auto source = f.opt<Source>("source");
    auto targets = f.opt<std::vector<Target>>("targets");
    auto direction = f.opt<LegacyDirection>("direction");
    auto ambrel = f.opt<AmbrelPlace>("ambrel");
    auto other = f.opt<Place>("other");
    auto mode = f.opt<TargetMode>("mode");
    auto skip_existing = f.def("skip_existing", false);
    auto schedule = f.opt<Schedule>("schedule");
    auto bandwidth_kib = f.def<std::uint32_t>("bandwidth_kib", 0);
    auto engine = f.def("engine", Engine::Files);
    auto retention = f.def("retention", default_retention());
    spec.include = f.def<std::vector<std::string>>("include", {});
    spec.exclude = f.def<std::vector<std::string>>("exclude", {});
    spec.guard = f.def("guard", GuardSettings{});
    spec.data_kind = f.def("data_kind", DataKind::BusinessData);
    spec.before_command = f.def<std::string>("before_command", "");
    spec.use_vss = f.def("use_vss", false);

    if (source && targets) {
        spec.source = std::move(*source);
        spec.targets = std::move(*targets);
        return spec;
    }
    if (source || targets) fail("a plan needs a source and its destinations");
    if (!ambrel || !other || !direction) fail("a plan needs a source and a destination");

    Target target;
    target.id = "main";
    if (*direction == LegacyDirection::ToAmbrel) {
        spec.source = place_as_source(*other);
        target.destination = *ambrel;
    } else {
        spec.source = *ambrel;
        target.destination = *other;
    }
    target.schedule = schedule.value_or(Schedule::manual());
    target.engine = engine;
    target.mode = mode.value_or(TargetMode::Copy);
    target.skip_existing = skip_existing;
    target.retention = retention;
    target.bandwidth_kib = bandwidth_kib;
    spec.targets.push_back(std::move(target));
    return spec;
}

template <>
GuardReport read_record<GuardReport>(const Json& value) {
    Fields f(value, "struct GuardReport");
    GuardReport g;
    g.blocked = f.req<bool>("blocked");
    g.reasons = f.req<std::vector<std::string>>("reasons");
    g.source_files = f.req<std::uint64_t>("source_files");
    g.source_bytes = f.req<std::uint64_t>("source_bytes");
    g.destination_files = f.req<std::uint64_t>("destination_files");
    g.new_files = f.req<std::uint64_t>("new_files");
    g.updated_files = f.req<std::uint64_t>("updated_files");
    g.deleted_files = f.req<std::uint64_t>("deleted_files");
    g.samples = f.req<std::vector<std::string>>("samples");
    return g;
}

template <>
RunRecord read_record<RunRecord>(const Json& value) {
    Fields f(value, "struct RunRecord");
    RunRecord r;
    r.id = f.req<std::string>("id");
    r.job_id = f.opt<std::string>("job_id");
    r.target_id = f.opt<std::string>("target_id");
    r.name = f.req<std::string>("name");
    r.trigger = f.req<RunTrigger>("trigger");
    r.started_at = f.req<std::int64_t>("started_at");
    r.finished_at = f.opt<std::int64_t>("finished_at");
    r.status = f.req<RunStatus>("status");
    r.message = f.req<std::string>("message");
    r.copied_files = f.def<std::uint64_t>("copied_files", 0);
    r.copied_bytes = f.def<std::uint64_t>("copied_bytes", 0);
    r.archived_files = f.def<std::uint64_t>("archived_files", 0);
    r.deleted_files = f.def<std::uint64_t>("deleted_files", 0);
    r.errors = f.def<std::uint64_t>("errors", 0);
    r.verify_mismatches = f.def<std::uint64_t>("verify_mismatches", 0);
    r.guard = f.opt<GuardReport>("guard");
    r.snapshot_id = f.opt<std::string>("snapshot_id");
    return r;
}

template <>
BlockedRun read_record<BlockedRun>(const Json& value) {
    Fields f(value, "struct BlockedRun");
    return {f.req<std::string>("run_id"), f.req<std::int64_t>("at"), f.req<GuardReport>("report")};
}

template <>
TargetState read_record<TargetState>(const Json& value) {
    Fields f(value, "struct TargetState");
    return {f.req<std::string>("target_id"),         f.opt<std::int64_t>("next_run"),
            f.opt<RunRecord>("last_run"),            f.opt<std::int64_t>("last_success_at"),
            f.opt<std::uint64_t>("last_source_bytes"), f.opt<BlockedRun>("blocked")};
}

// `normalize_loaded_job`: the current layout, or the older per-plan run state moved to the first
// destination.
template <>
SyncJob read_record<SyncJob>(const Json& value) {
    Fields f(value, "struct SyncJob");
    SyncJob job;
    job.id = f.req<std::string>("id");
    job.spec = f.req<JobSpec>("spec");
    job.enabled = f.req<bool>("enabled");
    job.created_at = f.req<std::int64_t>("created_at");
    job.updated_at = f.req<std::int64_t>("updated_at");
    auto targets = f.opt<std::vector<TargetState>>("targets");
    TargetState older{"", f.opt<std::int64_t>("next_run"), f.opt<RunRecord>("last_run"),
                      f.opt<std::int64_t>("last_success_at"), f.opt<std::uint64_t>("last_source_bytes"),
                      f.opt<BlockedRun>("blocked")};
    if (targets) {
        job.targets = std::move(*targets);
    } else if (!job.spec.targets.empty()) {
        older.target_id = job.spec.targets.front().id;
        if (older.last_run) older.last_run->target_id = older.target_id;
        job.targets.push_back(std::move(older));
    }
    rebuild_target_states(job);
    return job;
}

template <>
Repository read_record<Repository>(const Json& value) {
    Fields f(value, "struct Repository");
    Repository r;
    r.id = f.req<std::string>("id");
    r.name = f.req<std::string>("name");
    const Json* place = f.find("place");
    if (!place) fail("missing field `place`");
    try {
        r.place = read_record<Place>(*place);
    } catch (const DecodeFailure&) {
        // Early records kept a bare storage place without its tag.
        if (!place->is_object() || place->contains("kind")) throw;
        r.place = read_record<AmbrelPlace>(*place);
    }
    r.format = f.def("format", RepositoryFormat::Snapshots);
    r.fingerprint = f.req<std::string>("fingerprint");
    r.created_at = f.req<std::int64_t>("created_at");
    r.key_saved_at = f.opt<std::int64_t>("key_saved_at");
    r.imported = f.def("imported", false);
    r.plain_folder_names = f.def("plain_folder_names", false);
    return r;
}

template <>
Reporting read_record<Reporting>(const Json& value) {
    Fields f(value, "struct Reporting");
    return {f.opt<AmbrelPlace>("place"), f.def<std::string>("machine_id", ""),
            f.def<std::string>("machine_name", ""), f.opt<std::int64_t>("last_published_at"),
            f.opt<std::string>("last_error")};
}

template <>
SyncData read_record<SyncData>(const Json& value) {
    Fields f(value, "struct SyncData");
    SyncData d;
    d.version = f.req<std::uint8_t>("version");
    d.jobs = f.def<std::vector<SyncJob>>("jobs", {});
    d.connections = f.def<std::vector<Connection>>("connections", {});
    d.history = f.def<std::vector<RunRecord>>("history", {});
    d.migrated_saved_jobs = f.def("migrated_saved_jobs", false);
    d.repositories = f.def<std::vector<Repository>>("repositories", {});
    d.reporting = f.def("reporting", Reporting{});
    d.collectors = f.def<std::vector<CollectorLink>>("collectors", {});
    return d;
}

#define AV_ENUM_RECORD(E) \
    template <>           \
    E read_record<E>(const Json& value) { return read_enum<E>(value); }
AV_ENUM_RECORD(TargetMode)
AV_ENUM_RECORD(Engine)
AV_ENUM_RECORD(DataKind)
AV_ENUM_RECORD(RunTrigger)
AV_ENUM_RECORD(RunStatus)
AV_ENUM_RECORD(DatabaseEngine)
AV_ENUM_RECORD(DatabaseTls)
AV_ENUM_RECORD(ImagePlatform)
AV_ENUM_RECORD(RepositoryFormat)
#undef AV_ENUM_RECORD

SyncData deserialize_sync_data(std::string_view text) {
    std::string error;
    auto value = json::try_parse_strict(text, &error);
    if (!value) fail(error);
    return read_record<SyncData>(*value);
}

}  // namespace av::plans
