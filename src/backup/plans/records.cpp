/*
 * Converts the plan store between its in-memory records and JSON. Field tables bind each record's
 * JSON keys to its members and general readers and writers walk them, while enumerations, tagged
 * variants, schedules, retention counts and records with an older layout go through JsonCodec
 * specializations of their own. Loading parses the text, then decodes from SyncData downwards,
 * upgrading older plans on the way, so later code meets just the current layout. Saving goes
 * straight from records to text. The plain functions near the end build schedules and run records,
 * give destinations their ids and keep a plan's run states in step with its destinations, matched
 * by id.
 */
#include "backup/plans/records.hpp"

#include "backup/plans/record_codecs.hpp"
#include "base/clock.hpp"
#include "base/ids.hpp"
#include "base/json_fields.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <type_traits>
#include <utility>

namespace av::plans {
namespace {

// Being noreturn lets callers end on a failure without a return value, as variant_index does
// through unknown_variant.
[[noreturn]] void fail(std::string text) { throw DecodeFailure{std::move(text)}; }

// ---- Enumeration tables ----------------------------------------------------------------------

template <typename E>
struct Names;

// A name's position in the list is the numeric value of its enumerator: name_of indexes by the
// value and read_enum casts the position back. For Engine, "encrypted" is at position 1 and so
// reads as the enumerator with value 1. Reordering either side alone would change the meaning of
// stored data without any error, so a new enumerator and its name must go in at the same position.
#define AV_NAMES(E, ...)                               \
    template <>                                        \
    struct Names<E> {                                  \
        static constexpr std::array list{__VA_ARGS__}; \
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
// Here the position is the variant's index(), so the order must follow the alternatives of the
// variant. The first three names match those of a place, which lets a local, connection or storage
// folder keep the same tag whether it is a source or a destination.
constexpr std::array kSourceKinds{"local", "connection", "storage", "database", "image"};
constexpr std::array kConnectionTypes{"sftp", "smb", "webdav", "ftps", "onedrive", "google_drive"};

// "unknown variant `x`, expected one of `a`, `b`, `c`" (two names: "expected `a` or `b`").
template <std::size_t N>
[[noreturn]] void unknown_variant(const std::string& value, const std::array<const char*, N>& names) {
    // For a TargetMode stored as "move" the text becomes: unknown variant `move`, expected `copy`
    // or `mirror`.
    std::string text = "unknown variant `" + value + "`, expected ";
    if (N == 2) {
        text += std::string("`") + names[0] + "` or `" + names[1] + "`";
    } else {
        text += "one of ";
        // The separator goes before the second and later names, so the list has no trailing comma.
        for (std::size_t i = 0; i < N; ++i) text += (i ? ", `" : "`") + std::string(names[i]) + "`";
    }
    fail(std::move(text));
}

// Finds the position of a stored name by an exact, case-sensitive comparison: "Files" does not
// match "files". An unknown name throws, so a returned index is below N and can be used by callers
// without another check.
template <std::size_t N>
std::size_t variant_index(const Json& v, const std::array<const char*, N>& names) {
    auto text = decode_value<std::string>(v);
    for (std::size_t i = 0; i < N; ++i)
        if (text == names[i]) return i;
    unknown_variant(text, names);
}

// The cast needs no range check, since variant_index has already refused names that are not in the
// list.
template <typename E>
E read_enum(const Json& v) {
    return static_cast<E>(variant_index(v, Names<E>::list));
}

// Precondition: v is an enumerator with an entry in its list, because the index is not checked.
// The returned pointer is to a string literal and stays valid for the whole run of the program.
template <typename E>
const char* name_of(E v) {
    return Names<E>::list[static_cast<std::size_t>(v)];
}

// ---- Records of older layouts, only read --------------------------------------------------------

// A plan's one destination and its direction, as plans were first stored.
struct OlderSpec {
    // These are optional although a conversion cannot do without them: the record is also read
    // from plans in the current layout, which carry none of these keys at this level. JobSpec's
    // reader checks for them once it knows the layout.
    std::optional<LegacyDirection> direction;
    std::optional<AmbrelPlace> ambrel;
    std::optional<Place> other;
    std::optional<TargetMode> mode;
    bool skip_existing = false;
    // Kept optional so the conversion can tell a missing schedule from a stored one and fall back
    // to a manual schedule.
    std::optional<Schedule> schedule;
    std::uint32_t bandwidth_kib = 0;
    Engine engine = Engine::Files;
    Retention retention;
};

// The run state a plan kept before it had several destinations.
struct OlderRunState {
    // Like OlderSpec, this is decoded for plans of either layout, so nothing in it may be
    // required. Its values are used just when the plan has no run states per destination.
    std::optional<std::int64_t> next_run;
    std::optional<RunRecord> last_run;
    std::optional<std::int64_t> last_success_at;
    std::optional<std::uint64_t> last_source_bytes;
    std::optional<BlockedRun> blocked;
};

// Works because each alternative of Place is also an alternative of Source; the visitor copies the
// held folder and the return type wraps it. source_folder_place goes the other way.
Source place_as_source(const Place& place) {
    return std::visit([](const auto& p) -> Source { return p; }, place);
}

// Whether `key` holds a value other than null.
bool holds(const Json& object, const char* key) {
    // A null counts as missing, so a plan with "targets": null is treated the same as one without
    // the key.
    auto it = object.find(key);
    return it != object.end() && !it->is_null();
}

}  // namespace
}  // namespace av::plans

// ---- Field tables ---------------------------------------------------------------------------------

namespace av {

// The alias T lets a table row name its members as &T::path whatever the record is. The text in
// expected goes into the error for a value of the wrong JSON type, for example "struct Target".
// Row order matters in at least one place: JobSpec's reader takes the first row of its table as
// the plan's name.
#define AV_RECORD(R, ...)                                          \
    template <>                                                    \
    struct JsonRecord<plans::R> {                                  \
        using T = plans::R;                                        \
        static constexpr std::string_view expected = "struct " #R; \
        static constexpr auto fields = std::tuple{__VA_ARGS__};    \
    };

AV_RECORD(LocalFolder, field::required("path", &T::path))
AV_RECORD(ConnectionFolder, field::required("connection_id", &T::connection_id), field::defaulted("path", &T::path))
AV_RECORD(AmbrelPlace, field::required("profile_id", &T::profile_id), field::required("bucket", &T::bucket),
          field::defaulted("prefix", &T::prefix))
AV_RECORD(DatabaseSource, field::required("engine", &T::engine), field::required("host", &T::host),
          field::required("port", &T::port), field::defaulted("user", &T::user), field::defaulted("tls", &T::tls),
          field::defaulted("databases", &T::databases), field::defaulted("windows_auth", &T::windows_auth),
          field::defaulted("server_folder", &T::server_folder), field::defaulted("local_folder", &T::local_folder),
          field::defaulted("auth_database", &T::auth_database))
AV_RECORD(ImageSource, field::required("platform", &T::platform), field::defaulted("connection_id", &T::connection_id),
          field::defaulted("machines", &T::machines), field::defaulted("temp_dir", &T::temp_dir),
          field::defaulted("sudo", &T::sudo), field::defaulted("snapshot_size", &T::snapshot_size),
          field::defaulted("auth_url", &T::auth_url), field::defaulted("credential_id", &T::credential_id),
          field::defaulted("region", &T::region), field::defaulted("tls_insecure", &T::tls_insecure),
          field::defaulted("collector_id", &T::collector_id), field::defaulted("exclude", &T::exclude))
AV_RECORD(SftpKind, field::required("host", &T::host), field::required("port", &T::port),
          field::required("user", &T::user), field::optional("key_file", &T::key_file),
          field::optional("host_keys", &T::host_keys))
AV_RECORD(SmbKind, field::required("host", &T::host), field::required("port", &T::port),
          field::required("user", &T::user), field::defaulted("domain", &T::domain))
AV_RECORD(WebdavKind, field::required("url", &T::url), field::required("vendor", &T::vendor),
          field::required("user", &T::user))
AV_RECORD(FtpsKind, field::required("host", &T::host), field::required("port", &T::port),
          field::required("user", &T::user), field::defaulted("implicit_tls", &T::implicit_tls))
AV_RECORD(OnedriveKind, field::required("account", &T::account), field::required("drive_id", &T::drive_id),
          field::required("drive_type", &T::drive_type), field::required("drive_name", &T::drive_name),
          field::required("read_only", &T::read_only))
AV_RECORD(GoogleDriveKind, field::required("account", &T::account),
          field::optional("shared_drive_id", &T::shared_drive_id),
          field::optional("shared_drive_name", &T::shared_drive_name), field::required("read_only", &T::read_only))
AV_RECORD(Connection, field::required("id", &T::id), field::required("name", &T::name),
          field::required("kind", &T::kind), field::required("created_at", &T::created_at),
          field::required("updated_at", &T::updated_at))
AV_RECORD(CollectorLink, field::required("id", &T::id), field::required("name", &T::name),
          field::required("host", &T::host), field::required("port", &T::port),
          field::required("fingerprint", &T::fingerprint), field::defaulted("os", &T::os),
          field::defaulted("os_name", &T::os_name), field::defaulted("version", &T::version),
          field::required("paired_at", &T::paired_at), field::defaulted("connection_id", &T::connection_id))
AV_RECORD(DatabaseCheck, field::required("version", &T::version), field::required("databases", &T::databases),
          field::required("tool", &T::tool), field::omit_when_absent("warning", &T::warning))
AV_RECORD(Retention, field::defaulted("last", &T::last), field::defaulted("daily", &T::daily),
          field::defaulted("weekly", &T::weekly), field::defaulted("monthly", &T::monthly),
          field::defaulted("yearly", &T::yearly))
AV_RECORD(GuardSettings, field::required("max_changed_percent", &T::max_changed_percent),
          field::required("max_changed_files", &T::max_changed_files))
AV_RECORD(Target, field::defaulted("id", &T::id), field::required("destination", &T::destination),
          field::required("schedule", &T::schedule), field::defaulted("engine", &T::engine),
          field::defaulted("mode", &T::mode), field::defaulted("skip_existing", &T::skip_existing),
          field::defaulted("dated_folders", &T::dated_folders), field::defaulted("encrypt_files", &T::encrypt_files),
          field::defaulted("retention", &T::retention), field::defaulted("keep", &T::keep),
          field::defaulted("bandwidth_kib", &T::bandwidth_kib))
AV_RECORD(JobSpec, field::required("name", &T::name), field::required("source", &T::source),
          field::required("targets", &T::targets), field::defaulted("include", &T::include),
          field::defaulted("exclude", &T::exclude), field::defaulted("guard", &T::guard),
          field::defaulted("data_kind", &T::data_kind), field::defaulted("before_command", &T::before_command),
          field::defaulted("use_vss", &T::use_vss))
AV_RECORD(OlderSpec, field::optional("direction", &T::direction), field::optional("ambrel", &T::ambrel),
          field::optional("other", &T::other), field::optional("mode", &T::mode),
          field::defaulted("skip_existing", &T::skip_existing), field::optional("schedule", &T::schedule),
          field::defaulted("bandwidth_kib", &T::bandwidth_kib), field::defaulted("engine", &T::engine),
          field::defaulted("retention", &T::retention))
AV_RECORD(GuardReport, field::required("blocked", &T::blocked), field::required("reasons", &T::reasons),
          field::required("source_files", &T::source_files), field::required("source_bytes", &T::source_bytes),
          field::required("destination_files", &T::destination_files), field::required("new_files", &T::new_files),
          field::required("updated_files", &T::updated_files), field::required("deleted_files", &T::deleted_files),
          field::required("samples", &T::samples))
AV_RECORD(RunRecord, field::required("id", &T::id), field::optional("job_id", &T::job_id),
          field::optional("target_id", &T::target_id), field::required("name", &T::name),
          field::required("trigger", &T::trigger), field::required("started_at", &T::started_at),
          field::optional("finished_at", &T::finished_at), field::required("status", &T::status),
          field::required("message", &T::message), field::defaulted("copied_files", &T::copied_files),
          field::defaulted("copied_bytes", &T::copied_bytes), field::defaulted("archived_files", &T::archived_files),
          field::defaulted("deleted_files", &T::deleted_files), field::defaulted("errors", &T::errors),
          field::defaulted("verify_mismatches", &T::verify_mismatches), field::optional("guard", &T::guard),
          field::optional("snapshot_id", &T::snapshot_id), field::omit_when_absent("snapshot_host", &T::snapshot_host),
          field::omit_when_absent("snapshot_folder", &T::snapshot_folder))
AV_RECORD(BlockedRun, field::required("run_id", &T::run_id), field::required("at", &T::at),
          field::required("report", &T::report))
AV_RECORD(TargetState, field::required("target_id", &T::target_id), field::optional("next_run", &T::next_run),
          field::optional("last_run", &T::last_run), field::optional("last_success_at", &T::last_success_at),
          field::optional("last_source_bytes", &T::last_source_bytes), field::optional("blocked", &T::blocked),
          field::omit_when_absent("folders", &T::folders), field::omit_when_absent("kept_runs", &T::kept_runs))
AV_RECORD(OlderRunState, field::optional("next_run", &T::next_run), field::optional("last_run", &T::last_run),
          field::optional("last_success_at", &T::last_success_at),
          field::optional("last_source_bytes", &T::last_source_bytes), field::optional("blocked", &T::blocked))
AV_RECORD(SyncJob, field::required("id", &T::id), field::required("spec", &T::spec),
          field::required("enabled", &T::enabled), field::required("created_at", &T::created_at),
          field::required("updated_at", &T::updated_at), field::required("targets", &T::targets))
AV_RECORD(Repository, field::required("id", &T::id), field::required("name", &T::name),
          field::required("place", &T::place), field::defaulted("format", &T::format),
          field::required("fingerprint", &T::fingerprint), field::required("created_at", &T::created_at),
          field::optional("key_saved_at", &T::key_saved_at), field::defaulted("imported", &T::imported),
          field::defaulted("plain_folder_names", &T::plain_folder_names))
AV_RECORD(Reporting, field::optional("place", &T::place), field::defaulted("machine_id", &T::machine_id),
          field::defaulted("machine_name", &T::machine_name),
          field::optional("last_published_at", &T::last_published_at), field::optional("last_error", &T::last_error))
AV_RECORD(SyncData, field::required("version", &T::version), field::defaulted("jobs", &T::jobs),
          field::defaulted("connections", &T::connections), field::defaulted("history", &T::history),
          field::defaulted("migrated_saved_jobs", &T::migrated_saved_jobs),
          field::defaulted("repositories", &T::repositories), field::defaulted("reporting", &T::reporting),
          field::defaulted("collectors", &T::collectors))
#undef AV_RECORD

// Enumerations as their stored names.
template <typename E>
requires requires { plans::Names<E>::list; }
// Chosen for enumerations that have a Names list; for other types the constraint is simply false,
// because the general Names template is declared but never defined. DataKind, Engine and RunStatus
// have explicit specializations from record_codecs.hpp, which win over this one, since code
// outside this source file cannot see Names.
struct JsonCodec<E> {
    static Json write(E value) { return plans::name_of(value); }
    static E read(const Json& value) { return plans::read_enum<E>(value); }
    static void append(std::string& out, E value) { json::append_string(out, plans::name_of(value)); }
};

// Variants as one object: the tag ("kind" or "type") first, then the fields of the alternative.
template <typename V>
struct TaggedVariant;
// The general template has no definition, so the codec below applies just to variants that get a
// specialization here. A new tagged variant needs one, together with a name list in the order of
// its alternatives.
template <>
struct TaggedVariant<plans::Place> {
    static constexpr const char* tag = "kind";
    static constexpr const auto& names = plans::kPlaceKinds;
    static constexpr std::string_view expected = "internally tagged enum Place";
};
template <>
struct TaggedVariant<plans::Source> {
    static constexpr const char* tag = "kind";
    static constexpr const auto& names = plans::kSourceKinds;
    static constexpr std::string_view expected = "internally tagged enum Source";
};
// The tag here is "type", not "kind" as for places and sources, so an object tagged with "kind"
// alone fails with a missing field `type`.
template <>
struct TaggedVariant<plans::ConnectionKind> {
    static constexpr const char* tag = "type";
    static constexpr const auto& names = plans::kConnectionTypes;
    static constexpr std::string_view expected = "internally tagged enum ConnectionKind";
};

// Stores a variant as a flat object, with the tag beside the fields of the held alternative. A
// local folder with path "/srv" becomes {"kind":"local","path":"/srv"}. Both writers take the tag
// from index() and the reader turns the tag back into that index, so the name list is the one link
// between the stored text and the alternative's type.
template <typename V>
requires requires { TaggedVariant<V>::tag; }
struct JsonCodec<V> {
    using Tag = TaggedVariant<V>;

