/*
 * Keeps the list of transfers and runs them as coroutines, a limited number at a time.
 * enqueue_transfers puts jobs in the map, saves the journal and queues their ids. A drain task
 * then takes ids in turn, claims a running place and spawns run_task, which runs the job body
 * beside a progress tick and records the outcome. The map in State holds the valid status: runs
 * work on copies and report back by id, and run_task reads the map again wherever a cancel or
 * removal may have come in between. Restoring the journal must come before the first enqueue,
 * because it replaces the whole map.
 */
#include "transfer/manager.hpp"

#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/logging.hpp"
#include "platform/runtime/beside.hpp"
#include "transfer/download_file.hpp"
#include "transfer/journal.hpp"
#include "transfer/multipart_upload.hpp"
#include "transfer/notify.hpp"
#include "transfer/speed.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <sys/stat.h>
#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <shared_mutex>

namespace av {
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

auto manager_log() { return log::target(kTransferLogTarget); }

// The other statuses count as ended here: such a job can no longer be cancelled, and
// clear_completed_transfers drops it.
bool is_active(const TransferStatus& s) {
    return s.kind() == TransferStatus::Kind::Pending || s.kind() == TransferStatus::Kind::InProgress;
}

// The handle through which a job task can be stopped from outside.
struct TaskHandle {
    asio::strand<rt::Executor> strand;
    std::shared_ptr<asio::cancellation_signal> signal;

    // The emit is posted because a cancellation_signal is not thread-safe: it has to fire on the
    // strand that runs the job coroutine. The lambda holds its own reference to the signal, so the
    // handle may be destroyed before the post runs.
    void abort() const {
        asio::post(strand, [signal = signal] { signal->emit(asio::cancellation_type::terminal); });
    }
};

// One claim of a place among the running job tasks; released however the task ends.
class TransferSlot {
public:
    // Does not raise the count itself. The creator must already have added one to running, as
    // drain does with its compare-exchange; the destructor takes back that one.
    TransferSlot(std::shared_ptr<std::atomic<std::size_t>> running, std::shared_ptr<Notify> wake)
        : running_(std::move(running)), wake_(std::move(wake)) {}
    ~TransferSlot() {
        // The count falls before the wake, so a drain task woken by it reads the lower number and
        // can take the place.
        running_->fetch_sub(1);
        wake_->notify_all();
    }
    // A copy would give the same place back twice and let more jobs run than the limit allows.
    TransferSlot(const TransferSlot&) = delete;
    TransferSlot& operator=(const TransferSlot&) = delete;

private:
    std::shared_ptr<std::atomic<std::size_t>> running_;
    std::shared_ptr<Notify> wake_;
};

// A transfer fails with an AppError; any other failure comes from the system and reads as an
// I/O error.
std::string transfer_failure_text(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const AppError& e) {
        return e.text();
    } catch (...) {
        return AppError::io(error_text_of(error)).text();
    }
}

}  // namespace

struct TransferManager::State {
    TransferRunner runner;
    std::mutex cloud_mutex;
    TransferRunner cloud_runner;

    // The outer lock of this file: the pending, tasks and app mutexes are taken while it is held,
    // as in cancel_transfer and tick. Taking it while holding one of those could deadlock.
    mutable std::shared_mutex jobs_mutex;
    std::map<std::string, TransferJob> jobs;

    mutable std::mutex pending_mutex;
    std::deque<std::string> pending;
    std::size_t claimed = 0;  // ids taken by a drain task whose job task has not started yet

    std::mutex tasks_mutex;
    // Holds the stop handles by job id. cancel_transfer and remove_transfer take an entry out when
    // they use it, and run_task erases its own at a normal end.
    std::map<std::string, TaskHandle> tasks;

    std::atomic<std::size_t> max_concurrency{5};
    std::atomic<std::size_t> part_concurrency{4};
    std::atomic<std::uint64_t> bandwidth_limit{0};
    // Shared with the slots, as is the wake object below, so a slot can still give its place back
    // when State is already gone.
    std::shared_ptr<std::atomic<std::size_t>> running = std::make_shared<std::atomic<std::size_t>>(0);
    std::shared_ptr<Notify> wake = std::make_shared<Notify>();

    mutable std::shared_mutex app_mutex;
    // Not owned. Events are dropped while it is null, and an attached App has to outlive the last
    // emit.
    App* app = nullptr;

    std::shared_ptr<JournalWriter> journal;

    mutable std::mutex timing_mutex;
    TransferTiming timing;

    std::mutex services_mutex;
    std::optional<TransferServices> services;

