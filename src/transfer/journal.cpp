/*
 * Loads the saved transfer jobs, repairs their states after a restart, trims old finished ones and
 * saves the list in the background. JournalWriter numbers each save asked for: requested_ is the
 * newest number, written_ the newest one dealt with, and the two being equal means there is
 * nothing to do. enqueue raises the number and starts write_loop when none is running; the loop
 * takes the current number, writes a snapshot, then wakes the waiters whose number is covered. The
 * counters, flags and waiter list are shared under mutex_, which is not held during the disk
 * write.
 */
#include "transfer/journal.hpp"

#include "base/error.hpp"
#include "base/ids.hpp"
#include "base/logging.hpp"
#include "base/temp_file.hpp"
#include "transfer/manager.hpp"
#include "transfer/notify.hpp"

#include <boost/asio/steady_timer.hpp>

#include <sys/stat.h>
#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

namespace av {
namespace fs = std::filesystem;
namespace {

auto journal_log() { return log::target(kTransferLogTarget); }

// Renames a journal that cannot be used out of the way, so that no later save replaces it.
void set_aside(const fs::path& path, const std::string& reason) {
    // The random part of the name keeps journals set aside earlier from being replaced. Staying in
    // the same folder keeps the rename within one file system.
    fs::path aside = path.parent_path() / ("transfers.invalid-" + new_uuid_v4() + ".json");
    std::error_code ec;
    fs::rename(path, aside, ec);
    if (ec) throw AppError::from_error_code(ec);
    journal_log()->error("Invalid transfer journal preserved at {}: {}", aside.string(), reason);
}

std::optional<std::string> read_whole_file(const fs::path& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = os_error_text(errno);
        return std::nullopt;
    }
    std::ostringstream content;
    // An empty file sets the fail bit of `content`, not of `in`, so it is answered as empty text
    // and the parser decides what that means.
    content << in.rdbuf();
    if (in.bad()) {
        error = os_error_text(errno);
        return std::nullopt;
    }
    return std::move(content).str();
}

// Jobs without a finishing time are ordered by when they were created.
std::int64_t age_key(const TransferJob& job) { return job.finished_at.value_or(job.created_at); }

}  // namespace

std::vector<TransferJob> read_transfer_journal(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // Only a path that does not exist counts as a first start. Any other failure, such as a
        // denied permission, may hide a real journal, so that one is moved aside.
        if (errno == ENOENT || errno == ENOTDIR) return {};
        set_aside(path, os_error_text(errno));
        return {};
    }
    std::string error;
    auto text = read_whole_file(path, error);
    if (!text) {
        set_aside(path, error);
        return {};
    }
    try {
        return transfer_jobs_from_text(*text);
    } catch (const AppError& e) {
        set_aside(path, e.detail());
        return {};
    }
}

std::vector<std::string> recover_interrupted_jobs(std::vector<TransferJob>& jobs, std::int64_t now_ms) {
    std::vector<std::string> resume;
    for (auto& job : jobs) {
        // Done for finished jobs too, as no transfer is running yet at start-up.
        job.bytes_per_second = 0;
        auto kind = job.status.kind();
        if (kind != TransferStatus::Kind::Pending && kind != TransferStatus::Kind::InProgress) continue;
        // The multipart record is what makes it possible to go on with the upload; without it the
        // job has nothing to resume from and is failed below.
        if (is_plain_upload(job) && job.multipart) {
            job.status = TransferStatus::pending();
            job.phase.reset();
            resume.push_back(job.id);
        } else {
            job.status = TransferStatus::failed(job.transfer_type == TransferType::Download ? kInterruptedDownloadText
                                                                                            : kInterruptedUploadText);
            // The finishing time also places the job in the age order that cap_finished_jobs uses.
            job.finished_at = now_ms;
        }
    }
    return resume;
}

std::vector<TransferJob> cap_finished_jobs(std::map<std::string, TransferJob>& jobs, std::size_t keep) {
    std::vector<const TransferJob*> finished;
    for (const auto& [id, job] : jobs)
        if (job.status.is_final()) finished.push_back(&job);
    if (finished.size() <= keep) return {};
    std::size_t drop = finished.size() - keep;
    // Only the `drop` oldest need sorting. With 5 finished jobs and keep at 3, the two oldest come
    // to the front. If one of them has a multipart record, the other is erased and 4 remain; no
    // younger job is removed in its place.
    std::partial_sort(finished.begin(), finished.begin() + static_cast<std::ptrdiff_t>(drop), finished.end(),
                      [](const TransferJob* a, const TransferJob* b) {
                          auto ka = age_key(*a), kb = age_key(*b);
                          return ka != kb ? ka < kb : a->id < b->id;
                      });
    std::vector<std::string> ids;
    std::vector<TransferJob> holding;
    for (std::size_t i = 0; i < drop; ++i) {
        if (finished[i]->multipart)
            holding.push_back(*finished[i]);
        else
            ids.push_back(finished[i]->id);
    }
    // The ids were copied first because `finished` points into the map, and each erase destroys
    // the job its pointer refers to.
    for (const auto& id : ids) jobs.erase(id);
    return holding;
}

struct JournalWriter::Waiter {
    OneShot done;
};

JournalWriter::JournalWriter(Snapshot snapshot) : snapshot_(std::move(snapshot)) {}

