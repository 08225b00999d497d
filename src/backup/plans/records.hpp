// The records of the plan store "sync.json" and their JSON form. The same form travels to and from
// the page. Writing: compact, every key in declaration order, absent values as null. Reading: keys in
// any order, unknown keys skipped (and dropped at the next write), a repeated key refused by the
// strict parser, a missing required key, a wrong type or width, or an unknown name refused with a
// DecodeFailure whose text names the key or value. Older layouts are converted when read.
#pragma once
#include "base/command_args.hpp"
#include "base/json.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace av::plans {

// ---- Enumerations without data, written as their JSON string ----------------------------------

enum class TargetMode : std::uint8_t { Copy, Mirror };
enum class Engine : std::uint8_t { Files, Encrypted };
enum class DataKind : std::uint8_t { BusinessData, Database, SystemConfig, ServerImage };
enum class LegacyDirection : std::uint8_t { ToAmbrel, FromAmbrel };
enum class RunTrigger : std::uint8_t { Manual, Schedule, CatchUp, Approved, Restore, RestoreTest };
enum class RunStatus : std::uint8_t { Running, Completed, Warning, Failed, Blocked, Skipped, Cancelled };
enum class DatabaseEngine : std::uint8_t { Postgres, Mysql, Sqlserver, Mongodb };
enum class DatabaseTls : std::uint8_t { Off, Prefer, Require, Verify };
enum class ImagePlatform : std::uint8_t { Kvm, Openstack, Lvm, Collector };
enum class RepositoryFormat : std::uint8_t { Snapshots, Files };

// "manual", "mirror", "business_data"... (the stored names).
const char* enum_name(TargetMode v);
const char* enum_name(Engine v);
const char* enum_name(DataKind v);
const char* enum_name(LegacyDirection v);
const char* enum_name(RunTrigger v);
const char* enum_name(RunStatus v);
const char* enum_name(DatabaseEngine v);
const char* enum_name(DatabaseTls v);
const char* enum_name(ImagePlatform v);
const char* enum_name(RepositoryFormat v);

// ---- Places and sources ---------------------------------------------------------------------

struct LocalFolder {
    std::string path;
    friend bool operator==(const LocalFolder&, const LocalFolder&) = default;
};

struct ConnectionFolder {
    std::string connection_id;
    std::string path;
    friend bool operator==(const ConnectionFolder&, const ConnectionFolder&) = default;
};

// A folder in object storage; on its own (report settings) it is written without a tag.
struct AmbrelPlace {
    std::string profile_id;
    std::string bucket;
    std::string prefix;
    friend bool operator==(const AmbrelPlace&, const AmbrelPlace&) = default;
};

// Tag "kind": "local", "connection", "storage".
using Place = std::variant<LocalFolder, ConnectionFolder, AmbrelPlace>;

struct DatabaseSource {
    DatabaseEngine engine = DatabaseEngine::Postgres;
    std::string host;
    std::uint16_t port = 0;
    std::string user;
    DatabaseTls tls = DatabaseTls::Prefer;
    std::vector<std::string> databases;
    bool windows_auth = false;
    std::string server_folder;
    std::string local_folder;
    std::string auth_database;
    friend bool operator==(const DatabaseSource&, const DatabaseSource&) = default;
};

struct ImageSource {
    ImagePlatform platform = ImagePlatform::Kvm;
    std::string connection_id;
    std::vector<std::string> machines;
    std::string temp_dir;
    bool sudo = false;
    std::string snapshot_size;
    std::string auth_url;
    std::string credential_id;
    std::string region;
    bool tls_insecure = false;
    std::string collector_id;
    std::vector<std::string> exclude;
    friend bool operator==(const ImageSource&, const ImageSource&) = default;
};

// Tag "kind": "local", "connection", "storage", "database", "image".
using Source = std::variant<LocalFolder, ConnectionFolder, AmbrelPlace, DatabaseSource, ImageSource>;