    // Kept multipart uploads of dropped jobs are aborted in the background.
    void abort_kept_uploads(std::vector<TransferJob> dropped) {
        // Works on a copy of the services, so the mutex is not held while tasks are spawned.
        std::optional<TransferServices> with;
        {
            std::lock_guard lock(services_mutex);
            with = services;
        }
        for (auto& job : dropped) {
            if (!job.multipart) continue;
            if (!with) {
                manager_log()->warn(
                    "The multipart upload kept for s3://{}/{} stays on the server: no storage "
                    "connection to abort it",
                    job.bucket, job.key);
                continue;
            }
            rt::spawn(abort_dropped_upload(*with, std::move(job)), "kept upload abort");
        }
    }

    // Drops the result that release_kept_upload checks: the job has already left the list, so no
    // record remains to be updated.
    static rt::awaitable<void> abort_dropped_upload(TransferServices services, TransferJob job) {
        co_await abort_kept_upload(std::move(services), std::move(job));
    }

    void emit(std::string_view event, const Json& payload) const {
        // Held through the emit, so attach_app_handle cannot switch to another App in the middle
        // of a call.
        std::shared_lock lock(app_mutex);
        if (app) app->emit(event, payload);
    }

    // The bytes of the journal: the cap on finished jobs applies first.
    std::string journal_bytes() {
        std::vector<TransferJob> copies;
        std::vector<TransferJob> holding;
        {
            // Exclusive, since the cap may take jobs out of the map. Only the copying happens
            // under the lock; the text is built from the copies afterwards, so running jobs are
            // not held up by it.
            std::unique_lock lock(jobs_mutex);
            holding = cap_finished_jobs(jobs, kFinishedJobsKept);
            copies.reserve(jobs.size());
            for (const auto& [id, job] : jobs) copies.push_back(job);
        }
        release_kept_uploads(std::move(holding));
        return transfer_jobs_to_text(copies);
    }

    // Jobs past the cap that keep a multipart upload leave once it is aborted: then their record
    // is cleared and the next save drops them. One try per job and run of the program; a job whose
    // upload cannot be aborted stays listed, so the upload is never forgotten.
    std::weak_ptr<State> self;
    std::mutex releasing_mutex;
    std::set<std::string> releasing;

    void release_kept_uploads(std::vector<TransferJob> holding) {
        std::optional<TransferServices> with;
        {
            std::lock_guard lock(services_mutex);
            with = services;
        }
        // Leaves before any id enters the releasing set. The single try per job is therefore not
        // used up while no services are attached, and a later save can still make it.
        if (!with) return;
        for (auto& job : holding) {
            {
                std::lock_guard lock(releasing_mutex);
                // Ids are not taken out of the set again, so a second save that finds the same job
                // past the cap skips it here.
                if (!releasing.insert(job.id).second) continue;
            }
            rt::spawn(release_kept_upload(self, *with, std::move(job)), "kept upload abort");
        }
    }

    // Holds State weakly, so a slow abort on the server does not keep the state of a destroyed
    // manager alive.
    static rt::awaitable<void> release_kept_upload(std::weak_ptr<State> weak, TransferServices services,
                                                   TransferJob job) {
        // Copied first, because the job is moved into the abort call on the next line.
        const std::string id = job.id;
        if (!co_await abort_kept_upload(std::move(services), std::move(job))) co_return;
        auto state = weak.lock();
        if (!state) co_return;
        {
            std::unique_lock lock(state->jobs_mutex);
            // The job may have been removed while the abort ran; then there is nothing left to
            // clear.
            if (auto it = state->jobs.find(id); it != state->jobs.end()) it->second.multipart.reset();
        }
        // This save runs journal_bytes again, and with the multipart record gone the cap can now
        // drop the job.
        state->journal->request();
    }
};

// The queue drain and the job tasks.
struct TransferQueue {
    static rt::awaitable<void> drain(std::shared_ptr<TransferManager> manager, TransferServices services);
    static rt::awaitable<void> run_task(std::shared_ptr<TransferManager> manager, std::string id,
                                        std::shared_ptr<TransferSlot> slot, TransferServices services);
    static rt::awaitable<void> tick(std::shared_ptr<TransferManager> manager, std::string id,
                                    std::shared_ptr<SpeedMeter> meter);
    static rt::awaitable<void> run_one(std::shared_ptr<TransferManager> manager, TransferJob job,
                                       TransferServices services);
};

TransferRunner default_transfer_runner();

