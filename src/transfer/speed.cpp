/*
 * Counts a job's live bytes, works out when paced bytes may go, and turns sampled counts into a
 * speed. An upload body goes through UploadThrottle, whose begin_read must come first because it
 * sets the clock that hold measures from; count then publishes the new position, directly or
 * through PartProgress. Streamed pieces go through admit_paced_bytes instead, which keeps its
 * clock and total in the SpeedMeter, so callers sharing a meter share one limit. A count that
 * moves back raises phase_counter, which makes RateMeter drop its old samples.
 */
#include "transfer/speed.hpp"

#include "base/error.hpp"

#include <cmath>
#include <limits>

namespace av {

void SpeedMeter::set_live(std::uint64_t bytes) {
    std::lock_guard lock(mutex);
    live_bytes = bytes;
}

void SpeedMeter::restart_at(std::uint64_t bytes) {
    std::lock_guard lock(mutex);
    live_bytes = bytes;
    ++phase_counter;
}

void SpeedMeter::cancel() {
    std::lock_guard lock(mutex);
    cancelled = true;
}

bool SpeedMeter::is_cancelled() {
    std::lock_guard lock(mutex);
    return cancelled;
}

std::pair<std::uint64_t, std::uint64_t> SpeedMeter::sample() {
    std::lock_guard lock(mutex);
    return {live_bytes, phase_counter};
}

void PartProgress::set(std::size_t index, std::uint64_t value, SpeedMeter& meter) {
    std::lock_guard lock(mutex);
    std::uint64_t old = bytes[index];
    // The sum already contains the old value, so the subtraction cannot wrap. With base 100 and
    // parts at 30 and 20, setting the second part to 0 publishes 130 and bumps the phase. The part
    // lock is held until the meter is updated, so totals are published in the order they were
    // computed.
    sum = sum - old + value;
    bytes[index] = value;
    std::lock_guard meter_lock(meter.mutex);
    if (value < old) ++meter.phase_counter;
    meter.live_bytes = base + sum;
}

void validate_bandwidth(std::uint64_t v) {
    if (v != 0 && (v < kMinBandwidth || v > kMaxBandwidth))
        throw AppError::config("Bandwidth must be unlimited (0), or 64 to 1,048,576 KiB/s per transfer.");
}

SteadyTime pace_deadline(SteadyTime start, std::uint64_t bytes, std::uint64_t limit) {
    // The limit must not be 0 here; admit_paced_bytes and hold both return before this for an
    // unlimited transfer.
    double seconds = static_cast<double>(bytes) / static_cast<double>(limit);
    auto offset = std::chrono::duration<double>(seconds);
    return start + std::chrono::duration_cast<std::chrono::nanoseconds>(offset);
}

std::optional<SteadyTime> admit_paced_bytes(SpeedMeter& meter, std::uint64_t n, std::uint64_t limit, SteadyTime now) {
    if (limit == 0) return std::nullopt;
    std::lock_guard lock(meter.mutex);
    if (!meter.pace_start) meter.pace_start = now;
    // Tested before the addition, so a refused piece leaves the total unchanged.
    if (meter.paced_bytes > std::numeric_limits<std::uint64_t>::max() - n)
        throw AppError::io("Download length overflow");
    meter.paced_bytes += n;
    return pace_deadline(*meter.pace_start, meter.paced_bytes, limit);
}

UploadThrottle::UploadThrottle(std::shared_ptr<SpeedMeter> meter, std::uint64_t base, std::uint64_t limit,
                               std::shared_ptr<PartProgress> parts, std::size_t part_index)
    : meter_(std::move(meter)), parts_(std::move(parts)), part_index_(part_index), base_(base), position_(base),
      limit_(limit) {}

void UploadThrottle::begin_read(SteadyTime now) {
    if (meter_->is_cancelled()) throw AppError::io("Transfer cancelled");
    if (started_) return;
    started_ = true;
    start_ = now;
    if (parts_) {
        parts_->set(part_index_, 0, *meter_);
        return;
    }
    std::lock_guard lock(meter_->mutex);
    // A higher count was left by an earlier attempt. Moving it back needs a new phase, or the
    // speed would be measured across the drop.
    if (meter_->live_bytes > position_) ++meter_->phase_counter;
    meter_->live_bytes = position_;
}

std::optional<SteadyTime> UploadThrottle::hold(std::uint64_t n) {
    if (limit_ == 0 || n == 0) return std::nullopt;
    total_ += n;
    return pace_deadline(start_, total_, limit_);
}

void UploadThrottle::count(std::uint64_t n) {
    position_ += n;
    if (parts_) {
        parts_->set(part_index_, position_ - base_, *meter_);
        return;
    }
    meter_->set_live(position_);
}

RateMeter::RateMeter(SteadyTime now, std::uint64_t bytes, std::uint64_t phase) : phase_(phase) {
    samples_.emplace_back(now, bytes);
}

double RateMeter::update(SteadyTime now, std::uint64_t bytes, std::uint64_t phase) {
    if (phase != phase_) {
        samples_.clear();
        phase_ = phase;
    } else if (!samples_.empty() && bytes < samples_.back().second) {
        samples_.clear();
    }
    samples_.emplace_back(now, bytes);
    // Samples older than two seconds go, but the newest stays. After samples at 0 s and 5 s only
    // the second is left, elapsed is 0 and the speed is 0.
    const auto window = std::chrono::seconds(2);
    while (samples_.size() > 1 && now - samples_.front().first > window) samples_.pop_front();
    const auto& [oldest_time, oldest_bytes] = samples_.front();
    double elapsed = now > oldest_time ? std::chrono::duration<double>(now - oldest_time).count() : 0.0;
    double moved = bytes > oldest_bytes ? static_cast<double>(bytes - oldest_bytes) : 0.0;
    return elapsed > 0 ? moved / elapsed : 0.0;
}

}  // namespace av
