#include "backup/runs/restore_tasks.hpp"

#include "app/app.hpp"
#include "app/i18n.hpp"
#include "backup/plans/operations.hpp"
#include "backup/plans/schedule.hpp"
#include "backup/runs/outcomes.hpp"
#include "backup/runs/progress.hpp"
#include "backup/runs/report.hpp"
#include "base/logging.hpp"

namespace av::runs {
using namespace plans;

namespace {

rt::awaitable<void> put_record(BackupRuns& runs, RunRecord record) {
    auto work = [&runs, record = std::move(record)] {
        try {
            runs.service().with_store([&](SyncStore& store) { store_put_run_record(store, record); });
        } catch (const std::exception& e) {
            log::target("ambrel_data_lib::syncjobs")->warn("Could not save the result of a sync run: {}", e.what());
        }
    };
    co_await rt::run_blocking(std::move(work));
}

rt::awaitable<void> restore_task(RestoreTask task, bool encrypted, BackupRuns::TaskToken token) {
    auto& runs = *task.runs;
    App& app = *task.app;
    const std::string run_id = task.job.run_id;
    const std::int64_t started_at = unix_now_secs();
    if (!encrypted) {
        co_await put_record(runs, new_run_record(run_id, std::nullopt, task.job.name, RunTrigger::Restore, started_at,
                                                 RunStatus::Running, std::string(kRestoringText)));
        emit_sync_changed(app);
    }

    RunRecord record;
    {
        auto permit = co_await runs.permits().acquire(task.cancel->signal());
        if (!permit || task.cancel->is_set()) {
            record = new_run_record(run_id, std::nullopt, task.job.name, RunTrigger::Restore, started_at,
                                    RunStatus::Cancelled, "Cancelled before it started.");
        } else {
            task.engine.cancel = task.cancel->signal();
            auto sink = [app = task.app, runs = task.runs, run_id](const backup::SyncProgress& p) {
                emit_restore_progress(*app, *runs, run_id, p.bytes, p.total_bytes, p.transfers, p.total_transfers);
            };
            std::string target = task.job.destination;
            record = co_await backup::restore_with_rclone(task.job, task.engine, std::move(sink));
            if (encrypted && record.status == RunStatus::Completed)
                record.message +=
                    " Decrypted into " + target + "; each file's integrity was checked as it was decrypted.";
        }
    }

    co_await put_record(runs, record);
    runs.running().remove(run_id);
    notify_run_outcome(app, record);
    if (record.status == RunStatus::Completed)
        runs.show_notification(translate_text("Restore finished"), record.message);
    emit_sync_changed(app);
    spawn_run_report(app, std::move(record));
    (void)token;
}

}  // namespace

CancelHandle register_restore(BackupRuns& runs, const std::string& run_id) {
    auto cancel = std::make_shared<backup::CancelSource>();
    runs.running().insert(run_id, RunningEntry{run_id, std::nullopt, std::nullopt, cancel, std::nullopt});
    return cancel;
}

void spawn_restore_files_task(RestoreTask task) {
    auto token = task.runs->track_task();
    rt::spawn(restore_task(std::move(task), false, std::move(token)), "restore");
}

void spawn_restore_encrypted_files_task(RestoreTask task) {
    auto token = task.runs->track_task();
    rt::spawn(restore_task(std::move(task), true, std::move(token)), "encrypted restore");
}

}  // namespace av::runs