TransferManager::TransferManager(TransferRunner runner) : state_(std::make_shared<State>()) {
    state_->self = state_;
    state_->runner = runner ? std::move(runner) : default_transfer_runner();
    // A write still running when the manager goes finds nothing to write.
    std::weak_ptr<State> weak = state_;
    // State owns the writer and the writer owns this callback. Capturing a shared pointer here
    // would close a cycle, and neither would be freed.
    state_->journal = std::make_shared<JournalWriter>([weak] {
        auto state = weak.lock();
        if (!state) throw AppError::io("The transfer list is gone");
        return state->journal_bytes();
    });
}

TransferManager::~TransferManager() = default;

// ---------------------------------------------------------------------------------------------
// Queue

void TransferManager::attach_app_handle(App& app) {
    std::unique_lock lock(state_->app_mutex);
    state_->app = &app;
}

// The jobs enter the map before the save because the journal text is built from the map. Their ids
// reach the pending queue only after the save succeeds, so a drain task that is already running
// cannot start an unsaved job.
rt::awaitable<void> TransferManager::enqueue_transfers(std::vector<TransferJob> jobs) {
    auto& s = *state_;
    for (auto& job : jobs) {
        // A limit the job already carries wins, for example the one build_retry_job copied from
        // the old job. Otherwise the job takes the manager's limit as it stands now.
        if (!job.bandwidth_limit) job.bandwidth_limit = s.bandwidth_limit.load();
        // tick, cancel_transfer and the progress setters dereference the meter without a check, so
        // a job must not enter the map through here without one.
        if (!job.speed_meter) job.speed_meter = std::make_shared<SpeedMeter>();
    }
    {
        std::unique_lock lock(s.jobs_mutex);
        for (const auto& job : jobs) s.jobs.insert_or_assign(job.id, job);
    }
    try {
        co_await s.journal->save();
    } catch (const AppError& e) {
        // Jobs that cannot be saved are not started; the page sees them failed.
        auto status = TransferStatus::failed("Could not save queued transfer: " + e.text());
        std::vector<TransferJob> failed;
        {
            std::unique_lock lock(s.jobs_mutex);
            for (const auto& job : jobs) {
                auto it = s.jobs.find(job.id);
                // The job may have been removed while the save was waiting; it is then neither
                // marked nor announced.
                if (it == s.jobs.end()) continue;
                // Written directly and not through set_transfer_status, which would ask for yet
                // another save of the journal that has just failed.
                it->second.status = status;
                failed.push_back(it->second);
            }
        }
        for (const auto& job : failed) {
            s.emit("transfer-added", transfer_job_to_json(job));
            emit_transfer_update(job);
        }
        co_return;
    }
    {
        std::lock_guard lock(s.pending_mutex);
        // An id whose job was cancelled or removed during the save is queued all the same.
        // run_task finds the job missing or no longer Pending and ends at once.
        for (const auto& job : jobs) s.pending.push_back(job.id);
    }
    for (const auto& job : jobs) {
        s.emit("transfer-added", transfer_job_to_json(job));
        emit_transfer_update(job);
    }
}

// Looks at the queue alone. An id that a drain task has taken but not yet started no longer counts
// here, though is_idle still sees it.
bool TransferManager::has_pending_transfers() const {
    std::lock_guard lock(state_->pending_mutex);
    return !state_->pending.empty();
}

void start_transfer_queue(std::shared_ptr<TransferManager> manager, std::shared_ptr<S3ClientManager> s3,
                          std::shared_ptr<ProfileState> profiles) {
    TransferServices services{std::move(s3), std::move(profiles)};
    // Attached before the drain starts, so that jobs removed from now on can have their kept
    // uploads aborted.
    manager->attach_services(services);
    rt::spawn(TransferQueue::drain(std::move(manager), std::move(services)), "transfer queue");
}

