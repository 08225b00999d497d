/*
 * Compares stored times with the clock and starts what has come due, then publishes the central
 * report when that is due as well. A pass reads the clock once, collects under the store lock, and
 * starts runs after letting the lock go. Failures are logged per step, so one destination that
 * cannot start holds up neither the others nor the report. The endless task waits for each pass to
 * finish before it sets its timer again, so its passes do not overlap.
 */
#include "backup/runs/engine/scheduler.hpp"

#include "app/app.hpp"
#include "backup/plans/log_targets.hpp"
#include "backup/runs/engine/report.hpp"
#include "backup/runs/engine/run_start.hpp"
#include "base/logging.hpp"
#include "platform/runtime/attempt.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace av::runs {
using namespace plans;

namespace {
// The clock counts whole seconds, so "at least 601" means "more than 600"; the two limits below
// work the same way.
constexpr std::int64_t kCatchUpAfter = 601;
constexpr std::int64_t kReportEvery = 21601;
constexpr std::int64_t kReportRetryAfter = 1801;
}  // namespace

std::vector<DueItem> collect_due_items(const SyncData& data, std::int64_t now) {
    std::vector<DueItem> due;
    for (const auto& job : data.jobs) {
        if (!job.enabled) continue;
        for (const auto& state : job.targets) {
            // A destination is due from the exact second of its next run on.
            if (state.blocked || !state.next_run || now < *state.next_run) continue;
            // With a next run at 1000, a pass at 1600 is 600 seconds late and gives Schedule; at
            // 1601 it gives CatchUp.
            auto trigger = now - *state.next_run >= kCatchUpAfter ? RunTrigger::CatchUp : RunTrigger::Schedule;
            due.push_back({job.id, state.target_id, trigger});
        }
    }
    return due;
}

rt::awaitable<void> scheduler_tick(App& app, std::shared_ptr<BackupRuns> runs) {
    const std::int64_t now = runs->now();
    auto collect = [runs, now] {
        return runs->service().with_store([&](SyncStore& store) {
            if (!store.available()) return std::vector<DueItem>();
            return collect_due_items(store.data(), now);
        });
    };
    auto due = co_await rt::run_blocking(std::move(collect));
    for (const auto& item : due) {
        // The due list can be out of date by now, as each start is awaited in turn. Skipping here
        // also avoids a warning on each pass while a long run is going.
        if (runs->running().is_destination_running(item.plan_id, item.destination_id)) continue;
        auto started = co_await rt::attempt_text<std::exception>(
            start_destination_run(app, item.plan_id, item.destination_id, item.trigger));
        if (!started) log::target(plans::kSyncJobsLog)->warn("Scheduled backup not started: {}", started.failure());
    }

    auto report_due = [runs, now] {
        return runs->service().with_store([&](SyncStore& store) {
            if (!store.available()) return false;
            const auto& reporting = store.data().reporting;
            if (!reporting.place) return false;
            // Never published counts as due. Published at 10000, the report is due again from
            // 31601.
            return !reporting.last_published_at || now - *reporting.last_published_at >= kReportEvery;
        });
    };
    if (!co_await rt::run_blocking(std::move(report_due))) co_return;
    auto last = runs->service().last_report_attempt();
    if (last && now - *last < kReportRetryAfter) co_return;
    // Noted before publishing, so a failed attempt also waits: after an attempt at 5000, passes up
    // to 6800 return above and the one at 6801 tries again.
    runs->service().set_last_report_attempt(now);
    auto published =
        co_await rt::attempt_text<std::exception>(publish_central_report(app, runs->service(), std::nullopt));
    if (!published) log::target(plans::kSyncJobsLog)->warn("Central report not written: {}", published.failure());
}

void spawn_scheduler(App& app) {
    auto runs = backup_runs(app);
    if (!runs) return;
    // App and runs are passed as parameters, which the coroutine frame keeps; captures would die
    // with the temporary lambda. The app is held by plain pointer and must outlive the task.
    rt::spawn(
        [](App* app, std::shared_ptr<BackupRuns> runs) -> rt::awaitable<void> {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
            timer.expires_after(kSchedulerFirstTick);
            for (;;) {
                co_await timer.async_wait(boost::asio::use_awaitable);
                auto passed = co_await rt::attempt_text<std::exception>(scheduler_tick(*app, runs));
                if (!passed) log::target(plans::kSyncJobsLog)->warn("Scheduler pass failed: {}", passed.failure());
                // Counted from the end of the pass, so a slow pass moves the next one back.
                timer.expires_after(kSchedulerInterval);
            }
        }(&app, runs),
        "backup scheduler");
}

}  // namespace av::runs
