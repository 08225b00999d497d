// The shared state of backup runs, registered as managed state beside `SyncService`: the running
// map (one entry per registered destination run or restore, with its cancel handle and last
// progress), the two run permits that runs and restores share, the desktop hooks (notifications
// and the tray's plan list) and the count of run tasks still finishing.
//
// Lock order (kept everywhere on the backup side):
//   1. the encryption set-up lock (encrypted destinations), never taken while holding the store;
//   2. the plan store (`SyncService::with_store`);
//   3. the running map's mutex, held for one map operation only.
// Nothing holds a lock across an engine run, and nothing takes the store while holding the map.
#pragma once
#include "backup/engines/cancel.hpp"
#include "backup/engines/progress.hpp"
#include "backup/plans/service.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "platform/runtime/runtime.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace av {
class App;
}

namespace av::runs {

using backup::SyncProgress;
using CancelHandle = std::shared_ptr<backup::CancelSource>;

// "<plan id>/<destination id>".
std::string destination_key(const std::string& plan_id, const std::string& destination_id);

struct RunningEntry {
    std::string run_id;
    std::optional<std::string> plan_id;         // nothing for a restore
    std::optional<std::string> destination_id;  // nothing for a restore
    CancelHandle cancel;
    std::optional<SyncProgress> last_progress;
};

// The page's view of a running destination: run_id, target_id, progress.
struct RunningRun {
    std::string run_id;
    std::optional<std::string> target_id;
    std::optional<SyncProgress> progress;
};
Json to_json(const RunningRun& run);

// Destinations (key "<plan>/<destination>") and restores (key: the run id) that are registered
// and not yet freed. Each call locks for its own duration only.
class RunningMap {
public:
    // False (nothing changed) when the key is already there.
    bool insert(const std::string& key, RunningEntry entry);
    void remove(const std::string& key);
    bool contains(const std::string& key) const;
    std::optional<RunningEntry> find(const std::string& key) const;
    bool plan_is_running(const std::string& plan_id) const;
    bool is_destination_running(const std::string& plan_id, const std::string& destination_id) const;
    std::size_t count() const;
    // `id` is a key: that entry; else every entry with that run id or plan id. False when none.
    bool cancel(const std::string& id);
    void cancel_all();
    // Replaces the entry's last progress; a key no longer there changes nothing.
    void set_progress(const std::string& key, const SyncProgress& progress);
    std::vector<RunningRun> runs_of_plan(const std::string& plan_id) const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, RunningEntry> entries_;
};

// A counting semaphore served in the order of asking. A waiter whose cancel signal fires leaves
// the line at once.
class RunPermits {
public:
    explicit RunPermits(std::size_t count);
    RunPermits(const RunPermits&) = delete;
    RunPermits& operator=(const RunPermits&) = delete;

    class Permit {
    public:
        explicit Permit(RunPermits* owner) : owner_(owner) {}
        Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Permit& operator=(Permit&& other) noexcept;
        Permit(const Permit&) = delete;
        ~Permit() { release(); }
        void release();

    private:
        RunPermits* owner_;
    };

    // A permit, or nothing when `cancel` fired before one was free.
    rt::awaitable<std::optional<Permit>> acquire(std::optional<backup::CancelSignal> cancel);

    std::size_t available() const;
    std::size_t waiting() const;

private:
    struct Waiter;
    void give_back();

    mutable std::mutex mutex_;
    std::size_t free_;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

inline constexpr std::size_t kRunPermits = 2;

class BackupRuns {
public:
    explicit BackupRuns(std::shared_ptr<plans::SyncService> service, std::size_t permits = kRunPermits);
    BackupRuns(const BackupRuns&) = delete;
    BackupRuns& operator=(const BackupRuns&) = delete;

    plans::SyncService& service() const { return *service_; }
    RunningMap& running() { return running_; }
    const RunningMap& running() const { return running_; }
    RunPermits& permits() { return permits_; }

    // Whole Unix seconds; tests replace the clock.
    std::int64_t now() const;
    void set_clock(std::function<std::int64_t()> clock);

    // Run tasks, restore tasks and report tasks count themselves while they work.
    class TaskToken {
    public:
        explicit TaskToken(BackupRuns* owner);
        TaskToken(TaskToken&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        TaskToken(const TaskToken&) = delete;
        TaskToken& operator=(const TaskToken&) = delete;
        ~TaskToken();

    private:
        BackupRuns* owner_;
    };
    TaskToken track_task() { return TaskToken(this); }

    // No run or restore registered and no run, restore or report task still working.
    bool idle() const;
    // Blocks until idle (the command driver; never from a runtime thread).
    void wait_idle() const;
    // The same within `limit`; whether it became idle.
    bool wait_idle_for(std::chrono::steady_clock::duration limit) const;
    // The process is quitting: the runs it cancelled leave their records "running", for the next
    // start to end as interrupted (and to make them up), as if the process had ended under them.
    bool quitting() const { return quitting_; }

    // Runs `change(store)` under the store lock after checking, in that same section, that no
    // destination of the plan is running; refused with AppError (Sync) `refusal` when one is.
    // Blocks; `with_store_unless_running_async` goes through a blocking worker.
    template <typename F>
    auto with_store_unless_running(const std::string& plan_id, const std::string& refusal, F&& change)
        -> std::invoke_result_t<F, plans::SyncStore&> {
        return service_->with_store([&](plans::SyncStore& store) -> std::invoke_result_t<F, plans::SyncStore&> {
            if (running_.plan_is_running(plan_id)) throw AppError::sync(refusal);
            return change(store);
        });
    }
    template <typename F>
    rt::awaitable<std::invoke_result_t<F, plans::SyncStore&>> with_store_unless_running_async(std::string plan_id,
                                                                                              std::string refusal,
                                                                                              F change) {
        auto work = [this, plan_id = std::move(plan_id), refusal = std::move(refusal),
                     change = std::move(change)]() mutable {
            return with_store_unless_running(plan_id, refusal, change);
        };
        co_return co_await rt::run_blocking(std::move(work));
    }

private:
    std::shared_ptr<plans::SyncService> service_;
    RunningMap running_;
    RunPermits permits_;

    mutable std::mutex mutex_;
    mutable std::condition_variable idle_cv_;
    std::function<std::int64_t()> clock_;
    std::size_t tasks_ = 0;
    // On quit, every run and restore is cancelled as by the user and given its clean-up (a
    // collector job's Cancel, its staging folder removed) before the runtime stops.
    std::atomic<bool> quitting_ = false;
    std::shared_ptr<void> quit_hook_;
};

// The managed BackupRuns of the application, or nothing when it is not registered.
std::shared_ptr<BackupRuns> backup_runs(const App& app);

// ---- What the plan commands share with the run engine ---------------------------------------------

// Emits "sync-changed" (no payload), then refreshes the tray's plan list in the background.
void emit_sync_changed(App& app);

// The desktop notice of a finished run: warnings, failures and stopped (blocked) runs; nothing else.
void notify_run_outcome(App& app, const plans::RunRecord& record);

// "This run has already finished." when nothing matches `id` (a destination key, a run id or a
// plan id).
void sync_cancel_run(BackupRuns& runs, const std::string& id);

}  // namespace av::runs
