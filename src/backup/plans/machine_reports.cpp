/*
 * Builds the status report of this computer's backup plans, uploads it to object storage and reads
 * the reports of other computers back. build_machine_report flattens the plan data into one row
 * per destination, with texts from the report_ helpers and a cross-plan check by has_second_copy,
 * and touches no network. publish_machine_report encodes the result and writes it under keys made
 * from the prefix, the machine id and the run. In the other direction fetch_machine_statuses
 * spreads folders over a few workers, and read_machine_status turns an unreadable or foreign
 * object into no report. Both directions share the JsonRecord tables.
 */
#include "backup/plans/machine_reports.hpp"

#include "backup/plans/operations.hpp"
#include "backup/plans/record_codecs.hpp"
#include "backup/plans/validation.hpp"
#include "base/error.hpp"
#include "base/identity.hpp"
#include "base/text.hpp"
#include "platform/s3/s3.hpp"
#include "storage/errors.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>

#include <sys/utsname.h>

#include <algorithm>
#include <ctime>

// A report row's texts other than its id, name and source read as empty when missing (older
// reports); the optional fields as absent.
namespace av {

template <>
struct JsonRecord<plans::PlanReport> {
    using T = plans::PlanReport;
    static constexpr std::string_view expected = "struct PlanReport";
    // Reports are decoded on other computers too, so these names are a wire format. Add a new
    // field as defaulted or optional: a required one missing from an older report fails the
    // decode, and read_machine_status then drops the whole report, not just the row.
    static constexpr auto fields = std::tuple{
        field::required("id", &T::id),
        field::defaulted("target_id", &T::target_id),
        field::required("name", &T::name),
        field::required("data_kind", &T::data_kind),
        field::required("engine", &T::engine),
        field::defaulted("source_kind", &T::source_kind),
        field::required("schedule", &T::schedule),
        field::required("enabled", &T::enabled),
        field::required("created_at", &T::created_at),
        field::required("source", &T::source),
        field::defaulted("destination", &T::destination),
        field::defaulted("destination_kind", &T::destination_kind),
        field::defaulted("bucket", &T::bucket),
        field::defaulted("prefix", &T::prefix),
        field::optional("last_status", &T::last_status),
        field::optional("last_run_at", &T::last_run_at),
        field::optional("last_success_at", &T::last_success_at),
        field::required("blocked", &T::blocked),
        field::required("second_copy", &T::second_copy),
        field::optional("retention", &T::retention),
        field::optional("key_saved", &T::key_saved),
    };
};

template <>
struct JsonRecord<plans::MachineReport> {
    using T = plans::MachineReport;
    static constexpr std::string_view expected = "struct MachineReport";
    // version must be present, but read_machine_status compares only format, so a report with a
    // higher version is still accepted as long as its fields decode.
    static constexpr auto fields = std::tuple{
        field::required("format", &T::format),
        field::required("version", &T::version),
        field::required("machine_id", &T::machine_id),
        field::required("machine_name", &T::machine_name),
        field::required("os", &T::os),
        field::required("app_version", &T::app_version),
        field::required("published_at", &T::published_at),
        field::required("plans", &T::plans),
    };
};

}  // namespace av

namespace av::plans {
namespace {

// Each listed engine returns inside the switch, so the empty text is reached only by a value
// without a case. A new engine needs one here, or its source text would begin with a bare space
// before the host.
const char* engine_label(DatabaseEngine e) {
    switch (e) {
    case DatabaseEngine::Postgres: return "PostgreSQL";
    case DatabaseEngine::Mysql: return "MySQL / MariaDB";
    case DatabaseEngine::Sqlserver: return "SQL Server";
    case DatabaseEngine::Mongodb: return "MongoDB";
    }
    return "";
}

const char* platform_label(ImagePlatform p) {
    switch (p) {
    case ImagePlatform::Kvm: return "Kvm";
    case ImagePlatform::Openstack: return "Openstack";
    case ImagePlatform::Lvm: return "Lvm";
    case ImagePlatform::Collector: return "Collector";
    }
    return "";
}

// Asks in both directions so that the answer does not depend on the argument order.
bool places_overlap(const Place& a, const Place& b) { return same_location(a, b) || same_location(b, a); }

// Two sources with a folder place overlap when the places do, and two without one are compared by
// same_source. A mix is never related here: a database and a folder do not match even if the
// folder holds that database's files.
bool sources_overlap(const Source& a, const Source& b) {
    auto pa = source_folder_place(a);
    auto pb = source_folder_place(b);
    if (pa && pb) return places_overlap(*pa, *pb);
    if (!pa && !pb) return same_source(a, b);
    return false;
}

// A time whose year does not fit std::tm makes gmtime_r fail, and the epoch is formatted instead,
// so second 0 and such a time both give "19700101T000000Z" with the long pattern. A result that
// does not fit the 64 bytes comes back empty, because strftime then returns 0.
std::string utc_format(std::int64_t seconds, const char* pattern) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (!gmtime_r(&t, &tm)) {
        t = 0;
        gmtime_r(&t, &tm);
    }
    char buffer[64];
    auto n = std::strftime(buffer, sizeof buffer, pattern, &tm);
    return std::string(buffer, n);
}

std::string s3_error_text(const std::exception& e) {
    if (auto* f = dynamic_cast<const s3::S3Failure*>(&e)) return describe_s3_error(*f);
    return e.what();
}

}  // namespace

