/*
 * Keeps the state that all backup runs share: the map of running runs, a first come, first served
 * queue for run permits, and a count of background tasks with a replaceable clock. Map, permits
 * and task count each have their own mutex. A run is idle's concern twice, as a map entry and as a
 * task token, and waiting for idle needs both gone. Cancelling only sets a handle; the entry stays
 * until it is removed. The last functions tell the page, the tray and the user about changes.
 */
#include "backup/runs/engine/run_state.hpp"

#include "app/app.hpp"
#include "app/i18n.hpp"
#include "backup/plans/schedule.hpp"
#include "base/clock.hpp"
#include "base/logging.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

namespace av::runs {
namespace asio = boost::asio;

// Plan "p1" and destination "d2" give "p1/d2". Starting, progress and cancelling must all build
// the key here to meet the same entry.
std::string destination_key(const std::string& plan_id, const std::string& destination_id) {
    return plan_id + "/" + destination_id;
}

Json to_json(const RunningRun& run) {
    Json out = Json::object();
    out["run_id"] = run.run_id;
    // A missing target or progress is written as null, so both keys are present in the object
    // either way.
    out["target_id"] = run.target_id ? Json(*run.target_id) : Json();
    out["progress"] = run.progress ? backup::sync_progress_json(*run.progress) : Json();
    return out;
}

// ---- RunningMap -----------------------------------------------------------------------------------

bool RunningMap::insert(const std::string& key, RunningEntry entry) {
    std::lock_guard lock(mutex_);
    // A key already present keeps its old entry and gives false, so a running run's cancel handle
    // is not replaced.
    return entries_.try_emplace(key, std::move(entry)).second;
}

void RunningMap::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    entries_.erase(key);
}

bool RunningMap::contains(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return entries_.contains(key);
}

std::optional<RunningEntry> RunningMap::find(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    // A copy, so the caller holds nothing inside the map after the lock is gone. The cancel handle
    // in it is shared, so setting it still reaches the run.
    return it->second;
}

bool RunningMap::plan_is_running(const std::string& plan_id) const {
    std::lock_guard lock(mutex_);
    for (const auto& [key, entry] : entries_)
        if (entry.plan_id == plan_id) return true;
    return false;
}

bool RunningMap::is_destination_running(const std::string& plan_id, const std::string& destination_id) const {
    return contains(destination_key(plan_id, destination_id));
}

std::size_t RunningMap::count() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

void RunningMap::cancel_all() {
    std::lock_guard lock(mutex_);
    for (auto& [key, entry] : entries_) entry.cancel->set(true);
}

// Takes a map key, a run id or a plan id. With p1/d1 and p1/d2 running, "p1/d1" cancels that one
// run and "p1" cancels both. False means that nothing matched.
bool RunningMap::cancel(const std::string& id) {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(id); it != entries_.end()) {
        it->second.cancel->set(true);
        return true;
    }
    bool any = false;
    for (auto& [key, entry] : entries_) {
        if (entry.run_id == id || entry.plan_id == id) {
            entry.cancel->set(true);
            any = true;
        }
    }
    return any;
}

void RunningMap::set_progress(const std::string& key, const SyncProgress& progress) {
    std::lock_guard lock(mutex_);
    // A report that comes after the run left the map is dropped; adding it would make a finished
    // run look active.
    if (auto it = entries_.find(key); it != entries_.end()) it->second.last_progress = progress;
}

std::vector<RunningRun> RunningMap::runs_of_plan(const std::string& plan_id) const {
    std::lock_guard lock(mutex_);
    std::vector<RunningRun> out;
    for (const auto& [key, entry] : entries_)
        if (entry.plan_id == plan_id) out.push_back({entry.run_id, entry.destination_id, entry.last_progress});
    return out;
}

// ---- RunPermits -----------------------------------------------------------------------------------