// The parameters are taken by value because the coroutine outlives its caller; the manager pointer
// in its frame keeps the reference to State valid. Several drains may run at once: they share the
// queue under pending_mutex and the limit through the running count.
rt::awaitable<void> TransferQueue::drain(std::shared_ptr<TransferManager> manager, TransferServices services) {
    auto& s = *manager->state_;
    for (;;) {
        std::string id;
        {
            std::lock_guard lock(s.pending_mutex);
            if (s.pending.empty()) co_return;
            id = std::move(s.pending.front());
            s.pending.pop_front();
            // Raised under the same lock as the pop, so is_idle cannot see the id missing from the
            // queue before it is counted here.
            ++s.claimed;
        }
        // Wait for a free place. The ticket is taken before the count is read, so a place freed
        // in between still wakes this task.
        for (;;) {
            auto ticket = s.wake->prepare();
            std::size_t limit = std::max<std::size_t>(1, s.max_concurrency.load());
            std::size_t running = s.running->load();
            if (running < limit) {
                // The exchange succeeds only if no other drain claimed a place since the count was
                // read. With a limit of 5 and two drains that both read 4, one stores 5 and goes
                // on; the other fails, reads 5 on its next round and waits.
                if (s.running->compare_exchange_strong(running, running + 1)) break;
                continue;
            }
            // After waking, the loop reads limit and count afresh, so a limit changed during the
            // wait takes effect.
            co_await ticket.wait();
        }
        auto slot = std::make_shared<TransferSlot>(s.running, s.wake);
        {
            std::lock_guard lock(s.pending_mutex);
            // Lowered only after running was raised. For a moment the job counts twice, but it is
            // at no time absent from both counts, which would make is_idle report true too early.
            --s.claimed;
        }
        TaskHandle handle{asio::make_strand(rt::executor()), std::make_shared<asio::cancellation_signal>()};
        {
            std::lock_guard lock(s.tasks_mutex);
            // Registered before the spawn, so a cancel can find the handle from the task's first
            // step. An abort that fires even earlier reaches no coroutine, but run_task then sees
            // the changed status.
            s.tasks.insert_or_assign(id, handle);
        }
        // The completion handler captures the signal as well as binding its slot: the signal has
        // to live as long as the coroutine, even after cancel_transfer has erased the map entry.
        asio::co_spawn(
            handle.strand, run_task(manager, id, std::move(slot), services),
            asio::bind_cancellation_slot(handle.signal->slot(), [signal = handle.signal, id](std::exception_ptr e) {
                if (!e) return;
                try {
                    std::rethrow_exception(e);
                } catch (const std::exception& ex) {
                    manager_log()->error("Transfer task {} ended: {}", id, ex.what());
                } catch (...) {}
            }));
    }
}

// Takes a job from Pending through InProgress to its final status. The slot is not used in the
// body; it sits in the coroutine frame, so the running place is freed on each way out, including
// an abort.
rt::awaitable<void> TransferQueue::run_task(std::shared_ptr<TransferManager> manager, std::string id,
                                            std::shared_ptr<TransferSlot> slot, TransferServices services) {
    auto job = manager->get_transfer(id);
    if (!job || job->status.kind() != TransferStatus::Kind::Pending) co_return;
    manager->set_transfer_status(id, TransferStatus::in_progress());
    job = manager->get_transfer(id);
    // A cancel can land between the check above and the status change. set_transfer_status does
    // not overwrite a final status, so a second look at the map shows whether the job may really
    // run.
    if (!job || job->status.kind() != TransferStatus::Kind::InProgress) co_return;

    std::exception_ptr error;
    try {
        // tick loops without an end of its own, so run_beside has to stop it when run_one is done.
        // The run gets a copy of the job, yet both sides share one speed meter through its
        // pointer.
        co_await run_beside(run_one(manager, *job, services), tick(manager, id, job->speed_meter));
    } catch (...) {
        error = std::current_exception();
    }
    auto cs = co_await asio::this_coro::cancellation_state;
    // Whoever aborted the task has already set the status or removed the job, and has taken the
    // handle out of the tasks map.
    if (cs.cancelled() != asio::cancellation_type::none) co_return;  // aborted from outside

    auto now = manager->get_transfer(id);
    // A cancelled large upload arrives here without an abort, since its run is left to stop by
    // itself. Its Cancelled status must stay, whatever error the run ended with.
    if (now && now->status.kind() != TransferStatus::Kind::Cancelled) {
        if (!error) {
            manager->set_transfer_status(id, TransferStatus::completed());
        } else {
            std::string text = transfer_failure_text(error);
            manager_log()->error("Transfer job {} failed: {}", id, text);
            manager->set_transfer_status(id, TransferStatus::failed(text));
        }
    }
    {
        std::lock_guard lock(manager->state_->tasks_mutex);
        manager->state_->tasks.erase(id);
    }
}

// Copies the meter's byte count and the computed speed into the job about four times a second and
// emits an update. The first sample is taken at once, because next starts at the current time.
rt::awaitable<void> TransferQueue::tick(std::shared_ptr<TransferManager> manager, std::string id,
                                        std::shared_ptr<SpeedMeter> meter) {
    auto& s = *manager->state_;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now();
    RateMeter rate(next, 0, 0);
    for (;;) {
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
        auto now = std::chrono::steady_clock::now();
        auto [bytes, phase] = meter->sample();
        double speed = rate.update(now, bytes, phase);
        {
            // The update is emitted with this lock still held, so it cannot overtake or fall
            // behind a phase change, which set_transfer_phase emits under the same lock.
            std::unique_lock lock(s.jobs_mutex);
            auto it = s.jobs.find(id);
            if (it != s.jobs.end() && it->second.status.kind() == TransferStatus::Kind::InProgress) {
                auto& job = it->second;
                // A total of 0 means there is no bound to apply. Otherwise the count is capped:
                // 120 bytes measured against a total of 100 are shown as 100.
                job.processed_bytes = job.total_bytes != 0 ? std::min(bytes, job.total_bytes) : bytes;
                job.bytes_per_second = speed;
                manager->emit_transfer_update(job);
            }
        }
        next += 250ms;
        while (next <= now) next += 250ms;  // missed ticks are skipped, not made up
    }
}

