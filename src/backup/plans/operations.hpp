// Every change of the plan store, each one update of `SyncStore` (so refused as a whole while the
// store is unavailable, and written before it becomes current). The callers emit "sync-changed".
// Refusals are AppError (Sync) with the user's text. Block on the disk: call from a blocking worker.
#pragma once
#include "backup/plans/records.hpp"
#include "backup/plans/store.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace av::plans {

inline constexpr std::size_t kMaxPlans = 100;
inline constexpr std::size_t kMaxConnections = 100;
inline constexpr std::size_t kMaxRepositories = 200;
inline constexpr std::size_t kMaxCollectors = 200;

// ---- Look-ups -------------------------------------------------------------------------------

// Else "Backup plan not found. Refresh the list.".
const SyncJob& find_job(const SyncData& data, const std::string& id);
SyncJob& find_job(SyncData& data, const std::string& id);
// Else "Encrypted backup not found. Refresh the list.".
const Repository& find_repository(const SyncData& data, const std::string& id);
const Target* find_target(const JobSpec& spec, const std::string& id);
const TargetState* find_target_state(const SyncJob& job, const std::string& target_id);
TargetState* find_target_state(SyncJob& job, const std::string& target_id);
// The state of a plan's destination; nothing when the plan or the destination is gone.
const TargetState* find_target_state(const SyncData& data, const std::string& job_id, const std::string& target_id);
TargetState* find_target_state(SyncData& data, const std::string& job_id, const std::string& target_id);

// Exact comparison of kind and every field.
inline bool same_source(const Source& a, const Source& b) { return a == b; }
inline bool same_place(const Place& a, const Place& b) { return a == b; }

// The history for the page, newest first; only a plan's records when `job_id` is given.
std::vector<RunRecord> history_newest_first(const SyncData& data, const std::optional<std::string>& job_id);

// ---- Plans ------------------------------------------------------------------------------------

// A new plan (no id: enabled, fresh states) or a changed one (kept states lose what the change
// makes stale). Gives the plan as stored.
SyncJob store_save_job(SyncStore& store, const std::optional<std::string>& id, JobSpec spec, std::int64_t now);
void store_set_job_enabled(SyncStore& store, const std::string& id, bool enabled);
void store_delete_job(SyncStore& store, const std::string& id);

// ---- Runs ---------------------------------------------------------------------------------------

// Admits a destination run: a "running" record "Waiting to start." in the history and as the
// destination's last run, its next run cleared. Gives the plan after the change.
SyncJob store_start_run(SyncStore& store, const std::string& job_id, const std::string& target_id, RunTrigger trigger,
                        const std::string& run_id, std::int64_t now);

// A run's message as it is stored: at most this many bytes, longer ones cut at a character and
// ended with "…". Every destination keeps its last record beside the 300 of the history, so a
// chatty tool or a hundred failing machines must not be able to fill the store and lose the result.
inline constexpr std::size_t kMaxRunMessageBytes = 8 * 1024;
std::string bounded_run_message(std::string message);

// Records a run's end in the destination's state (also when the plan or destination is gone) and
// in the history, its message bounded.
void store_finish_run(SyncStore& store, const std::string& job_id, const std::string& target_id, RunRecord record);
// The same for a run the program's end cut short, but a scheduled destination stays due from the
// run's start: the scheduler's first pass makes the run up (as a catch-up when it is late).
void store_finish_cut_run(SyncStore& store, const std::string& job_id, const std::string& target_id, RunRecord record);
void store_put_run_record(SyncStore& store, RunRecord record);
// Adds the folders a run gave its new entries to the destination's state; a folder remembered
// before stays (nothing when the plan or destination is gone).
void store_remember_folders(SyncStore& store, const std::string& job_id, const std::string& target_id,
                            const EntryFolders& folders);
// Adds a run about to write its dumps or image sets to the destination's kept runs
// (`kept_runs.hpp`), seeded first where an older version's state has none.
void store_add_kept_run(SyncStore& store, const std::string& job_id, const std::string& target_id,
                        std::int64_t started_at);
// Forgets the destination's kept runs none of whose sets its clean-up still found there.
void store_keep_found_runs(SyncStore& store, const std::string& job_id, const std::string& target_id,
                           const std::set<std::int64_t>& found);

// ---- Connections ------------------------------------------------------------------------------

void store_save_connection(SyncStore& store, Connection connection);
// Refused with "Used by ... Delete or change those plans first." while plans use it.
void store_delete_connection(SyncStore& store, const std::string& id);

// ---- Encrypted backups ------------------------------------------------------------------------

// The three ways a backup becomes known differ in what they refuse; each refuses a 201st backup
// ("At most 200 encrypted backups can be known.").
// A new encrypted-snapshots backup: appended as it is; the caller made its id.
void store_add_repository(SyncStore& store, Repository repository);
// A new encrypted-files folder: refused ("This folder was just given another key. Run the plan
// again.") when a known backup is already at `folder`, since two runs may have raced to make it.
void store_add_files_repository(SyncStore& store, const Place& folder, Repository repository);
// A backup read from a key file: replaces a known backup with the same id instead of adding a
// second record (a key imported twice is one backup).
void store_add_imported_repository(SyncStore& store, Repository repository);
void store_mark_key_saved(SyncStore& store, const std::string& id);
void store_forget_repository(SyncStore& store, const std::string& id);

// ---- Reports ------------------------------------------------------------------------------------

Reporting store_save_reporting(SyncStore& store, std::optional<AmbrelPlace> place, std::string machine_name);
void store_new_machine_id(SyncStore& store);
void store_report_result(SyncStore& store, std::optional<std::string> error, std::int64_t now);

// ---- Collectors ---------------------------------------------------------------------------------

void store_pair_collector(SyncStore& store, CollectorLink link);
void store_collector_info(SyncStore& store, const std::string& link_id, std::string new_id, std::string new_name);
void store_forget_collector(SyncStore& store, const std::string& id);

// ---- Migration ------------------------------------------------------------------------------------

void store_mark_migrated(SyncStore& store);
// Appends the plans, keeps the first 100 and marks the migration done. Gives how many were cut.
std::size_t store_add_migrated_jobs(SyncStore& store, std::vector<SyncJob> jobs);

}  // namespace av::plans
