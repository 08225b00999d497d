// Machine reports: the status of this computer's plans that is published to a reporting folder in
// object storage ("<prefix>machines/<machine id>/status.json", plus one object per finished run),
// the one-line texts of each report row, and reading other computers' reports back.
#pragma once
#include "backup/plans/records.hpp"
#include "base/json.hpp"
#include "platform/runtime/runtime.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace av::s3 {
class S3Client;
}

namespace av::plans {

inline constexpr std::string_view kMachineReportFormat = "ambrel-data-machine-status";
// Larger status objects are not read.
inline constexpr std::uint64_t kMaxMachineStatusBytes = 4194304;

struct PlanReport {
    std::string id;
    std::string target_id;
    std::string name;
    DataKind data_kind = DataKind::BusinessData;
    Engine engine = Engine::Files;
    std::string source_kind;
    Schedule schedule;
    bool enabled = false;
    std::int64_t created_at = 0;
    std::string source;
    std::string destination;
    std::string destination_kind;
    std::string bucket;
    std::string prefix;
    std::optional<RunStatus> last_status;
    std::optional<std::int64_t> last_run_at;
    std::optional<std::int64_t> last_success_at;
    bool blocked = false;
    bool second_copy = false;
    std::optional<Retention> retention;
    std::optional<bool> key_saved;
    friend bool operator==(const PlanReport&, const PlanReport&) = default;
};

struct MachineReport {
    std::string format{kMachineReportFormat};
    std::uint32_t version = 1;
    std::string machine_id;
    std::string machine_name;
    std::string os;
    std::string app_version;
    std::int64_t published_at = 0;
    std::vector<PlanReport> plans;
    friend bool operator==(const MachineReport&, const MachineReport&) = default;
};

Json to_json(const PlanReport& report);
Json to_json(const MachineReport& report);
// Throws DecodeFailure; the format is not checked here.
MachineReport machine_report_from_json(const Json& value);

// The node name of this computer (invalid UTF-8 replaced).
std::string system_host_name();
// The configured machine name without surrounding white space, else the host name.
std::string machine_display_name(const Reporting* reporting);

// One row per destination of every plan, in store order. Never fails.
MachineReport build_machine_report(const SyncData& data, std::string machine_name, std::int64_t now);

// Row texts: the source, a place, and whether the same data also goes elsewhere.
std::string report_source_text(const SyncJob& plan, const SyncData& data);
std::string report_place_text(const Place& place, const SyncData& data);
bool has_second_copy(const SyncJob& plan, const Target& destination, const std::vector<SyncJob>& plans);

// "<prefix>machines/<machine id>/", the prefix exactly as stored.
std::string machine_folder_key(const AmbrelPlace& place, std::string_view machine_id);
std::string machine_status_key(const AmbrelPlace& place, std::string_view machine_id);
// "<machine folder>runs/%Y/%m/%Y%m%dT%H%M%SZ-<run id>.json" of the run's start.
std::string report_object_key(const AmbrelPlace& place, std::string_view machine_id, const RunRecord& run);

// Uploads the run record (when given) and the status file as indented JSON. Throws AppError (Sync)
// "Could not write <key>: <error>" for the first upload that fails.
rt::awaitable<void> publish_machine_report(const s3::S3Client& client, const AmbrelPlace& place,
                                           const MachineReport& report, const RunRecord* run);

// The report in "<folder>status.json"; nothing when it cannot be fetched, is larger than 4 MiB,
// is not a report or names another format.
rt::awaitable<std::optional<MachineReport>> read_machine_status(const s3::S3Client& client, std::string bucket,
                                                                std::string folder);
// The reports of the folders that could be read, in the order the reads finished, at most `limit`
// reads at a time.
rt::awaitable<std::vector<MachineReport>> fetch_machine_statuses(const s3::S3Client& client, std::string bucket,
                                                                 std::vector<std::string> folders, std::size_t limit);

}  // namespace av::plans