rt::awaitable<void> TransferQueue::run_one(std::shared_ptr<TransferManager> manager, TransferJob job,
                                           TransferServices services) {
    auto& s = *manager->state_;
    // A local copy, so the callable stays alive while its coroutine is suspended, even if
    // set_cloud_runner replaces the stored one. The cloud lock ends with its block and is not held
    // across the await.
    TransferRunner runner;
    if (job.ambrel) {
        std::lock_guard lock(s.cloud_mutex);
        runner = s.cloud_runner;
        if (!runner) throw AppError::config("Cloud transfers are not available in this build.");
    } else {
        // Needs no lock, because this runner is set in the constructor and not changed afterwards.
        runner = s.runner;
    }
    co_await runner(manager, std::move(job), std::move(services));
}

TransferTiming TransferManager::timing() const {
    std::lock_guard lock(state_->timing_mutex);
    return state_->timing;
}

void TransferManager::set_timing(TransferTiming timing) {
    std::lock_guard lock(state_->timing_mutex);
    state_->timing = timing;
}

void TransferManager::set_cloud_runner(TransferRunner runner) {
    std::lock_guard lock(state_->cloud_mutex);
    state_->cloud_runner = std::move(runner);
}

// ---------------------------------------------------------------------------------------------
// Jobs

std::optional<TransferJob> TransferManager::get_transfer(const std::string& id) const {
    std::shared_lock lock(state_->jobs_mutex);
    auto it = state_->jobs.find(id);
    if (it == state_->jobs.end()) return std::nullopt;
    // A copy that may be out of date as soon as the lock is released; changes go through the
    // setters. Its speed meter is still the one shared with the map entry.
    return it->second;
}

std::vector<TransferJob> TransferManager::snapshot_transfers() const {
    std::vector<TransferJob> copies;
    {
        std::shared_lock lock(state_->jobs_mutex);
        copies.reserve(state_->jobs.size());
        for (const auto& [id, job] : state_->jobs) copies.push_back(job);
    }
    // Stable, so jobs with equal created_at stay in the map's order, which is by id.
    std::stable_sort(copies.begin(), copies.end(),
                     [](const TransferJob& a, const TransferJob& b) { return a.created_at > b.created_at; });
    return copies;
}

void TransferManager::set_transfer_status(const std::string& id, TransferStatus status) {
    auto& s = *state_;
    {
        std::unique_lock lock(s.jobs_mutex);
        auto it = s.jobs.find(id);
        if (it != s.jobs.end()) {
            auto& job = it->second;
            // The same final status is let through on purpose of the flow from
            // complete_under_job_lock: that method marks the job Completed without an event, and
            // run_task's second Completed then emits the update.
            if (job.status.is_final() && job.status != status) return;
            job.bytes_per_second = 0;
            if (status.is_final()) job.finished_at = unix_millis_now();
            job.status = std::move(status);
        }
    }
    // Also reached for an unknown id: a save is requested, but the lookup below finds nothing and
    // no event goes out.
    save_transfer_journal_logged();
    if (auto job = get_transfer(id)) emit_transfer_update(*job);
}

void TransferManager::set_transfer_progress(const std::string& id, std::uint64_t bytes) {
    auto& s = *state_;
    {
        std::unique_lock lock(s.jobs_mutex);
        auto it = s.jobs.find(id);
        if (it != s.jobs.end()) {
            if (it->second.status.kind() != TransferStatus::Kind::InProgress) return;
            it->second.processed_bytes = bytes;
            // Keeps the meter in step, since the next tick writes the meter's count over
            // processed_bytes.
            it->second.speed_meter->set_live(bytes);
        }
    }
    if (auto job = get_transfer(id)) emit_transfer_update(*job);
}

void TransferManager::set_transfer_total_bytes(const std::string& id, std::uint64_t total) {
    {
        std::unique_lock lock(state_->jobs_mutex);
        auto it = state_->jobs.find(id);
        if (it != state_->jobs.end()) it->second.total_bytes = total;
    }
    if (auto job = get_transfer(id)) emit_transfer_update(*job);
}