struct RunPermits::Waiter {
    // Room for one message lets `give_back` send without waiting, even when the waiter has not
    // begun to receive yet.
    explicit Waiter(const asio::any_io_executor& ex) : channel(ex, 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
    bool granted = false;  // under the permits' mutex
    bool gone = false;     // gave up its place
};

RunPermits::RunPermits(std::size_t count) : free_(count) {}

RunPermits::Permit& RunPermits::Permit::operator=(Permit&& other) noexcept {
    if (this != &other) {
        // The permit held so far goes back first, or it would be lost from the count when the
        // owner is overwritten.
        release();
        owner_ = std::exchange(other.owner_, nullptr);
    }
    return *this;
}

void RunPermits::Permit::release() {
    // The owner is cleared before the permit goes back, so a second release does nothing.
    if (auto* owner = std::exchange(owner_, nullptr)) owner->give_back();
}

// Hands the permit straight to the first waiter that is still there and raises `free_` only when
// there is none, so a newcomer cannot overtake the queue. With `free_` 0 and waiters A (gone) and
// B, A is dropped, B is granted and `free_` stays 0.
void RunPermits::give_back() {
    std::lock_guard lock(mutex_);
    while (!waiters_.empty()) {
        auto next = waiters_.front();
        waiters_.pop_front();
        if (next->gone) continue;
        next->granted = true;
        next->channel.try_send(boost::system::error_code{});
        return;
    }
    ++free_;
}

// Gives a permit, or nothing when the cancel came first. A permit received through the queue was
// never added to `free_`, so it is wrapped here without counting down again.
rt::awaitable<std::optional<RunPermits::Permit>> RunPermits::acquire(std::optional<backup::CancelSignal> cancel) {
    auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<Waiter> waiter;
    {
        std::lock_guard lock(mutex_);
        // Checked before the count, so a cancelled run takes no permit even when one is free.
        if (cancel && cancel->fired()) co_return std::nullopt;
        if (free_ > 0 && waiters_.empty()) {
            --free_;
            co_return Permit(this);
        }
        waiter = std::make_shared<Waiter>(executor);
        waiters_.push_back(waiter);
    }
    if (!cancel) {
        co_await waiter->channel.async_receive(asio::use_awaitable);
        co_return Permit(this);
    }
    // Waits for the grant or the cancel, whichever is first, and the group then cancels the other
    // wait. Both can still happen close together, so the results are ignored and `granted` decides
    // under the lock.
    auto [order, receive_error, cancel_error] =
        co_await asio::experimental::make_parallel_group(waiter->channel.async_receive(asio::deferred),
                                                         asio::co_spawn(executor, cancel->wait(), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    (void)receive_error;
    (void)cancel_error;
    (void)order;
    bool granted = false;
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex that `give_back` holds while it picks a waiter. A grant therefore
        // either came before and is seen in `granted`, or goes to someone else; no permit is lost
        // between the two.
        waiter->gone = true;
        granted = waiter->granted;
    }
    // A permit handed over while the cancel won is taken and, when cancelled, passed on at once.
    if (granted && !cancel->fired()) co_return Permit(this);
    // Called after the block above has let go of the mutex, which `give_back` locks itself.
    if (granted) give_back();
    co_return std::nullopt;
}

std::size_t RunPermits::available() const {
    std::lock_guard lock(mutex_);
    return free_;
}

std::size_t RunPermits::waiting() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& w : waiters_)
        if (!w->gone) ++n;
    return n;
}

// ---- BackupRuns -----------------------------------------------------------------------------------

BackupRuns::BackupRuns(std::shared_ptr<plans::SyncService> service, std::size_t permits)
    : service_(std::move(service)), permits_(permits), clock_([] { return unix_now_secs(); }) {
    // Bounded above the 20 s a collector job's Cancel may take.
    quit_hook_ = rt::on_quit([this] {
        quitting_ = true;
        // Cancelled before the wait, so the runs can use the 30 seconds to end. The result of the
        // wait is not looked at: the quit goes on after that time even if a run is still busy.
        running_.cancel_all();
        wait_idle_for(std::chrono::seconds(30));
    });
}

std::int64_t BackupRuns::now() const {
    std::function<std::int64_t()> clock;
    {
        std::lock_guard lock(mutex_);
        clock = clock_;
    }
    // Called on a copy outside the lock, so a clock that is slow or uses this object again cannot
    // block on the mutex.
    return clock();
}

void BackupRuns::set_clock(std::function<std::int64_t()> clock) {
    std::lock_guard lock(mutex_);
    clock_ = std::move(clock);
}

BackupRuns::TaskToken::TaskToken(BackupRuns* owner) : owner_(owner) {
    std::lock_guard lock(owner_->mutex_);
    ++owner_->tasks_;
}

