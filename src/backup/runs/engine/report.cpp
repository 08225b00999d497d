/*
 * Publishes this computer's report in three stages: read the input in a store section, upload it,
 * then note the result in a second store section. The store is not held during the upload, so a
 * slow network does not block other users of the plans. `spawn_run_report` runs the same path as a
 * counted background task, where a failure ends in the log instead of reaching a caller.
 */
#include "backup/runs/engine/report.hpp"

#include "app/app.hpp"
#include "backup/plans/log_targets.hpp"
#include "backup/plans/machine_reports.hpp"
#include "backup/plans/operations.hpp"
#include "backup/plans/schedule.hpp"
#include "backup/runs/engine/run_state.hpp"
#include "backup/runs/steps/place_remote.hpp"
#include "base/clock.hpp"
#include "base/logging.hpp"
#include "platform/runtime/attempt.hpp"
#include "storage/client.hpp"

namespace av::runs {
using namespace plans;

rt::awaitable<Profile> check_backup_storage_profile(App& app, std::string profile_id) {
    co_return co_await resolve_backup_profile(app, std::move(profile_id));
}

namespace {

struct ReportInput {
    AmbrelPlace place;
    std::string machine_id;
    MachineReport report;
};

rt::awaitable<void> upload_report(App& app, ReportInput input, std::optional<RunRecord> record) {
    auto profile = co_await check_backup_storage_profile(app, input.place.profile_id);
    auto client = app.state<S3ClientManager>()->client_for_profile(profile);
    // The pointer leads into this coroutine's own parameter, which lives until the awaited write
    // is done. Null means a report without a run record.
    co_await publish_machine_report(*client, input.place, input.report, record ? &*record : nullptr);
}

}  // namespace

rt::awaitable<void> publish_central_report(App& app, SyncService& service, std::optional<RunRecord> record) {
    auto read = [&service]() -> std::optional<ReportInput> {
        return service.with_store([](SyncStore& store) -> std::optional<ReportInput> {
            const auto& data = store.data();
            if (!data.reporting.place) return std::nullopt;
            if (data.reporting.machine_id.empty()) store_new_machine_id(store);
            // Read again, because a machine id may just have been stored; the report must carry
            // that id.
            const auto& current = store.data();
            ReportInput in;
            in.place = *current.reporting.place;
            in.machine_id = current.reporting.machine_id;
            in.report = build_machine_report(current, machine_display_name(&current.reporting), unix_now_secs());
            return in;
        });
    };
    auto input = co_await rt::run_blocking(std::move(read));
    if (!input) co_return;

    // The failure is held back here so that it can be recorded first; it is thrown again at the
    // end.
    auto uploaded = co_await rt::attempt<AppError>(upload_report(app, std::move(*input), std::move(record)));
    std::optional<std::string> error;
    if (!uploaded) error = std::string(uploaded.failure().what());
    auto note = [&service, error]() {
        // An empty `error` records a success.
        service.with_store([&](SyncStore& store) { store_report_result(store, error, unix_now_secs()); });
    };
    co_await rt::run_blocking(std::move(note));
    if (!uploaded) throw uploaded.failure();
}

void spawn_run_report(App& app, RunRecord record) {
    auto runs = backup_runs(app);
    if (!runs) return;
    // Counted from the spawn, not from the first step of the task: a wait for idle right after a
    // run must not miss its report.
    rt::spawn(
        [](App* app, std::shared_ptr<BackupRuns> runs, RunRecord record, BackupRuns::TaskToken) -> rt::awaitable<void> {
            // App, run state and record come in as parameters because those live in the
            // coroutine's frame. Captures would be gone with the lambda object once the spawning
            // statement ends.
            auto published = co_await rt::attempt_text<std::exception>(
                publish_central_report(*app, runs->service(), std::move(record)));
            if (!published)
                log::target(plans::kSyncJobsLog)->warn("Central report not written: {}", published.failure());
            // Sent after success and failure alike, since both change the stored report result.
            emit_sync_changed(*app);
        }(&app, runs, std::move(record), runs->track_task()),
        "central report");
}

}  // namespace av::runs