// write_loop copies the path at the start of each round, so a change made during a write counts
// from the next round.
void JournalWriter::set_path(std::optional<fs::path> path) {
    std::lock_guard lock(mutex_);
    path_ = std::move(path);
}

// Requests, saves and flushes all come through here. A logged request gets no waiter, so its
// caller has nothing to wait on and a failure can only reach the log.
std::shared_ptr<JournalWriter::Waiter> JournalWriter::enqueue(bool logged, bool count_request) {
    auto waiter = logged ? nullptr : std::make_shared<Waiter>();
    bool start = false;
    {
        std::lock_guard lock(mutex_);
        if (count_request) ++requested_;
        if (logged) log_failure_ = true;
        // Only a flush can find the numbers equal, since a counted request has just raised
        // requested_. Its waiter is then set at once, as no write would come to wake it.
        if (requested_ == written_) {
            if (waiter) waiter->done.set();
            return waiter;
        }
        // The waiter is tied to the newest number, so it is woken by the first write that covers
        // every request made up to now.
        if (waiter) waiters_.emplace_back(requested_, waiter);
        // Read and set under one lock, so two callers cannot both start a loop. shared_from_this
        // below requires the writer to be owned by a shared_ptr.
        start = !running_;
        running_ = true;
    }
    // Outside the lock: the writer may begin at once on this thread.
    if (start) rt::spawn(write_loop(shared_from_this()), "transfer journal");
    return waiter;
}

void JournalWriter::request() { enqueue(true, true); }

rt::awaitable<void> JournalWriter::save() {
    auto waiter = enqueue(false, true);
    co_await waiter->done.wait();
}

rt::awaitable<void> JournalWriter::flush() {
    auto waiter = enqueue(false, false);
    try {
        co_await waiter->done.wait();
    } catch (const std::exception&) {
        // the writer reported or logged it already
    }
}

std::uint64_t JournalWriter::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

std::uint64_t JournalWriter::bytes_written() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

rt::awaitable<void> JournalWriter::write_loop(std::shared_ptr<JournalWriter> self) {
    for (;;) {
        std::uint64_t generation = 0;
        std::optional<fs::path> path;
        bool logged = false;
        {
            std::lock_guard lock(mutex_);
            if (requested_ == written_) {
                // Cleared under the same lock as the test. A request arriving afterwards sees no
                // loop running and starts one, so none is left unwritten.
                running_ = false;
                break;
            }
            // The number is taken before the snapshot. If 3 is taken and requests 4 and 5 arrive
            // during the write, written_ becomes 3 and the next round writes once for both. Taken
            // after the snapshot, it could claim changes that the bytes lack.
            generation = requested_;
            path = path_;
            logged = log_failure_;
            log_failure_ = false;
        }

        auto started = std::chrono::steady_clock::now();
        std::exception_ptr error;
        std::size_t size = 0;
        if (path) {
            try {
                size = co_await rt::run_blocking([this, &path] {
                    std::string bytes = snapshot_();
                    create_temp_file_beside(*path, bytes);
                    return bytes.size();
                });
            } catch (const AppError&) {
                error = std::current_exception();
            } catch (const std::exception& e) {
                // Turned into an AppError because the logging below catches nothing else; another
                // type would leave the loop with running_ still set, and no later request would
                // start a new one.
                error = std::make_exception_ptr(AppError::io(e.what()));
            }
        }
        auto took = std::chrono::steady_clock::now() - started;

        // Logged before the write counts as done, so that a flush returns with the failure on record.
        if (error && logged) {
            try {
                std::rethrow_exception(error);
            } catch (const AppError& e) {
                journal_log()->error("Transfer recovery journal could not be saved: {}", e.text());
            }
        }

        std::vector<std::shared_ptr<Waiter>> done;
        bool more = false;
        {
            std::lock_guard lock(mutex_);
            // The number advances after a failure as well. The waiters get the error, and the next
            // attempt comes with the next request.
            written_ = generation;
            if (path && !error) {
                ++writes_;
                bytes_ += size;
            }
            // Waiters of later numbers stay in front. After writing number 3, waiters 2 and 3 are
            // taken out and waiter 4 remains for the next round.
            auto split = std::stable_partition(waiters_.begin(), waiters_.end(),
                                               [generation](const auto& w) { return w.first > generation; });
            for (auto it = split; it != waiters_.end(); ++it) done.push_back(it->second);
            waiters_.erase(split, waiters_.end());
            more = requested_ > written_;
        }
        // Done after the lock is released, so that nothing a waiter sets off runs while mutex_ is
        // held. An empty error means success.
        for (auto& waiter : done) waiter->done.set(error);
        if (more) {
            // Changes keep coming: leave the disk at least as long idle as the last write took,
            // so that they are written together.
            boost::asio::steady_timer pause(
                co_await boost::asio::this_coro::executor,
                std::min<std::chrono::steady_clock::duration>(took, std::chrono::seconds(1)));
            // A write of 200 ms is followed by a pause of 200 ms, one of 3 s by a pause of 1 s.
            // Requests made meanwhile join the next round, which reads the number only after the
            // pause.
            co_await pause.async_wait(boost::asio::use_awaitable);
        }
    }
}

}  // namespace av