Json to_json(const PlanReport& r) { return record_to_json(r); }
Json to_json(const MachineReport& r) { return record_to_json(r); }
MachineReport machine_report_from_json(const Json& v) { return record_from_json<MachineReport>(v); }

// Empty when uname fails, so machine_display_name can return an empty text as well.
std::string system_host_name() {
    struct utsname names {};
    if (uname(&names) != 0) return {};
    return lossy_utf8(names.nodename);
}

// reporting may be null. A configured name made only of white space counts as not set and falls
// through to the host name.
std::string machine_display_name(const Reporting* reporting) {
    if (reporting) {
        auto name = trim_white_space(reporting->machine_name);
        if (!name.empty()) return std::string(name);
    }
    return system_host_name();
}

// Object storage reads as bucket, slash, prefix: bucket "b" with prefix "p/" gives "b/p/". A
// connection folder is shown with its connection's name and kind, looked up by id in data.
std::string report_place_text(const Place& place, const SyncData& data) {
    if (auto* local = std::get_if<LocalFolder>(&place)) return local->path;
    if (auto* storage = std::get_if<AmbrelPlace>(&place)) return storage->bucket + "/" + storage->prefix;
    const auto& folder = std::get<ConnectionFolder>(place);
    for (const auto& c : data.connections)
        if (c.id == folder.connection_id)
            return c.name + " (" + kind_label(c.kind) + "): " + connection_display_path(c.kind, folder.path);
    // The connection id is not in the data, so only the path can be shown. Its leading slashes are
    // stripped before one is added back: "//a/b" gives "connection: /a/b" and an empty path gives
    // "connection: /".
    std::string_view path = folder.path;
    while (path.starts_with('/')) path.remove_prefix(1);
    return "connection: /" + std::string(path);
}

// An empty database list means all of them, as in "PostgreSQL db1:5432 (all databases)".
std::string report_source_text(const SyncJob& plan, const SyncData& data) {
    const auto& source = plan.spec.source;
    if (auto* db = std::get_if<DatabaseSource>(&source))
        return std::string(engine_label(db->engine)) + " " + db->host + ":" + std::to_string(db->port) + " (" +
               (db->databases.empty() ? std::string("all databases") : join(db->databases, ", ")) + ")";
    if (auto* image = std::get_if<ImageSource>(&source))
        return std::string(platform_label(image->platform)) + " " + join(image->machines, ", ");
    // The optional is dereferenced unchecked, so each source kind without a folder place must be
    // handled by a branch above this line.
    return report_place_text(*source_folder_place(source), data);
}

// Looks for a plan that handles the same data and writes it to a place other than this
// destination. Related plans are the plan itself, those with an overlapping source, and those that
// read from this destination, which makes their targets copies of the copy. Only that one hop is
// followed. The answer rests on the configured targets alone; enabled flags and run results are
// not consulted.
bool has_second_copy(const SyncJob& plan, const Target& destination, const std::vector<SyncJob>& plans) {
    for (const auto& other : plans) {
        bool related = other.id == plan.id;
        if (!related) {
            related = sources_overlap(other.spec.source, plan.spec.source);
            if (!related) {
                auto other_place = source_folder_place(other.spec.source);
                related = other_place && places_overlap(*other_place, destination.destination);
            }
        }
        if (!related) continue;
        for (const auto& target : other.spec.targets) {
            // The destination under test is not its own second copy. Both ids are compared because
            // target ids can repeat between plans: migrated plans all call theirs "main".
            if (other.id == plan.id && target.id == destination.id) continue;
            // A second target that points at the same place adds no copy, so only a different
            // place counts.
            if (!same_place(target.destination, destination.destination)) return true;
        }
    }
    return false;
}