void TransferManager::set_transfer_phase(const std::string& id, std::string phase, std::uint64_t total,
                                         std::uint64_t processed) {
    std::unique_lock lock(state_->jobs_mutex);
    auto it = state_->jobs.find(id);
    if (it == state_->jobs.end()) return;
    auto& job = it->second;
    job.phase = std::move(phase);
    job.total_bytes = total;
    job.processed_bytes = processed;
    job.bytes_per_second = 0;
    // The meter has to start from the new count, or the next tick would write the old phase's
    // bytes back into the job.
    job.speed_meter->restart_at(processed);
    emit_transfer_update(job);
}

void TransferManager::set_multipart_resume(const std::string& id, std::optional<MultipartResume> value) {
    {
        std::unique_lock lock(state_->jobs_mutex);
        auto it = state_->jobs.find(id);
        // An unchanged value causes no journal write.
        if (it == state_->jobs.end() || it->second.multipart == value) return;
        it->second.multipart = std::move(value);
    }
    save_transfer_journal_logged();
}

void TransferManager::record_uploaded_part(const std::string& id, UploadedPart part) {
    {
        std::unique_lock lock(state_->jobs_mutex);
        auto it = state_->jobs.find(id);
        // Without a saved multipart state there is no upload the part could belong to, so it is
        // dropped.
        if (it == state_->jobs.end() || !it->second.multipart) return;
        auto& completed = it->second.multipart->completed;
        // A part number appears at most once. If part 3 is recorded again, its old entry goes and
        // the new one is appended, so the list follows the order of recording and not the part
        // numbers.
        std::erase_if(completed, [&](const UploadedPart& p) { return p.number == part.number; });
        completed.push_back(std::move(part));
    }
    save_transfer_journal_logged();
}

void TransferManager::ensure_transfer_in_progress(const std::string& id) const {
    std::shared_lock lock(state_->jobs_mutex);
    auto it = state_->jobs.find(id);
    if (it != state_->jobs.end() && it->second.status.kind() == TransferStatus::Kind::InProgress) return;
    // A removed job and a cancelled one read the same to the run. The throw below may use the
    // iterator only because the missing job is dealt with here.
    if (it == state_->jobs.end() || it->second.status.kind() == TransferStatus::Kind::Cancelled)
        throw AppError::config("Multipart upload was cancelled");
    throw AppError::config("Multipart upload stopped because the transfer is no longer active (" +
                           it->second.status.text() + ")");
}

void TransferManager::complete_under_job_lock(const std::string& id, const std::function<void()>& commit) {
    {
        std::unique_lock lock(state_->jobs_mutex);
        auto it = state_->jobs.find(id);
        if (it == state_->jobs.end()) throw AppError::io("Download was removed");
        auto& job = it->second;
        if (job.status.kind() != TransferStatus::Kind::InProgress) throw AppError::io("Download was cancelled");
        // Runs under the exclusive jobs lock, so commit must be short and must not call manager
        // methods that take this lock, which is not recursive. If it throws, the job is still
        // InProgress and the error travels up through the run to run_task, which marks it Failed.
        commit();
        job.status = TransferStatus::completed();
        job.finished_at = unix_millis_now();
        job.bytes_per_second = 0;
    }
    save_transfer_journal_logged();
}

void TransferManager::emit_transfer_update(const TransferJob& job) const {
    std::shared_lock lock(state_->app_mutex);
    if (state_->app) state_->app->emit("transfer-update", transfer_update_json(job));
}

bool TransferManager::is_idle() const {
    std::lock_guard lock(state_->pending_mutex);
    // The lock covers pending and claimed together. The running count is atomic and is read last,
    // which works because drain raises it before it lowers claimed.
    return state_->pending.empty() && state_->claimed == 0 && state_->running->load() == 0;
}

// ---------------------------------------------------------------------------------------------
// Control

