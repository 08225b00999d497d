// Run progress: every report is remembered as the run's last progress (when the run is still in
// the running map) and sent to the page as "sync-progress". No throttling here: the steps and
// their engines decide how often they report. Never waits for the plan store.
#pragma once
#include "backup/engines/log_line.hpp"
#include "backup/engines/progress.hpp"
#include "backup/runs/engine/run_context.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace av::runs {

// Remembers `progress` under `key` (when the entry exists) and emits it.
void emit_sync_progress(App& app, BackupRuns& runs, const std::string& key, const SyncProgress& progress);

// The run's own key; the shapes below build the value from the run's ids.
void emit_run_progress(const RunContext& context, const SyncProgress& progress);
// The phase with every counter 0.
void emit_run_phase(const RunContext& context, std::string phase);
// "bytes" = done and "total_bytes" = total; files and speed 0.
void emit_run_amount(const RunContext& context, std::string phase, std::uint64_t done, std::uint64_t total);
// Copies an engine's counters into a progress report (nothing without them).
void add_engine_counters(SyncProgress& progress, const std::optional<backup::Stats>& stats);
// An engine's counters (all 0 without them).
void emit_run_counters(const RunContext& context, std::string phase, const std::optional<backup::Stats>& stats);

// The full-shape sink a step hands to an engine: each report is sent as given.
backup::ProgressSink run_progress_sink(const RunContext& context);

// A restore's progress: no plan id, phase "Restoring", keyed by the restore's run id.
void emit_restore_progress(App& app, BackupRuns& runs, const std::string& run_id, std::uint64_t bytes,
                           std::uint64_t total_bytes, std::uint64_t transfers, std::uint64_t total_transfers);

}  // namespace av::runs