// A plan without targets yields no row. The format and version keep the defaults of MachineReport,
// and the caller supplies the time, so the result depends only on the arguments and the built-in
// version text.
MachineReport build_machine_report(const SyncData& data, std::string machine_name, std::int64_t now) {
    MachineReport report;
    report.machine_id = data.reporting.machine_id;
    report.machine_name = std::move(machine_name);
    report.os = "linux x86_64";
    report.app_version = std::string(identity::version);
    report.published_at = now;
    for (const auto& plan : data.jobs) {
        for (const auto& target : plan.spec.targets) {
            PlanReport row;
            row.id = plan.id;
            row.target_id = target.id;
            row.name = plan.spec.name;
            row.data_kind = plan.spec.data_kind;
            row.engine = target.engine;
            row.source_kind = kind_name(plan.spec.source);
            row.schedule = target.schedule;
            row.enabled = plan.enabled;
            row.created_at = plan.created_at;
            row.source = report_source_text(plan, data);
            row.destination = report_place_text(target.destination, data);
            row.destination_kind = kind_name(target.destination);
            if (auto* storage = std::get_if<AmbrelPlace>(&target.destination)) {
                row.bucket = storage->bucket;
                row.prefix = storage->prefix;
            }
            // A target without a saved state keeps the row's defaults: no last run, no last
            // success and not blocked.
            if (const auto* state = find_target_state(plan, target.id)) {
                if (state->last_run) {
                    row.last_status = state->last_run->status;
                    // A run without an end time is dated by its start, so last_run_at is present
                    // whenever last_status is.
                    row.last_run_at = state->last_run->finished_at.value_or(state->last_run->started_at);
                }
                row.last_success_at = state->last_success_at;
                row.blocked = state->blocked.has_value();
            }
            row.second_copy = has_second_copy(plan, target, data.jobs);
            // retention and key_saved stay absent for other engines, which lets a reader tell
            // "does not apply" from "key not saved".
            if (target.engine == Engine::Encrypted) {
                row.retention = target.retention;
                bool saved = false;
                // One repository at this place with a saved key is enough. No matching repository
                // gives false, not an absent value.
                for (const auto& repo : data.repositories)
                    if (same_place(repo.place, target.destination) && repo.key_saved_at) saved = true;
                row.key_saved = saved;
            }
            report.plans.push_back(std::move(row));
        }
    }
    return report;
}

// No separator is inserted after the prefix, so a non-empty one must bring its own slash:
// "reports/" and "m1" give "reports/machines/m1/", while an empty prefix gives "machines/m1/".
std::string machine_folder_key(const AmbrelPlace& place, std::string_view machine_id) {
    return place.prefix + "machines/" + std::string(machine_id) + "/";
}

std::string machine_status_key(const AmbrelPlace& place, std::string_view machine_id) {
    return machine_folder_key(place, machine_id) + "status.json";
}

// A run that started at second 86400 with id "r1" ends in "runs/1970/01/19700102T000000Z-r1.json".
// The id keeps runs that started in the same second apart, and publishing the same run again
// writes to the same key.
std::string report_object_key(const AmbrelPlace& place, std::string_view machine_id, const RunRecord& run) {
    return machine_folder_key(place, machine_id) + "runs/" + utc_format(run.started_at, "%Y/%m") + "/" +
           utc_format(run.started_at, "%Y%m%dT%H%M%SZ") + "-" + run.id + ".json";
}

namespace {

// The strings are taken by value so that they live in the coroutine frame across the upload; the
// client is a reference and must outlive the await.
rt::awaitable<void> put_json(const s3::S3Client& client, std::string bucket, std::string key, std::string body) {
    s3::PutObjectRequest request;
    request.bucket = std::move(bucket);
    // Copied, not moved, because the error message below still needs the key after the request is
    // gone.
    request.key = key;
    request.body = std::move(body);
    request.content_type = "application/json";
    try {
        co_await client.put_object(std::move(request));
    } catch (const std::exception& e) {
        throw AppError::sync("Could not write " + key + ": " + s3_error_text(e));
    }
}

}  // namespace

