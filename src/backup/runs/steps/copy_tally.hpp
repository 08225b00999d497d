// What the copy steps share: their input (`CopyJob`), the tally of an rclone transfer's log lines
// (the engines' `CopyCounters`), the record that ends a step, the progress of a step and the scan
// of one side of a copy.
#pragma once
#include "backup/engines/log_line.hpp"
#include "backup/engines/markers.hpp"
#include "backup/engines/progress.hpp"
#include "backup/engines/rclone.hpp"
#include "backup/plans/change_guard.hpp"
#include "backup/plans/records.hpp"
#include "backup/runs/engine/run_context.hpp"
#include "platform/runtime/runtime.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace av::runs {

// The input of the folder copy steps, filled by the run body.
struct CopyJob {
    // Run id, plan snapshot, destination (`Target`), cancel handle, started_at and trigger.
    RunContext run;
    std::optional<std::uint64_t> last_source_bytes;
    // Both sides as rclone names them: a local path, or a remote name, ":" and a path.
    std::string source_path;
    std::string destination_path;
    // The blocked run's report when this run continues it after approval.
    std::optional<plans::GuardReport> approved_report;
    bool bucket_versioning = false;  // the destination bucket keeps old versions itself
    bool always_archive = false;     // archive even then (files stored encrypted)
    bool skip_guard = false;         // database dumps: take the planned changes as they are
    backup::VerifyMode verify_mode = backup::VerifyMode::Full;
    // rclone with the remotes of both sides, their sign-in tokens and the run's cancel signal.
    backup::RcloneContext engine;
    backup::ProgressSink progress;
};

using CopyTally = backup::CopyCounters;
inline void tally_copy_log_line(CopyTally& tally, const backup::LogLine& line) {
    backup::count_copy_log_line(tally, line);
}

class RunOutcome;
// A warning when the destination held names its key could not decrypt.
void note_undecryptable(const CopyTally& tally, RunOutcome& outcome);

// One progress report of the step: the phase, with the engine's counters when given.
void report_copy_progress(const CopyJob& job, std::string phase,
                          const std::optional<backup::Stats>& stats = std::nullopt);

// Every file below `path` (filters applied) and whether the folder was missing, or the record that
// ends the step: cancelled "Cancelled while scanning.", or failed with the listing's error.
using ScanResult = std::variant<backup::FileListing, plans::RunRecord>;
rt::awaitable<ScanResult> scan_files(std::string path, std::vector<std::string> filters, CopyJob& job,
                                     bool missing_is_empty);

// The start of a copy's arguments: verb, both paths, the filters, JSON log lines at INFO with
// statistics every 2 seconds, "--fast-list" and the retry counts.
std::vector<std::string> copy_args(std::string verb, std::string source, std::string destination,
                                   const std::vector<std::string>& filters);

// One copy run: statistics lines go to the progress as "Copying", every other line to the tally.
// `failure` holds the runner's error text when rclone could not be run.
struct CopyAttempt {
    backup::RcloneOutput out;
    CopyTally tally;
    std::optional<std::string> failure;
};
rt::awaitable<CopyAttempt> run_copy(CopyJob& job, std::vector<std::string> args, bool copy_dest);

// The check of the files a copy wrote into `destination`: "Verified.", or a warning (the check
// failed, or files did not match: "N files did not match after copying; " and `mismatch_advice`).
// True when every file matched.
rt::awaitable<bool> verify_copied(CopyJob& job, std::string destination, const CopyTally& tally,
                                  plans::RunRecord& record, RunOutcome& outcome, std::string_view mismatch_advice);

}  // namespace av::runs
