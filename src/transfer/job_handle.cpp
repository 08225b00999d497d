/*
 * Forwards a job's calls to the TransferManager with the stored id, so the manager remains the
 * holder of the job's state and each query asks it afresh. Only the bandwidth limit and the speed
 * meter are kept here, for pace(), which checks the job, waits if the limit asks for it, and
 * checks again.
 */
#include "transfer/job_handle.hpp"

#include "transfer/speed.hpp"

#include <boost/asio/steady_timer.hpp>

namespace av {

// The limit is copied once, with 0 standing for no limit, while the meter is shared with the job
// record.
JobHandle::JobHandle(std::shared_ptr<TransferManager> manager, const TransferJob& job)
    : manager_(std::move(manager)), id_(job.id), bandwidth_limit_(job.bandwidth_limit.value_or(0)),
      speed_meter_(job.speed_meter) {}

std::optional<TransferJob> JobHandle::current() const { return manager_->get_transfer(id_); }

bool JobHandle::in_progress() const {
    auto job = current();
    return job && job->status.kind() == TransferStatus::Kind::InProgress;
}

void JobHandle::ensure_in_progress() const { manager_->ensure_transfer_in_progress(id_); }

void JobHandle::set_progress(std::uint64_t bytes) const { manager_->set_transfer_progress(id_, bytes); }

void JobHandle::set_total_bytes(std::uint64_t total) const { manager_->set_transfer_total_bytes(id_, total); }

void JobHandle::set_phase(std::string phase, std::uint64_t total, std::uint64_t processed) const {
    manager_->set_transfer_phase(id_, std::move(phase), total, processed);
}

void JobHandle::set_multipart_resume(std::optional<MultipartResume> value) const {
    manager_->set_multipart_resume(id_, std::move(value));
}

void JobHandle::record_uploaded_part(UploadedPart part) const { manager_->record_uploaded_part(id_, std::move(part)); }

void JobHandle::complete(const std::function<void()>& commit) const { manager_->complete_under_job_lock(id_, commit); }

rt::awaitable<void> JobHandle::pace(std::uint64_t n) const {
    validate_bandwidth(bandwidth_limit_);
    ensure_in_progress();
    if (bandwidth_limit_ > 0) {
        auto deadline = admit_paced_bytes(*speed_meter_, n, bandwidth_limit_, std::chrono::steady_clock::now());
        // Without a deadline, or with one already past, the piece goes on at once and no timer is
        // made.
        if (deadline && *deadline > std::chrono::steady_clock::now()) {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, *deadline);
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
    }
    // The job may have been cancelled during the wait; throwing here keeps the caller from going
    // on with the piece.
    ensure_in_progress();
}

TransferTiming JobHandle::timing() const { return manager_->timing(); }

std::size_t JobHandle::part_concurrency() const { return manager_->part_concurrency(); }

}  // namespace av
