// The owner of every transfer of the running program: the job map, the pending queue, the job
// tasks and their limits, the events "transfer-added" and "transfer-update", and the journal
// "transfers.json" that carries the list over a restart.
//
// How other subsystems hand work over: build jobs with `new_transfer_job`, then
//   manager->attach_app_handle(app);
//   co_await manager->enqueue_transfers(jobs);
//   start_transfer_queue(manager, s3, profiles);
#pragma once
#include "platform/runtime/runtime.hpp"
#include "transfer/records.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace av {

class App;
class ProfileState;
class S3ClientManager;
class TransferManager;

// The shared states a job run needs besides the manager.
struct TransferServices {
    std::shared_ptr<S3ClientManager> s3;
    std::shared_ptr<ProfileState> profiles;
};

// The body of one job; its error (AppError) becomes the job's failure text.
using TransferRunner =
    std::function<rt::awaitable<void>(std::shared_ptr<TransferManager>, TransferJob, TransferServices)>;

// The fixed time limits of the runs. Only tests change them, so that nothing waits for a minute.
struct TransferTiming {
    std::chrono::milliseconds s3_response{60000};  // an S3 answer; multipart start, list, complete, check
    std::chrono::milliseconds body_chunk{60000};   // each chunk of a downloaded body
    std::chrono::milliseconds retry_unit{1000};    // part retries wait 1, 2, 4, 8 units; web imports 2^n
    std::chrono::milliseconds status_tick{100};    // how often a web import re-reads its job's status
};

// The log target of the queue and its job roads.
inline constexpr std::string_view kTransferLogTarget = "ambrel_data_lib::transfer::manager";

inline constexpr std::uint64_t kLargeUploadBytes = 104857600;  // 100 MiB: multipart from here on
inline constexpr std::size_t kFinishedJobsKept = 1000;

class TransferManager : public std::enable_shared_from_this<TransferManager> {
public:
    // A manager that runs jobs with `runner` (tests); the default runs them for real.
    explicit TransferManager(TransferRunner runner = {});
    ~TransferManager();
    TransferManager(const TransferManager&) = delete;
    TransferManager& operator=(const TransferManager&) = delete;

    // ---- queue
    // Where events go from now on; every command that queues jobs calls it first.
    void attach_app_handle(App& app);
    // Adds the jobs, saves the journal, queues their ids and announces them. When the journal
    // cannot be saved the jobs are not queued: they become Failed and are announced as such.
    rt::awaitable<void> enqueue_transfers(std::vector<TransferJob> jobs);
    bool has_pending_transfers() const;

    // ---- jobs
    std::optional<TransferJob> get_transfer(const std::string& id) const;
    // Copies of all jobs, newest `created_at` first.
    std::vector<TransferJob> snapshot_transfers() const;
    // Refuses to replace a final status by a different one; saves the journal and emits.
    void set_transfer_status(const std::string& id, TransferStatus status);
    // Progress of a running job (ignored otherwise); no journal write.
    void set_transfer_progress(const std::string& id, std::uint64_t bytes);
    void set_transfer_total_bytes(const std::string& id, std::uint64_t total);
    // Sets the phase text with its counts, restarts the speed measurement and emits.
    void set_transfer_phase(const std::string& id, std::string phase, std::uint64_t total, std::uint64_t processed);
    // Replaces a job's saved multipart state (saving the journal when it changed).
    void set_multipart_resume(const std::string& id, std::optional<MultipartResume> value);
    // Records one finished part in the saved multipart state of a job.
    void record_uploaded_part(const std::string& id, UploadedPart part);
    // Throws ConfigError unless the job is InProgress: the runs call it to learn that they must stop.
    void ensure_transfer_in_progress(const std::string& id) const;
    // Under the job lock, while the job is still InProgress: runs `commit` (which puts the file in
    // place) and marks the job Completed, so cancel and completion cannot interleave. IoError
    // "Download was removed" / "Download was cancelled" otherwise. Saves the journal.
    void complete_under_job_lock(const std::string& id, const std::function<void()>& commit);
    void emit_transfer_update(const TransferJob& job) const;

    // ---- control
    bool cancel_transfer(const std::string& id);
    // Both abort on the server (in the background, best effort) the multipart upload that a
    // dropped job kept for its resume, once storage services are attached.
    bool remove_transfer(const std::string& id);
    std::size_t clear_completed_transfers();
    // The storage services that aborts of kept uploads use; the queue start attaches them too.
    void attach_services(TransferServices services);

    // ---- limits
    std::size_t max_concurrency() const;
    // Clamped to 1..20; a raised limit starts waiting jobs at once.
    void set_max_concurrency(std::uint32_t value);
    std::size_t part_concurrency() const;
    void set_part_concurrency(std::uint32_t value);  // clamped to 1..16
    std::uint64_t bandwidth_limit() const;
    void set_bandwidth_limit(std::uint64_t bytes_per_second);  // ConfigError outside the rule

    // ---- retry
    // The job that retries a Failed or Cancelled one, not yet queued; nothing when there is
    // nothing to retry. ConfigError when the job cannot run again in this run of the program.
    // `may_replace` lets a plain upload replace an object of the same name this time (as
    // `PlainTransfer::may_replace`); without it the retry may replace what the job could.
    std::optional<TransferJob> build_retry_job(const std::string& id,
                                               std::optional<std::string> may_replace = std::nullopt) const;

    // ---- journal
    // Loads "transfers.json" at start-up and keeps its path for later saves.
    rt::awaitable<void> restore_transfer_journal(std::filesystem::path path);
    // Saves and reports the error.
    rt::awaitable<void> save_transfer_journal();
    // Asks for a save and returns at once; saves asked for in quick succession are written
    // together, and a failure is logged.
    void save_transfer_journal_logged();
    // Waits until every save asked for so far is on the disk.
    rt::awaitable<void> flush_transfer_journal();

    // ---- runs
    TransferTiming timing() const;
    void set_timing(TransferTiming timing);
    // The body of cloud-account jobs (those with an `ambrel` target), set by the cloud account.
    void set_cloud_runner(TransferRunner runner);
    // True while no job waits in the queue and no job task runs.
    bool is_idle() const;

    struct State;

private:
    friend struct TransferQueue;
    std::shared_ptr<State> state_;
};

// Starts one queue drain task and returns at once: it starts queued jobs, in order, while fewer
// than the limit run, and ends when the queue is empty.
void start_transfer_queue(std::shared_ptr<TransferManager> manager, std::shared_ptr<S3ClientManager> s3,
                          std::shared_ptr<ProfileState> profiles);

// Whether a job is an upload of at least 100 MiB (by its size, or its file's length).
bool is_large_upload(const TransferJob& job);

}  // namespace av