    static Json write(const V& value) {
        Json object = Json::object();
        object[Tag::tag] = Tag::names[value.index()];
        std::visit([&object](const auto& body) { write_record_fields(object, body); }, value);
        return object;
    }

    static void append(std::string& out, const V& value) {
        out += '{';
        json::append_string(out, Tag::tag);
        out += ':';
        json::append_string(out, Tag::names[value.index()]);
        // The tag has already been written, so the body's first field is not the first of the
        // object and needs a comma before it.
        bool first = false;
        std::visit([&](const auto& body) { append_record_fields(out, first, body); }, value);
        out += '}';
    }

    static V read(const Json& value) {
        // The type is checked before the lookup, so a string or an array is reported as the wrong
        // type and not as an object without its tag.
        if (!value.is_object()) throw_invalid_type(value, Tag::expected);
        auto tag = value.find(Tag::tag);
        if (tag == value.end()) plans::fail(std::string("missing field `") + Tag::tag + "`");
        // The index sequence gives read_alternative one number per alternative, to expand into its
        // table of readers.
        return read_alternative(value, plans::variant_index(*tag, Tag::names),
                                std::make_index_sequence<std::variant_size_v<V>>{});
    }

private:
    template <std::size_t... I>
    static V read_alternative(const Json& value, std::size_t index, std::index_sequence<I...>) {
        using Reader = V (*)(const Json&);
        // The index is known only at run time but the alternative's type must be fixed at compile
        // time, so there is one captureless function per alternative, picked by index. For a
        // source tagged "storage" the index is 2 and readers[2] fills alternative 2. The table has
        // one entry per alternative while the index is bounded by the name list, so both must have
        // the same length. in_place_index selects the alternative by position, not by a conversion
        // from the body's type.
        static constexpr Reader readers[] = {[](const Json& object) -> V {
            std::variant_alternative_t<I, V> body{};
            read_record_fields(object, body);
            return V(std::in_place_index<I>, std::move(body));
        }...};
        return readers[index](value);
    }
};

// The enumerations the other records of this module embed, as the store names them.
#define AV_NAMED_ENUM_CODEC(T)                                                                          \
    Json JsonCodec<plans::T>::write(plans::T value) { return plans::name_of(value); }                   \
    plans::T JsonCodec<plans::T>::read(const Json& value) { return plans::read_enum<plans::T>(value); } \
    void JsonCodec<plans::T>::append(std::string& out, plans::T value) {                                \
        json::append_string(out, plans::name_of(value));                                                \
    }
// The header declares these specializations without bodies, so that other sources can embed the
// values without seeing the name lists. The bodies must exist exactly once in the program, which
// is why they are here and not in the header.
AV_NAMED_ENUM_CODEC(DataKind)
AV_NAMED_ENUM_CODEC(Engine)
AV_NAMED_ENUM_CODEC(RunStatus)
#undef AV_NAMED_ENUM_CODEC

// Only the fields of the schedule's kind are written and read.
Json JsonCodec<plans::Schedule>::write(const plans::Schedule& v) {
    using Kind = plans::ScheduleKind;
    // Members that do not belong to the kind are left out, so a weekday left over in a schedule
    // that is now daily never reaches the store. Equality of schedules is built on this form too.
    Json o = {{"kind", plans::name_of(v.kind)}};
    switch (v.kind) {
    case Kind::Manual: break;
    case Kind::Interval: o["minutes"] = v.minutes; break;
    case Kind::Daily: break;
    case Kind::Weekly: o["weekday"] = v.weekday; break;
    case Kind::Monthly: o["day"] = v.day; break;
    case Kind::Yearly:
        o["month"] = v.month;
        o["day"] = v.day;
        break;
    }
    // The four calendar kinds share a time of day. A manual schedule has none, and an interval is
    // given by its minutes alone.
    if (v.kind != Kind::Manual && v.kind != Kind::Interval) {
        o["hour"] = v.hour;
        o["minute"] = v.minute;
    }
    return o;
}

// A handful of keys: the tree costs little here.
void JsonCodec<plans::Schedule>::append(std::string& out, const plans::Schedule& v) { out += json::compact(write(v)); }

// Fields that belong to the kind are required, and a missing one throws with its name. Fields of
// other kinds are not looked at, even when present, and keep the defaults of a new Schedule.
plans::Schedule JsonCodec<plans::Schedule>::read(const Json& value) {
    using Kind = plans::ScheduleKind;
    if (!value.is_object()) throw_invalid_type(value, "internally tagged enum Schedule");
    // Returns a reference into value, so nothing is copied; it is valid as long as value is.
    // Unlike holds, it accepts a key with null and leaves that to the decoding of the field.
    auto member = [&value](const char* key) -> const Json& {
        auto it = value.find(key);
        if (it == value.end()) plans::fail(std::string("missing field `") + key + "`");
        return *it;
    };
    plans::Schedule s;
    s.kind = static_cast<Kind>(plans::variant_index(member("kind"), plans::Names<Kind>::list));
    switch (s.kind) {
    // Manual and interval return from inside the switch because they have no hour and minute; the
    // kinds that break go on to read both.
    case Kind::Manual: return s;
    case Kind::Interval: s.minutes = decode_value<std::uint32_t>(member("minutes")); return s;
    case Kind::Daily: break;
    case Kind::Weekly: s.weekday = decode_value<std::uint8_t>(member("weekday")); break;
    case Kind::Monthly: s.day = decode_value<std::uint8_t>(member("day")); break;
    case Kind::Yearly:
        s.month = decode_value<std::uint8_t>(member("month"));
        s.day = decode_value<std::uint8_t>(member("day"));
        break;
    }
    s.hour = decode_value<std::uint8_t>(member("hour"));
    s.minute = decode_value<std::uint8_t>(member("minute"));
    return s;
}

// Inside a destination, a missing retention count is 0 (a destination without the whole record
// takes the usual counts).
Json JsonCodec<plans::Retention>::write(const plans::Retention& v) { return record_to_json(v); }
void JsonCodec<plans::Retention>::append(std::string& out, const plans::Retention& v) { append_record(out, v); }

plans::Retention JsonCodec<plans::Retention>::read(const Json& value) {
    if (!value.is_object()) throw_invalid_type(value, JsonRecord<plans::Retention>::expected);
    // Starting from zeros, not from the record's own defaults, is what makes a missing count 0:
    // {"daily": 7} gives 7 daily and 0 for last, weekly, monthly and yearly. Starting from a
    // default Retention would bring in counts that the stored plan does not mention.
    plans::Retention r{0, 0, 0, 0, 0};
    read_record_fields(value, r);
    return r;
}

// The current layout (a source and its destinations), or the older one-destination layout
// converted to a destination "main".
template <>
struct JsonCodec<plans::JobSpec> {
    static Json write(const plans::JobSpec& v) { return record_to_json(v); }
    static void append(std::string& out, const plans::JobSpec& v) { append_record(out, v); }
    static plans::JobSpec read(const Json& value) {
        if (!value.is_object()) throw_invalid_type(value, JsonRecord<plans::JobSpec>::expected);
        // The name first, as in either layout, then the older layout's keys.
        plans::JobSpec named;
        // Takes the first row of the field table, so "name" must stay first there. The decoded
        // value is dropped; the step exists so that a bad name is reported before other errors.
        json_fields_detail::read_field(value, named, std::get<0>(JsonRecord<plans::JobSpec>::fields));
        // Decoded before the layout is known, so a malformed older key raises its error here even
        // when the plan also has the current keys.
        const auto older = record_from_json<plans::OlderSpec>(value);
        const bool source = plans::holds(value, "source");
        const bool targets = plans::holds(value, "targets");
        // Reads by the field table and not through this codec, which would call itself without
        // end.
        if (source && targets) return record_from_json<plans::JobSpec>(value);
        // One key without the other fits neither layout. Refusing it keeps a damaged current plan
        // from being taken for an older one and losing its source or its destinations.
        if (source || targets) plans::fail("a plan needs a source and its destinations");
        if (!older.ambrel || !older.other || !older.direction) plans::fail("a plan needs a source and a destination");

        plans::Target target;
        // A fixed id gives the same result each time the same older plan is read. Run states are
        // matched to destinations by id, so a random one would not find its state again on the
        // next read.
        target.id = "main";
        plans::Source from;
        // The older layout named its two ends by what they were, and the direction says which was
        // copied from. With "to_ambrel" the other place is the source and the ambrel place the
        // destination; with "from_ambrel" they change roles.
        if (*older.direction == plans::LegacyDirection::ToAmbrel) {
            from = plans::place_as_source(*older.other);
            target.destination = *older.ambrel;
        } else {
            from = *older.ambrel;
            target.destination = *older.other;
        }
        target.schedule = older.schedule.value_or(plans::Schedule::manual());
        target.engine = older.engine;
        // A missing mode becomes Copy, never Mirror.
        target.mode = older.mode.value_or(plans::TargetMode::Copy);
        target.skip_existing = older.skip_existing;
        target.retention = older.retention;
        target.bandwidth_kib = older.bandwidth_kib;

        // The remaining fields, such as include, exclude and guard, are the same in both layouts,
        // so the ordinary table reads them from a copy of the object. The copy gets the converted
        // source and an empty destination list because the table requires both keys.
        Json current = value;
        current["source"] = JsonCodec<plans::Source>::write(from);
        current["targets"] = Json::array();
        auto spec = record_from_json<plans::JobSpec>(current);
        // Added as a finished record after the read, so the destination need not be turned into
        // JSON and back.
        spec.targets.push_back(std::move(target));
        return spec;
    }
};

// The current layout (one run state per destination), or the older per-plan run state moved to the
// first destination; the states are then aligned with the destinations.
template <>
struct JsonCodec<plans::SyncJob> {
    static Json write(const plans::SyncJob& v) { return record_to_json(v); }
    static void append(std::string& out, const plans::SyncJob& v) { append_record(out, v); }
    static plans::SyncJob read(const Json& value) {
        if (!value.is_object()) throw_invalid_type(value, JsonRecord<plans::SyncJob>::expected);
        plans::SyncJob job;
        // These are the run states beside the spec, not the destinations inside it, which have the
        // same key. The spec's own reader decides its layout separately.
        const bool current = plans::holds(value, "targets");
        if (current) {
            read_record_fields(value, job);
        } else {
            // The field table requires "targets", so an empty list stands in for the missing one.
            // The caller's value is const, hence the copy.
            Json with_states = value;
            with_states["targets"] = Json::array();
            read_record_fields(with_states, job);
        }
        auto older = record_from_json<plans::OlderRunState>(value);
        // A plan without destinations has nothing to attach the older state to, and that state is
        // dropped.
        if (!current && !job.spec.targets.empty()) {
            // Filled by position, so the values must follow the member order of TargetState. The
            // two records are moved out of older, which is not used after this.
            plans::TargetState state{job.spec.targets.front().id,
                                     older.next_run,
                                     std::move(older.last_run),
                                     older.last_success_at,
                                     older.last_source_bytes,
                                     std::move(older.blocked),
                                     {}};
            // The moved run gets the id of the destination it now belongs to, so the run and its
            // state name the same one.
            if (state.last_run) state.last_run->target_id = state.target_id;
            job.targets.push_back(std::move(state));
        }
        // Done for either layout, so a loaded plan has one state per destination in the same
        // order, even when the stored lists disagree.
        plans::rebuild_target_states(job);
        return job;
    }
};

// "plain_folder_names" is written only when set; early records kept a storage place without its
// tag.
template <>
struct JsonCodec<plans::Repository> {
    static Json write(const plans::Repository& v) {
        Json o = record_to_json(v);
        // The table lists the key as defaulted, so a record without it can still be read.
        if (!v.plain_folder_names) o.erase("plain_folder_names");
        return o;
    }
    static plans::Repository read(const Json& value) {
        if (!value.is_object()) throw_invalid_type(value, JsonRecord<plans::Repository>::expected);
        // A missing place or one that is not an object is passed on unchanged, so the ordinary
        // read reports the error. A place that already has a tag needs no repair.
        auto place = value.find("place");
        if (place == value.end() || !place->is_object() || place->contains("kind"))
            return record_from_json<plans::Repository>(value);
        // The tag is added to a copy, since the input is const. Without it the place's codec would
        // fail on the missing field `kind`.
        Json tagged = value;
        tagged["place"]["kind"] = "storage";
        return record_from_json<plans::Repository>(tagged);
    }
};

}  // namespace av

namespace av::plans {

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

// Uses the same lists as the codecs, so the result is exactly the tag written to the store.
const char* kind_name(const Place& place) { return kPlaceKinds[place.index()]; }
const char* kind_name(const Source& source) { return kSourceKinds[source.index()]; }
const char* kind_name(const ConnectionKind& kind) { return kConnectionTypes[kind.index()]; }

const char* kind_label(const ConnectionKind& kind) {
    // Display names in the order of kConnectionTypes: index 3 is "ftps" there and "FTPS" here. A
    // new connection type must be added to both lists at the same position.
    static constexpr std::array labels{"SFTP", "SMB", "WebDAV", "FTPS", "OneDrive", "Google Drive"};
    return labels[kind.index()];
}

// Gives the source back as a place when it is a folder, and nothing for a database or a machine
// image, which have no place form.
std::optional<Place> source_folder_place(const Source& source) {
    return std::visit(
        [](const auto& s) -> std::optional<Place> {
            using S = std::decay_t<decltype(s)>;
            // The choice has to be made at compile time, because Place{s} would not compile for
            // these two types.
            if constexpr (std::is_same_v<S, DatabaseSource> || std::is_same_v<S, ImageSource>)
                return std::nullopt;
            else
                return Place{s};
        },
        source);
}

// Filters text down to its key lines, each ended by a newline: "# a", an empty line and "b k" give
// "b k" and a newline. When no line is left the result is empty, not an empty string, so the
// caller can tell that no key was found.
std::optional<std::string> keep_host_key_lines(std::string_view output) {
    std::string kept;
    LineReader lines(output);
    while (auto read = lines.next()) {
        const auto line = *read;
        auto first = line.find_first_not_of(" \t\r\n\v\f");
        // The blank test must come first, since front() may not be called on an empty line. A '#'
        // counts only as the very first character of the line.
        if (first == std::string_view::npos || line.front() == '#') continue;
        kept.append(line);
        kept += '\n';
    }
    if (kept.empty()) return std::nullopt;
    return kept;
}

// ---- Schedule ----------------------------------------------------------------------------------

Schedule Schedule::interval(std::uint32_t minutes) {
    // Members the kind does not use keep their defaults, here and in the other builders. The
    // arguments are stored as given, without a range check.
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
    // Borrows hour and minute from daily, then replaces the kind, which has to happen after the
    // call because daily sets its own.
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
    // The arguments change order here: yearly takes the month first, while monthly starts with the
    // day.
    Schedule s = monthly(day, hour, minute);
    s.kind = ScheduleKind::Yearly;
    s.month = month;
    return s;
}

// Compares the stored forms, so two daily schedules at 02:30 are equal even if their weekday
// members differ. Each call builds two small JSON objects.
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
    // A record created with any other status describes a run that is already over, such as a
    // skipped one, so it gets its end time at once. A running record is left without one. The
    // destination's id is not set here either; the caller has to add it.
    if (status != RunStatus::Running) r.finished_at = unix_now_secs();
    return r;
}

// Makes job.targets match job.spec.targets one to one and in order. With destinations a, b and
// states b, c, the result is a new empty state for a, then the existing state of b; c is dropped,
// as its destination is gone. Needed after a change to the destinations, or positions in the two
// lists no longer agree.
void rebuild_target_states(SyncJob& job) {
    std::vector<TargetState> remaining = std::move(job.targets);
    std::vector<TargetState> aligned;
    aligned.reserve(job.spec.targets.size());
    for (const auto& target : job.spec.targets) {
        auto it = std::find_if(remaining.begin(), remaining.end(),
                               [&](const TargetState& s) { return s.target_id == target.id; });
        // A destination without a state is new to the plan and starts with its id alone: no next
        // run, no last run and no block.
        if (it == remaining.end()) {
            aligned.push_back(TargetState{target.id, {}, {}, {}, {}, {}, {}});
            continue;
        }
        aligned.push_back(std::move(*it));
        // The last remaining state takes the used one's place.
        if (it != remaining.end() - 1) *it = std::move(remaining.back());
        // Taking the used state out means it can be given away just once: a second destination
        // with the same id would get a new empty state. Filling the gap from the end changes the
        // order of the rest, which does not matter because the search is by id.
        remaining.pop_back();
    }
    job.targets = std::move(aligned);
}

// Fills in missing ids and leaves existing ones alone, since run states are found by them. Call it
// before rebuild_target_states: a state made for an empty id would no longer match once the
// destination got its real one.
void assign_target_ids(JobSpec& spec) {
    for (auto& target : spec.targets) {
        if (!target.id.empty()) continue;
        std::string hex;
        for (char c : new_uuid_v4())
            if (c != '-') hex += c;
        // A UUID has 32 hex digits once its 4 hyphens are gone, and the first 12 are kept:
        // "3f2b8c1e-9a47-4..." gives "3f2b8c1e9a47". The fixed version digit of a version 4 UUID
        // is the 13th, so the part kept is random throughout.
        target.id = hex.substr(0, 12);
    }
}

// ---- JSON ----------------------------------------------------------------------------------------

#define AV_JSON(T) \
    Json to_json(const T& v) { return JsonCodec<T>::write(v); }
// The public read_record is a thin layer over JsonCodec, so outside callers and nested fields
// decode a type in the same way.
#define AV_READ(T)                        \
    template <>                           \
    T read_record<T>(const Json& value) { \
        return JsonCodec<T>::read(value); \
    }
// These expansions have to stay below the codecs: C++ requires a specialization such as the one
// for JobSpec to be declared before its first use. Types that are just written or just read from
// outside use AV_JSON or AV_READ alone.
#define AV_BOTH(T) AV_JSON(T) AV_READ(T)
AV_BOTH(Place)
AV_BOTH(AmbrelPlace)
AV_BOTH(Source)
AV_BOTH(ConnectionKind)
AV_BOTH(Connection)
AV_BOTH(CollectorLink)
AV_JSON(DatabaseCheck)
AV_READ(DatabaseSource)
AV_READ(ImageSource)
AV_BOTH(Schedule)
AV_BOTH(Retention)
AV_BOTH(GuardSettings)
AV_BOTH(Target)
AV_BOTH(JobSpec)
AV_BOTH(GuardReport)
AV_BOTH(RunRecord)
AV_BOTH(BlockedRun)
AV_BOTH(TargetState)
AV_BOTH(SyncJob)
AV_BOTH(Repository)
AV_BOTH(Reporting)
AV_BOTH(SyncData)
#define AV_ENUM(T)                                       \
    Json to_json(T v) { return JsonCodec<T>::write(v); } \
    AV_READ(T)
AV_ENUM(TargetMode)
AV_ENUM(Engine)
AV_ENUM(DataKind)
AV_ENUM(RunTrigger)
AV_ENUM(RunStatus)
AV_ENUM(RepositoryFormat)
AV_READ(DatabaseEngine)
AV_READ(DatabaseTls)
AV_READ(ImagePlatform)
#undef AV_ENUM
#undef AV_BOTH
#undef AV_READ
#undef AV_JSON

// Straight to text: a tree of the whole store would cost a copy of every value.
std::string serialize_sync_data(const SyncData& data) { return to_json_text(data); }

// Throws on failure and never returns a partly filled store. Older plans are upgraded inside the
// nested codecs, so saving the result writes them in the current layout.
SyncData deserialize_sync_data(std::string_view text) {
    std::string error;
    auto value = json::try_parse_strict(text, &error);
    // Turns a syntax error into the same DecodeFailure that an unknown name or a missing tag
    // raises.
    if (!value) fail(error);
    return read_record<SyncData>(*value);
}

}  // namespace av::plans