BackupRuns::TaskToken::~TaskToken() {
    // A token without an owner was not counted and takes nothing off.
    if (!owner_) return;
    {
        std::lock_guard lock(owner_->mutex_);
        --owner_->tasks_;
    }
    owner_->idle_cv_.notify_all();
}

bool BackupRuns::idle() const {
    // Both checks are needed: a run that has left the map may still be finishing its task.
    if (running_.count() != 0) return false;
    std::lock_guard lock(mutex_);
    return tasks_ == 0;
}

void BackupRuns::wait_idle() const { wait_idle_for(std::chrono::steady_clock::duration::max()); }

// Gives true once the map is empty and no task is counted, false when the limit passes first. Idle
// is tested before the deadline, so a limit of 0 still gets one full look.
bool BackupRuns::wait_idle_for(std::chrono::steady_clock::duration limit) const {
    const auto now = std::chrono::steady_clock::now();
    // Adding a huge limit to the present time would overflow, so it is compared with the room
    // left. If now were 100 and the maximum 1000, a limit of 30 gives 130, and 950 is over the 900
    // left and gives 1000.
    const auto deadline = limit >= std::chrono::steady_clock::time_point::max() - now
                              ? std::chrono::steady_clock::time_point::max()
                              : now + limit;
    // A run is registered (map) before its task counts itself, and stops counting only after it
    // left the map, so "map empty and no task" cannot be seen in between.
    std::unique_lock lock(mutex_);
    for (;;) {
        if (tasks_ == 0) {
            // Let go while the map takes its own mutex, so the two are not held together. A task
            // may start in that gap, which is why `tasks_` is read again after relocking.
            lock.unlock();
            if (running_.count() == 0) {
                lock.lock();
                if (tasks_ == 0) return true;
            } else {
                lock.lock();
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // Woken by the end of a task, but removing a map entry signals nothing, so the map is
        // looked at again at least about every 50 ms.
        idle_cv_.wait_for(lock, std::chrono::milliseconds(50));
    }
}

std::shared_ptr<BackupRuns> backup_runs(const App& app) { return app.try_state<BackupRuns>(); }

// ---- Shared with the plan commands -------------------------------------------------------------------

void emit_sync_changed(App& app) {
    // The page hears at once; the tray follows when the task below has read the store.
    app.emit("sync-changed", Json());
    auto runs = backup_runs(app);
    if (!runs) return;
    rt::spawn(
        [](App* app, std::shared_ptr<BackupRuns> runs, BackupRuns::TaskToken) -> rt::awaitable<void> {
            auto work = [runs] {
                return runs->service().with_store([](plans::SyncStore& store) {
                    std::vector<std::pair<std::string, std::string>> list;
                    // An unavailable store gives an empty list, which then replaces the tray's
                    // plans.
                    if (!store.available()) return list;
                    // Ids and names are copied out, so the shell is called after the store section
                    // has ended.
                    for (const auto& job : store.data().jobs) list.emplace_back(job.id, job.spec.name);
                    return list;
                });
            };
            auto list = co_await rt::run_blocking(std::move(work));
            app->shell().set_tray_backup_plans(list);
        }(&app, runs, runs->track_task()),
        "tray plan list");
}

void notify_run_outcome(App& app, const plans::RunRecord& record) {
    if (!backup_runs(app)) return;
    using plans::RunStatus;
    auto& shell = app.shell();
    std::string body = "\"" + record.name + "\": " + record.message;
    // Warnings, failures and blocked runs are shown; other results pass silently. A blocked run
    // gets a fixed text with the plan's name in place of the record's message.
    switch (record.status) {
    case RunStatus::Warning: shell.show_notification(translate_text("Sync finished with warnings"), body); break;
    case RunStatus::Failed: shell.show_notification(translate_text("Sync failed"), body); break;
    case RunStatus::Blocked:
        shell.show_notification(
            translate_text("Sync stopped: possible ransomware"),
            translate_template("\"{name}\" was stopped before writing anything. Open Ambervault to review the changes.",
                               {{"name", record.name}}));
        break;
    default: break;
    }
}

void sync_cancel_run(BackupRuns& runs, const std::string& id) {
    // An id that matches nothing is answered as finished, since a run that has ended is no longer
    // in the map.
    if (!runs.running().cancel(id)) throw AppError::sync("This run has already finished.");
}

}  // namespace av::runs