// The folder place of a folder source; nothing for a database or image source.
std::optional<Place> source_folder_place(const Source& source);
// "local", "connection", "storage", "database", "image".
const char* kind_name(const Place& place);
const char* kind_name(const Source& source);

// ---- Connections and collectors -------------------------------------------------------------

struct SftpKind {
    std::string host;
    std::uint16_t port = 0;
    std::string user;
    std::optional<std::string> key_file;
    std::optional<std::string> host_keys;
    friend bool operator==(const SftpKind&, const SftpKind&) = default;
};
struct SmbKind {
    std::string host;
    std::uint16_t port = 0;
    std::string user;
    std::string domain;
    friend bool operator==(const SmbKind&, const SmbKind&) = default;
};
struct WebdavKind {
    std::string url;
    std::string vendor;
    std::string user;
    friend bool operator==(const WebdavKind&, const WebdavKind&) = default;
};
struct FtpsKind {
    std::string host;
    std::uint16_t port = 0;
    std::string user;
    bool implicit_tls = false;
    friend bool operator==(const FtpsKind&, const FtpsKind&) = default;
};
struct OnedriveKind {
    std::string account;
    std::string drive_id;
    std::string drive_type;
    std::string drive_name;
    bool read_only = false;
    friend bool operator==(const OnedriveKind&, const OnedriveKind&) = default;
};
struct GoogleDriveKind {
    std::string account;
    std::optional<std::string> shared_drive_id;
    std::optional<std::string> shared_drive_name;
    bool read_only = false;
    friend bool operator==(const GoogleDriveKind&, const GoogleDriveKind&) = default;
};

// Tag "type": "sftp", "smb", "webdav", "ftps", "onedrive", "google_drive".
using ConnectionKind = std::variant<SftpKind, SmbKind, WebdavKind, FtpsKind, OnedriveKind, GoogleDriveKind>;

// "SFTP", "SMB", "WebDAV", "FTPS", "OneDrive", "Google Drive".
const char* kind_label(const ConnectionKind& kind);
// The tag value: "sftp", "smb"...
const char* kind_name(const ConnectionKind& kind);

struct Connection {
    std::string id;
    std::string name;
    ConnectionKind kind;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    friend bool operator==(const Connection&, const Connection&) = default;
};

struct CollectorLink {
    std::string id;
    std::string name;
    std::string host;
    std::uint16_t port = 0;
    std::string fingerprint;
    std::string os;
    std::string os_name;
    std::string version;
    std::int64_t paired_at = 0;
    std::string connection_id;
    friend bool operator==(const CollectorLink&, const CollectorLink&) = default;
};

// The answer of a database check; only written.
struct DatabaseCheck {
    std::string version;
    std::vector<std::string> databases;
    std::string tool;
    std::optional<std::string> warning;
};

// ssh-keyscan's standard output as stored in `host_keys`: non-blank lines that do not begin with
// "#", each followed by one line feed; nothing when no line is kept.
std::optional<std::string> keep_host_key_lines(std::string_view keyscan_output);

// ---- Plans ----------------------------------------------------------------------------------

enum class ScheduleKind : std::uint8_t { Manual, Interval, Daily, Weekly, Monthly, Yearly };

// Local wall-clock schedule; only the fields of `kind` are meaningful (and written).
struct Schedule {
    ScheduleKind kind = ScheduleKind::Manual;
    std::uint32_t minutes = 0;  // interval
    std::uint8_t weekday = 0;   // weekly: 0 = Monday ... 6 = Sunday
    std::uint8_t month = 0;     // yearly
    std::uint8_t day = 0;       // monthly, yearly
    std::uint8_t hour = 0;      // daily and longer
    std::uint8_t minute = 0;

    static Schedule manual() { return {}; }
    static Schedule interval(std::uint32_t minutes);
    static Schedule daily(std::uint8_t hour, std::uint8_t minute);
    static Schedule weekly(std::uint8_t weekday, std::uint8_t hour, std::uint8_t minute);
    static Schedule monthly(std::uint8_t day, std::uint8_t hour, std::uint8_t minute);
    static Schedule yearly(std::uint8_t month, std::uint8_t day, std::uint8_t hour, std::uint8_t minute);