rt::awaitable<void> publish_machine_report(const s3::S3Client& client, const AmbrelPlace& place,
                                           const MachineReport& report, const RunRecord* run) {
    // The run record goes first. If its upload throws, the status object is left as it was, so a
    // new status is not published ahead of the run that caused it. A null run updates the status
    // alone.
    if (run) {
        auto key = report_object_key(place, report.machine_id, *run);
        auto body = json::pretty(to_json(*run));
        co_await put_json(client, place.bucket, std::move(key), std::move(body));
    }
    auto key = machine_status_key(place, report.machine_id);
    auto body = json::pretty(to_json(report));
    co_await put_json(client, place.bucket, std::move(key), std::move(body));
}

// folder must end in a slash, as machine_folder_key returns it, since the file name is appended
// directly. The callbacks below capture locals by reference, which works because this frame stays
// alive while get_object is awaited.
rt::awaitable<std::optional<MachineReport>> read_machine_status(const s3::S3Client& client, std::string bucket,
                                                                std::string folder) {
    std::string body;
    bool too_large = false;
    s3::GetObjectRequest request;
    request.bucket = std::move(bucket);
    request.key = folder + "status.json";
    // An announced length over the limit makes on_piece refuse the very first piece. When no
    // length is given, the running total there does the job.
    request.on_head = [&](const s3::ObjectHead& head) {
        if (head.content_length && static_cast<std::uint64_t>(*head.content_length) > kMaxMachineStatusBytes)
            too_large = true;
    };
    request.on_piece = [&](std::string_view piece) {
        // Checked before appending, so body never grows past the limit; an object of exactly
        // 4194304 bytes is still accepted.
        if (too_large || body.size() + piece.size() > kMaxMachineStatusBytes) {
            too_large = true;
            return false;
        }
        body.append(piece);
        return true;
    };
    try {
        co_await client.get_object(std::move(request));
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
    // Whether or not a refused transfer ends in an exception, the result is nothing, and a partly
    // filled body does not reach the parser.
    if (too_large) co_return std::nullopt;
    auto doc = json::try_parse_strict(body);
    if (!doc) co_return std::nullopt;
    try {
        auto report = machine_report_from_json(*doc);
        if (report.format != kMachineReportFormat) co_return std::nullopt;
        co_return report;
    } catch (const DecodeFailure&) {
        co_return std::nullopt;
    }
}

// With 10 folders and a limit of 4, four workers start and each takes the next free folder as soon
// as its read ends, so one slow read does not hold up the rest. Folders without a usable report
// leave no gap or marker in the result.
rt::awaitable<std::vector<MachineReport>> fetch_machine_statuses(const s3::S3Client& client, std::string bucket,
                                                                 std::vector<std::string> folders, std::size_t limit) {
    std::vector<MachineReport> done;
    std::size_t next = 0;
    auto worker = [&]() -> rt::awaitable<void> {
        while (next < folders.size()) {
            // The index is claimed before the await. Were next advanced after it, another worker
            // could resume in between and read the same folder.
            std::size_t index = next++;
            auto report = co_await read_machine_status(client, bucket, folders[index]);
            if (report) done.push_back(std::move(*report));
        }
    };
    // Returns before an empty parallel group could be built.
    if (folders.empty() || limit == 0) co_return done;
    // One strand: the workers share `next` and `done`.
    auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
    std::vector<decltype(boost::asio::co_spawn(strand, worker(), boost::asio::deferred))> workers;
    // Deferred operations do not start here; the group below launches them together.
    for (std::size_t i = 0; i < std::min(limit, folders.size()); ++i)
        workers.push_back(boost::asio::co_spawn(strand, worker(), boost::asio::deferred));
    // Waiting for all workers is required for lifetime as well: they hold references to next,
    // done, folders, bucket and the worker lambda itself, all of which live in this frame.
    auto [order, errors] = co_await boost::asio::experimental::make_parallel_group(std::move(workers))
                               .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::deferred);
    (void)order;
    (void)errors;
    co_return done;
}

}  // namespace av::plans
