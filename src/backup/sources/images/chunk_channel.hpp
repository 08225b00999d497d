// A bounded channel of byte chunks between a stream that reads a disk (an SSH command's output, a
// download, a collector's disk stream) and the blocking thread that writes the image. Senders block
// while it is full, so the reader stops reading and memory stays bounded however fast the other
// side sends.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace av::sources {

template <typename T>
class BoundedChannel {
public:
    explicit BoundedChannel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

    // Waits for room. False once the receiver has gone: the chunk was not taken.
    bool send(T chunk) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return receiver_gone_ || queue_.size() < capacity_; });
        if (receiver_gone_) {
            refused_ = true;
            return false;
        }
        queue_.push_back(std::move(chunk));
        changed_.notify_all();
        return true;
    }
    enum class Offer { Taken, Full, Gone };
    // Like send, waiting at most `wait` for room; Taken moves the chunk away.
    Offer offer(T& chunk, std::chrono::milliseconds wait) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, wait, [&] { return receiver_gone_ || queue_.size() < capacity_; });
        if (receiver_gone_) {
            refused_ = true;
            return Offer::Gone;
        }
        if (queue_.size() >= capacity_) return Offer::Full;
        queue_.push_back(std::move(chunk));
        changed_.notify_all();
        return Offer::Taken;
    }
    // The sending side is done; the receiver sees the end once the queue is empty.
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }
    // Waits for the next chunk; empty at the end of the stream.
    std::optional<T> receive() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return closed_ || !queue_.empty(); });
        if (queue_.empty()) return std::nullopt;
        T chunk = std::move(queue_.front());
        queue_.pop_front();
        changed_.notify_all();
        return chunk;
    }
    // The receiver stops: queued chunks are dropped and every later send fails.
    void drop_receiver() {
        std::lock_guard lock(mutex_);
        receiver_gone_ = true;
        queue_.clear();
        changed_.notify_all();
    }
    // Whether a send or an offer found the receiver gone: the receiver stopped the sender.
    bool refused() const {
        std::lock_guard lock(mutex_);
        return refused_;
    }

private:
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<T> queue_;
    bool closed_ = false;
    bool receiver_gone_ = false;
    bool refused_ = false;
};

// Closes the channel when it goes out of scope. Declared after the writer thread's future, it ends
// the writer's wait however the sending task ends (also when the task is dropped as the program
// quits), so the future's destructor does not wait for ever.
template <typename T>
class CloseOnExit {
public:
    explicit CloseOnExit(BoundedChannel<T>& channel) : channel_(channel) {}
    ~CloseOnExit() { channel_.close(); }
    CloseOnExit(const CloseOnExit&) = delete;
    CloseOnExit& operator=(const CloseOnExit&) = delete;

private:
    BoundedChannel<T>& channel_;
};

// Disk bytes, then a run of zeros that travels as a count.
struct DiskPiece {
    std::string data;
    std::uint64_t zeros = 0;
};

using ChunkChannel = BoundedChannel<std::string>;
// Sees each chunk as its receiver takes it (a digest of the whole stream), on the receiver's thread.
using ChunkTap = std::function<void(std::string_view)>;
using PieceChannel = BoundedChannel<DiskPiece>;

}  // namespace av::sources
