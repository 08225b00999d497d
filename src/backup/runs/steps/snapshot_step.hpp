// The encrypted snapshot step: one local folder of one plan destination becomes a new restic
// snapshot, which the snapshot guard weighs for signs of ransomware or a mass rewrite; then the
// snapshots past the destination's retention are removed and the repository is checked. Every
// outcome is the run's record; nothing is thrown.
#pragma once
#include "backup/engines/progress.hpp"
#include "backup/engines/restic.hpp"
#include "backup/plans/change_guard.hpp"
#include "backup/plans/records.hpp"
#include "backup/runs/engine/run_context.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace av::runs {

// The destination's last snapshot as its run records name it: its id and the files it holds.
struct RecordedSnapshot {
    std::string id;
    std::optional<std::uint64_t> files;
};

// What the run engine hands the step besides the repository and the folder.
struct EncryptedBackupJob {
    // Run id, plan snapshot, destination (`Target`), cancel handle, started_at and trigger.
    RunContext run;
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
    // The repository was made by this run, so it holds no snapshot to compare with.
    bool new_repository = false;
    // The snapshot to compare with, from the run records (`recorded_reference`); without one the
    // repository is asked, as it is when restic no longer has the recorded one.
    std::optional<RecordedSnapshot> recorded;
    backup::ProgressSink progress;
};

// The newest record in `history` (oldest first) of the job's plan and destination that names a
// snapshot of `source` taken under the job's host name; while the destination waits for a review,
// stopped runs are passed over, as their snapshots are not the measure of the next run.
std::optional<RecordedSnapshot> recorded_reference(const std::vector<plans::RunRecord>& history,
                                                   const EncryptedBackupJob& job, const std::string& source);

rt::awaitable<plans::RunRecord> run_encrypted_backup(const backup::ResticInvocation& repository, std::string source,
                                                     EncryptedBackupJob job);

// "ambrel-plan:<plan id>" for the destination "main", else "ambrel-plan:<plan id>:<destination id>".
std::string plan_snapshot_tag(std::string_view plan_id, std::string_view destination_id);

}  // namespace av::runs