bool TransferManager::cancel_transfer(const std::string& id) {
    auto& s = *state_;
    TransferJob copy;
    {
        // Held until the queue entry and the task handle are dealt with. complete_under_job_lock
        // takes the same lock, so either the cancel comes first and the commit is refused, or the
        // job is already Completed and this returns false.
        std::unique_lock lock(s.jobs_mutex);
        auto it = s.jobs.find(id);
        if (it == s.jobs.end() || !is_active(it->second.status)) return false;
        auto& job = it->second;
        job.status = TransferStatus::cancelled();
        job.speed_meter->cancel();
        job.bytes_per_second = 0;
        copy = job;
        bool large = is_large_upload(job);
        {
            std::lock_guard pending(s.pending_mutex);
            std::erase(s.pending, id);
        }
        std::optional<TaskHandle> handle;
        {
            std::lock_guard tasks(s.tasks_mutex);
            if (auto t = s.tasks.find(id); t != s.tasks.end()) {
                handle = std::move(t->second);
                s.tasks.erase(t);
            }
        }
        if (handle) {
            // The task of a large upload is not aborted. It runs on until
            // ensure_transfer_in_progress throws, which leaves it the chance to clean up on the
            // server.
            if (large) {
                manager_log()->info(
                    "Cancellation requested for multipart job {}; waiting for the current part so "
                    "the server-side upload can be aborted cleanly",
                    id);
            } else {
                handle->abort();
                manager_log()->info("Aborted job task: {}", id);
            }
        }
    }
    save_transfer_journal_logged();
    // Emits the copy taken under the lock, because the job may have been removed from the map by
    // now.
    emit_transfer_update(copy);
    return true;
}

bool TransferManager::remove_transfer(const std::string& id) {
    auto& s = *state_;
    auto job = get_transfer(id);
    // Decided before the job leaves the map, since the task step below needs the answer.
    bool large = job && is_large_upload(*job);
    {
        // The three locks are taken one after another here and not nested, so they cannot conflict
        // with cancel_transfer, which takes pending and tasks inside the jobs lock.
        std::lock_guard lock(s.pending_mutex);
        std::erase(s.pending, id);
    }
    {
        std::lock_guard lock(s.tasks_mutex);
        if (auto t = s.tasks.find(id); t != s.tasks.end()) {
            // A large upload's task goes on without its map entry; its next
            // ensure_transfer_in_progress finds no job and throws.
            if (!large) t->second.abort();
            s.tasks.erase(t);
        }
    }
    std::vector<TransferJob> dropped;
    {
        std::unique_lock lock(s.jobs_mutex);
        if (auto it = s.jobs.find(id); it != s.jobs.end()) {
            it->second.speed_meter->cancel();
            dropped.push_back(std::move(it->second));
            s.jobs.erase(it);
        }
    }
    save_transfer_journal_logged();
    // Read before the vector is moved into the abort call.
    bool removed = !dropped.empty();
    s.abort_kept_uploads(std::move(dropped));
    return removed;
}

std::size_t TransferManager::clear_completed_transfers() {
    std::vector<TransferJob> dropped;
    {
        std::unique_lock lock(state_->jobs_mutex);
        std::erase_if(state_->jobs, [&dropped](auto& entry) {
            // Despite the method's name, failed and cancelled jobs are dropped too; only Pending
            // and InProgress ones stay.
            if (is_active(entry.second.status)) return false;
            dropped.push_back(std::move(entry.second));
            return true;
        });
    }
    save_transfer_journal_logged();
    std::size_t count = dropped.size();
    state_->abort_kept_uploads(std::move(dropped));
    return count;
}

void TransferManager::attach_services(TransferServices services) {
    std::lock_guard lock(state_->services_mutex);
    state_->services = std::move(services);
}

std::optional<TransferJob> TransferManager::build_retry_job(const std::string& id,
                                                            std::optional<std::string> may_replace) const {
    // This first pass on a copy gives the user a reason why the job cannot run again. The pass
    // below looks the job up anew under the lock and returns nothing if it has changed or gone in
    // between.
    if (auto job = get_transfer(id)) {
        if (job->url_import() && !job->url_import()->source_url)
            throw AppError::config("Source URLs are not saved. Use Edit source to re-enter the URL after restarting.");
        if (job->remote_source() && !job->remote_source()->made_this_run)
            throw AppError::config("Copy the objects again after restarting the app.");
        if (job->sync_source() && !job->sync_source()->made_this_run)
            throw AppError::config("Create a fresh folder sync preview after restarting the app.");
        if (job->transfer_type == TransferType::Download && !job->download_destination)
            throw AppError::config("Queue this download again to choose its destination after restarting.");
    }
    std::shared_lock lock(state_->jobs_mutex);
    auto it = state_->jobs.find(id);
    if (it == state_->jobs.end()) return std::nullopt;
    const auto& old = it->second;
    auto kind = old.status.kind();
    if (kind != TransferStatus::Kind::Failed && kind != TransferStatus::Kind::Cancelled) return std::nullopt;
    if (old.url_import() && !old.url_import()->source_url) return std::nullopt;
    if (old.remote_source() && !old.remote_source()->made_this_run) return std::nullopt;

    // The old entry stays in the list as it is; the caller gets a separate job and has to enqueue
    // it.
    auto job = new_transfer_job(old.transfer_type, old.profile_id, old.bucket, old.bucket_region, old.key,
                                old.local_path, old.total_bytes);
    job.download_destination = old.download_destination;
    job.scanned_origin = old.scanned_origin;
    job.kind = old.kind;
    // A cloud job stays a cloud job: without its target it would run as a storage transfer.
    job.ambrel = old.ambrel;
    job.bandwidth_limit = old.bandwidth_limit;
    job.parent_group_id = old.parent_group_id;
    job.group_name = old.group_name;
    job.is_group_root = old.is_group_root;
    if (is_plain_upload(job)) {
        // Only plain uploads take over the kept multipart state, with the parts recorded so far.
        // may_replace came along with the copied kind and is overridden only if the caller passes
        // a value.
        job.multipart = old.multipart;
        if (may_replace) job.plain()->may_replace = std::move(may_replace);
    }
    return job;
}