    friend bool operator==(const Schedule& a, const Schedule& b);
};
const char* enum_name(ScheduleKind v);

struct Retention {
    std::uint32_t last = 0;
    std::uint32_t daily = 7;
    std::uint32_t weekly = 4;
    std::uint32_t monthly = 12;
    std::uint32_t yearly = 5;
    friend bool operator==(const Retention&, const Retention&) = default;
};

struct GuardSettings {
    std::uint8_t max_changed_percent = 20;
    std::uint32_t max_changed_files = 500;
    friend bool operator==(const GuardSettings&, const GuardSettings&) = default;
};

struct Target {
    std::string id;
    Place destination;
    Schedule schedule;
    Engine engine = Engine::Files;
    TargetMode mode = TargetMode::Copy;
    bool skip_existing = false;
    bool dated_folders = false;
    bool encrypt_files = false;
    Retention retention;
    std::uint32_t keep = 14;
    std::uint32_t bandwidth_kib = 0;
    friend bool operator==(const Target&, const Target&) = default;
};

struct JobSpec {
    std::string name;
    Source source;
    std::vector<Target> targets;
    std::vector<std::string> include;
    std::vector<std::string> exclude;
    GuardSettings guard;
    DataKind data_kind = DataKind::BusinessData;
    std::string before_command;
    bool use_vss = false;
    friend bool operator==(const JobSpec&, const JobSpec&) = default;
};

// ---- Runs -----------------------------------------------------------------------------------

struct GuardReport {
    bool blocked = false;
    std::vector<std::string> reasons;
    std::uint64_t source_files = 0;
    std::uint64_t source_bytes = 0;
    std::uint64_t destination_files = 0;
    std::uint64_t new_files = 0;
    std::uint64_t updated_files = 0;
    std::uint64_t deleted_files = 0;
    std::vector<std::string> samples;
    friend bool operator==(const GuardReport&, const GuardReport&) = default;
};

struct RunRecord {
    std::string id;
    std::optional<std::string> job_id;
    std::optional<std::string> target_id;
    std::string name;
    RunTrigger trigger = RunTrigger::Manual;
    std::int64_t started_at = 0;
    std::optional<std::int64_t> finished_at;
    RunStatus status = RunStatus::Running;
    std::string message;
    std::uint64_t copied_files = 0;
    std::uint64_t copied_bytes = 0;
    std::uint64_t archived_files = 0;
    std::uint64_t deleted_files = 0;
    std::uint64_t errors = 0;
    std::uint64_t verify_mismatches = 0;
    std::optional<GuardReport> guard;
    std::optional<std::string> snapshot_id;
    // The host and folder the snapshot was taken of, so that a later run of the same destination
    // can compare with it without asking the repository. Written only when known.
    std::optional<std::string> snapshot_host;
    std::optional<std::string> snapshot_folder;
    friend bool operator==(const RunRecord&, const RunRecord&) = default;
};

struct BlockedRun {
    std::string run_id;
    std::int64_t at = 0;
    GuardReport report;
    friend bool operator==(const BlockedRun&, const BlockedRun&) = default;
};

// The folder of each database or machine at a destination, by its name in the plan
// (`distinct_entry_folders`).
using EntryFolders = std::map<std::string, std::string>;

struct TargetState {
    std::string target_id;
    std::optional<std::int64_t> next_run;
    std::optional<RunRecord> last_run;
    std::optional<std::int64_t> last_success_at;
    std::optional<std::uint64_t> last_source_bytes;
    std::optional<BlockedRun> blocked;
    // Written only once a database or image run gave its entries their folders.
    std::optional<EntryFolders> folders;
    // The start times of this destination's runs whose dumps or image sets it still keeps: its
    // clean-up counts and removes no other set (another plan may reach the folder by an alias).
    // Absent in states of older versions.
    std::optional<std::vector<std::int64_t>> kept_runs;
    friend bool operator==(const TargetState&, const TargetState&) = default;
};

