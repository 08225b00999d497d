// Counting, speed and bandwidth shared by every running transfer: the job's speed meter, the
// bandwidth rule, the pacing of streamed pieces, the pacing of upload bodies and the 2-second
// rate meter behind the speed the page shows. Bandwidth values are bytes per second, 0 unlimited.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace av {

using SteadyTime = std::chrono::steady_clock::time_point;

// Shared by every copy of one job. Lock order: the manager's job lock, then a part progress,
// then this; never held across a wait.
struct SpeedMeter {
    std::mutex mutex;
    std::optional<SteadyTime> pace_start;
    std::uint64_t live_bytes = 0;
    std::uint64_t phase_counter = 0;  // bumped whenever live_bytes moves back or starts over
    std::uint64_t paced_bytes = 0;
    bool cancelled = false;  // raised by cancel and remove; never lowered

    void set_live(std::uint64_t bytes);
    // Sets live_bytes and starts a new speed measurement.
    void restart_at(std::uint64_t bytes);
    void cancel();
    bool is_cancelled();
    std::pair<std::uint64_t, std::uint64_t> sample();  // live bytes, phase counter
};

// The per-part byte counts of one multipart upload; live_bytes = base + sum after every update.
struct PartProgress {
    PartProgress(std::size_t parts, std::uint64_t base) : bytes(parts, 0), base(base) {}
    std::mutex mutex;
    std::vector<std::uint64_t> bytes;
    std::uint64_t sum = 0;
    std::uint64_t base = 0;

    // Sets part `index` to `value` and publishes the total to the meter.
    void set(std::size_t index, std::uint64_t value, SpeedMeter& meter);
};

inline constexpr std::uint64_t kMinBandwidth = 65536;
// Streamed bodies are paced in pieces of this size, so a limit holds within a large chunk.
inline constexpr std::size_t kPacedPiece = 16384;
inline constexpr std::uint64_t kMaxBandwidth = 1073741824;

// 0, or 64 KiB/s to 1 GiB/s; otherwise ConfigError.
void validate_bandwidth(std::uint64_t bytes_per_second);

// When the pieces admitted so far may have been sent: `start` + `bytes` / `limit` seconds.
SteadyTime pace_deadline(SteadyTime start, std::uint64_t bytes, std::uint64_t limit);

// Admits `n` more bytes of a job under `limit` and answers when they may go (the job's average
// since its first paced piece never exceeds the limit). IoError "Download length overflow" when
// the count would pass 64 bits. The caller waits; no wait for limit 0.
std::optional<SteadyTime> admit_paced_bytes(SpeedMeter& meter, std::uint64_t n, std::uint64_t limit, SteadyTime now);

// Counts and paces the bytes of one upload request body: from `base` upward into the job's speed
// meter (or its part's share of a multipart upload), no faster than `limit` since the first read,
// and stops once the job is cancelled. A resent request starts a fresh throttle, which takes the
// earlier attempt's bytes back out of the count.
class UploadThrottle {
public:
    UploadThrottle(std::shared_ptr<SpeedMeter> meter, std::uint64_t base, std::uint64_t limit,
                   std::shared_ptr<PartProgress> parts = nullptr, std::size_t part_index = 0);

    // Before each read: throws the I/O "Transfer cancelled" error once the job is cancelled; the
    // first call starts the clock and takes the earlier attempt's share out of the count.
    void begin_read(SteadyTime now);
    // `n` bytes read from the source: when they may be released (none: at once).
    std::optional<SteadyTime> hold(std::uint64_t n);
    // `n` bytes released to the request.
    void count(std::uint64_t n);

    std::uint64_t limit() const noexcept { return limit_; }

private:
    std::shared_ptr<SpeedMeter> meter_;
    std::shared_ptr<PartProgress> parts_;
    std::size_t part_index_;
    std::uint64_t base_;
    std::uint64_t position_;
    std::uint64_t limit_;
    bool started_ = false;
    SteadyTime start_{};
    std::uint64_t total_ = 0;
};

// Turns a job's live byte count, sampled every 250 ms, into bytes per second over 2 seconds.
class RateMeter {
public:
    RateMeter(SteadyTime now, std::uint64_t bytes, std::uint64_t phase);
    double update(SteadyTime now, std::uint64_t bytes, std::uint64_t phase);

private:
    std::deque<std::pair<SteadyTime, std::uint64_t>> samples_;
    std::uint64_t phase_;
};

}  // namespace av
