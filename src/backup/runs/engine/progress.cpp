/*
 * Shapes progress reports and sends them down one path: each helper builds or receives a value,
 * and `emit_sync_progress` stores it in the running map and emits the event. Reports of a run use
 * the plan and destination key, those of a restore its run id.
 */
#include "backup/runs/engine/progress.hpp"

#include "app/app.hpp"

namespace av::runs {

void emit_sync_progress(App& app, BackupRuns& runs, const std::string& key, const SyncProgress& progress) {
    // Stored before the event goes out, so a listener that reads the running map in answer finds
    // this report or a later one.
    runs.running().set_progress(key, progress);
    app.emit("sync-progress", backup::sync_progress_json(progress));
}

void emit_run_progress(const RunContext& context, const SyncProgress& progress) {
    emit_sync_progress(*context.app, *context.runs, context.key(), progress);
}

namespace {
SyncProgress run_value(const RunContext& context, std::string phase) {
    SyncProgress p;
    p.run_id = context.run_id;
    p.job_id = context.plan.id;
    p.phase = std::move(phase);
    return p;
}
}  // namespace

void emit_run_phase(const RunContext& context, std::string phase) {
    emit_run_progress(context, run_value(context, std::move(phase)));
}

void emit_run_amount(const RunContext& context, std::string phase, std::uint64_t done, std::uint64_t total) {
    auto p = run_value(context, std::move(phase));
    p.bytes = done;
    p.total_bytes = total;
    emit_run_progress(context, p);
}

void add_engine_counters(SyncProgress& progress, const std::optional<backup::Stats>& stats) {
    // Without stats the counters stay as they were, which is 0 for the fresh value
    // `emit_run_counters` passes in.
    if (!stats) return;
    progress.bytes = stats->bytes;
    progress.total_bytes = stats->total_bytes;
    progress.transfers = stats->transfers;
    progress.total_transfers = stats->total_transfers;
    progress.speed = stats->speed;
}

void emit_run_counters(const RunContext& context, std::string phase, const std::optional<backup::Stats>& stats) {
    auto p = run_value(context, std::move(phase));
    add_engine_counters(p, stats);
    emit_run_progress(context, p);
}

backup::ProgressSink run_progress_sink(const RunContext& context) {
    // Captures copies and not the context, so the sink may outlive it. The shared pointer keeps
    // the run state alive; `app` is a plain pointer and must outlive the sink.
    return [app = context.app, runs = context.runs, key = context.key()](const SyncProgress& progress) {
        emit_sync_progress(*app, *runs, key, progress);
    };
}

void emit_restore_progress(App& app, BackupRuns& runs, const std::string& run_id, std::uint64_t bytes,
                           std::uint64_t total_bytes, std::uint64_t transfers, std::uint64_t total_transfers) {
    SyncProgress p;
    p.run_id = run_id;
    p.phase = "Restoring";
    p.bytes = bytes;
    p.total_bytes = total_bytes;
    p.transfers = transfers;
    p.total_transfers = total_transfers;
    emit_sync_progress(app, runs, run_id, p);
}

}  // namespace av::runs