struct SyncJob {
    std::string id;
    JobSpec spec;
    bool enabled = false;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::vector<TargetState> targets;
    friend bool operator==(const SyncJob&, const SyncJob&) = default;
};

// A new record: counters 0, no destination, no guard report, no snapshot; `finished_at` is the
// current time unless the status is "running".
RunRecord new_run_record(std::string id, std::optional<std::string> job_id, std::string name, RunTrigger trigger,
                         std::int64_t started_at, RunStatus status, std::string message);

// Aligns the plan's run states with its destinations: one per destination, in order, each keeping
// the state with its id; states of removed destinations are dropped.
void rebuild_target_states(SyncJob& job);
// Gives every destination with an empty id 12 random lower-case hexadecimal digits.
void assign_target_ids(JobSpec& spec);

// ---- Encrypted backups and report settings ----------------------------------------------------

struct Repository {
    std::string id;
    std::string name;
    Place place;
    RepositoryFormat format = RepositoryFormat::Snapshots;
    std::string fingerprint;
    std::int64_t created_at = 0;
    std::optional<std::int64_t> key_saved_at;
    bool imported = false;
    bool plain_folder_names = false;
    friend bool operator==(const Repository&, const Repository&) = default;
};

struct Reporting {
    std::optional<AmbrelPlace> place;
    std::string machine_id;
    std::string machine_name;
    std::optional<std::int64_t> last_published_at;
    std::optional<std::string> last_error;
    friend bool operator==(const Reporting&, const Reporting&) = default;
};

// ---- The store document ---------------------------------------------------------------------

struct SyncData {
    std::uint8_t version = 1;
    std::vector<SyncJob> jobs;
    std::vector<Connection> connections;
    std::vector<RunRecord> history;
    bool migrated_saved_jobs = false;
    std::vector<Repository> repositories;
    Reporting reporting;
    std::vector<CollectorLink> collectors;
    friend bool operator==(const SyncData&, const SyncData&) = default;
};

// ---- JSON -----------------------------------------------------------------------------------

Json to_json(const Place& v);
Json to_json(const AmbrelPlace& v);  // untagged
Json to_json(const Source& v);
Json to_json(const ConnectionKind& v);
Json to_json(const Connection& v);
Json to_json(const CollectorLink& v);
Json to_json(const DatabaseCheck& v);
Json to_json(const Schedule& v);
Json to_json(const Retention& v);
Json to_json(const GuardSettings& v);
Json to_json(const Target& v);
Json to_json(const JobSpec& v);
Json to_json(const GuardReport& v);
Json to_json(const RunRecord& v);
Json to_json(const BlockedRun& v);
Json to_json(const TargetState& v);
Json to_json(const SyncJob& v);
Json to_json(const Repository& v);
Json to_json(const Reporting& v);
Json to_json(const SyncData& v);
Json to_json(TargetMode v);
Json to_json(Engine v);
Json to_json(DataKind v);
Json to_json(RunTrigger v);
Json to_json(RunStatus v);
Json to_json(RepositoryFormat v);

// Reads one record from a parsed value; throws DecodeFailure. Defined for every record above and
// for the enumerations. A `JobSpec` also reads the older single-destination layout, a `SyncJob`
// the older per-plan run state; both give "a plan needs a source and its destinations" or "a plan
// needs a source and a destination" when neither layout is complete.
template <typename T>
T read_record(const Json& value);

// The store document as "sync.json" holds it: compact, one line, fixed key order.
std::string serialize_sync_data(const SyncData& data);
// Parses "sync.json" strictly (repeated keys, trailing text refused). Throws DecodeFailure.
// A version other than 1 reads; the store refuses it.
SyncData deserialize_sync_data(std::string_view text);

}  // namespace av::plans
