// The encrypted backup step: one local folder of one plan destination becomes a new restic
// snapshot, which the snapshot guard weighs for signs of ransomware or a mass rewrite; then the
// snapshots past the destination's retention are removed and the repository is checked. Every
// outcome is the run's record; nothing is thrown.
#pragma once
#include "backup/engines/cancel.hpp"
#include "backup/engines/progress.hpp"
#include "backup/engines/restic.hpp"
#include "backup/plans/change_guard.hpp"
#include "backup/plans/records.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace av::backup {

// What the run engine hands the step besides the repository and the folder.
struct EncryptedBackupJob {
    plans::SyncJob plan;
    plans::Target destination;
    std::string run_id;
    std::int64_t started_at = 0;
    plans::RunTrigger trigger = plans::RunTrigger::Manual;
    // The snapshot's host name: the configured machine name, else the computer's.
    std::string host_name;
    std::optional<std::uint64_t> last_source_bytes;
    // Off when the folder holds database dumps: the guard then reports but never stops the run.
    bool guard_may_stop = true;
    // The destination holds a stopped run: its newest snapshot is the stopped one, so this run is
    // weighed against the snapshot that one was weighed against.
    bool awaiting_review = false;
    // The stopped run's report when this run continues it after approval: a run whose changes go
    // beyond it stops again.
    std::optional<plans::GuardReport> approved_report;
    std::optional<CancelSignal> cancel;
    ProgressSink progress;
};

rt::awaitable<plans::RunRecord> run_encrypted_backup(const ResticInvocation& repository, std::string source,
                                                     EncryptedBackupJob job);

// "ambrel-plan:<plan id>" for the destination "main", else "ambrel-plan:<plan id>:<destination id>".
std::string plan_snapshot_tag(std::string_view plan_id, std::string_view destination_id);

struct SnapshotGuardInput {
    std::optional<std::uint64_t> previous_source_bytes;
    // Files in the snapshot this one is weighed against; those no longer in the source count as
    // disappeared. Nothing when there is no such snapshot or it does not say.
    std::optional<std::uint64_t> previous_files;
    std::vector<std::string> new_paths;
    std::vector<std::string> modified_paths;
    plans::GuardSettings settings;
    std::vector<plans::ContentSample> samples;
    std::uint64_t files_new = 0;
    std::uint64_t files_changed = 0;
    std::uint64_t files_unmodified = 0;
    std::uint64_t source_bytes = 0;
};

plans::GuardReport check_snapshot_guard(const SnapshotGuardInput& input);

// The snapshots that "forget --json" removed: the lengths of the "remove" arrays of its groups.
// Reads only restic's JSON: a line of other output around it is passed over.
std::uint64_t count_removed_snapshots(std::string_view forget_output);

// The first 8 characters.
std::string short_snapshot_id(std::string_view id);
// " (for example <line>)", or nothing.
std::string for_example_text(const std::optional<std::string>& line);

}  // namespace av::backup