// ---------------------------------------------------------------------------------------------
// Limits

std::size_t TransferManager::max_concurrency() const { return state_->max_concurrency.load(); }

// Values are pulled into range: 0 becomes 1 and 50 becomes 20. Lowering the limit stops no running
// job; drain just starts no further one until the count falls below it.
void TransferManager::set_max_concurrency(std::uint32_t value) {
    state_->max_concurrency.store(std::clamp<std::uint32_t>(value, 1, 20));
    state_->wake->notify_all();
}

std::size_t TransferManager::part_concurrency() const { return state_->part_concurrency.load(); }

void TransferManager::set_part_concurrency(std::uint32_t value) {
    state_->part_concurrency.store(std::clamp<std::uint32_t>(value, 1, 16));
}

std::uint64_t TransferManager::bandwidth_limit() const { return state_->bandwidth_limit.load(); }

void TransferManager::set_bandwidth_limit(std::uint64_t bytes_per_second) {
    // Throws for a value outside the rule before the store, so the earlier limit stays in force.
    validate_bandwidth(bytes_per_second);
    state_->bandwidth_limit.store(bytes_per_second);
}

// ---------------------------------------------------------------------------------------------
// Journal

rt::awaitable<void> TransferManager::restore_transfer_journal(std::filesystem::path path) {
    auto& s = *state_;
    // A journal that can be neither read nor set aside keeps no path, so nothing replaces it.
    // Named, not a temporary: g++ 12 destroys a lambda temporary in a co_await expression twice.
    auto read = [path] { return read_transfer_journal(path); };
    auto jobs = co_await rt::run_blocking(read);
    // Set only once the read has returned without an error.
    s.journal->set_path(path);
    // Holds a reference to jobs, which lives in this coroutine's frame and so remains valid while
    // the blocking call runs.
    auto clean = [&jobs] { remove_partial_downloads(jobs); };
    co_await rt::run_blocking(clean);
    // Has to run before the loop below, which moves the jobs out of the vector.
    auto resume = recover_interrupted_jobs(jobs, unix_millis_now());
    std::map<std::string, TransferJob> map;
    for (auto& job : jobs) map.insert_or_assign(job.id, std::move(job));
    {
        std::unique_lock lock(s.jobs_mutex);
        // Replaces the map instead of merging, so a job enqueued before this point would be lost.
        s.jobs = std::move(map);
    }
    // The recovered statuses are saved first. If this throws, no interrupted upload is queued.
    co_await s.journal->save();
    if (!resume.empty()) {
        manager_log()->info("Continuing {} interrupted multipart upload(s)", resume.size());
        std::lock_guard lock(s.pending_mutex);
        // Only queues the ids; they start when start_transfer_queue next runs a drain.
        for (auto& id : resume) s.pending.push_back(std::move(id));
    }
}

rt::awaitable<void> TransferManager::save_transfer_journal() { co_await state_->journal->save(); }

void TransferManager::save_transfer_journal_logged() { state_->journal->request(); }

rt::awaitable<void> TransferManager::flush_transfer_journal() { co_await state_->journal->flush(); }

// ---------------------------------------------------------------------------------------------

bool is_large_upload(const TransferJob& job) {
    if (job.transfer_type == TransferType::Download) return false;
    // Exactly 104857600 bytes already counts as large.
    if (job.total_bytes >= kLargeUploadBytes) return true;
    struct stat st {};
    // The recorded size may be missing or too small, so the file itself is asked as well. If it
    // cannot be examined, for example because it was deleted, the upload counts as not large.
    return ::stat(job.local_path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= kLargeUploadBytes;
}

}  // namespace av
