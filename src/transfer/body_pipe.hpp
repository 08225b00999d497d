// A response body handed from the http layer's thread to the task that reads it. At most a few
// MiB wait in between: while the reader is behind, the transfer is paused, so a slow disk or a
// bandwidth limit holds the network back instead of filling memory.
#pragma once
#include "platform/http/http.hpp"
#include "platform/runtime/runtime.hpp"

#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace av {

// No piece arrived within the reader's limit.
struct PipeStalled {};

class BodyPipe {
public:
    BodyPipe();
    ~BodyPipe();
    BodyPipe(const BodyPipe&) = delete;
    BodyPipe& operator=(const BodyPipe&) = delete;

    // ---- the transfer's side (http thread)
    // Queues a piece.
    bool push(std::string_view piece);
    // The request's pacer: pauses the transfer while too much waits unread.
    bool pace(std::size_t bytes, const http::Resume& resume);
    // The answer's head is in.
    void head_ready();
    // The transfer ended; `error` when it failed.
    void finish(std::exception_ptr error);

    // ---- the reader's side
    enum class Head { Ready, Ended, TimedOut };
    // Waits for the head, or the end of a transfer that failed before it.
    rt::awaitable<Head> wait_head(std::chrono::steady_clock::duration limit);
    // The next bytes (all that wait, up to 1 MiB); nothing at the end of the body. Rethrows the
    // transfer's error; throws PipeStalled when nothing came within `limit`.
    rt::awaitable<std::optional<std::string>> next(std::chrono::steady_clock::duration limit);
    // The same bytes as they arrived, piece by piece, without joining them; nothing at the end.
    rt::awaitable<std::vector<std::string>> next_pieces(std::chrono::steady_clock::duration limit);
    // The transfer's error once it ended before its head.
    std::exception_ptr error() const;

private:
    struct Signal;
    void wake();

    mutable std::mutex mutex_;
    std::deque<std::string> pieces_;
    std::size_t buffered_ = 0;
    bool head_ = false;
    bool ended_ = false;
    std::exception_ptr error_;
    std::optional<http::Resume> paused_;
    std::unique_ptr<Signal> signal_;
};

// A task that feeds a pipe, running beside its reader; dropping the handle stops it (the request
// in flight is cancelled at once).
class PipeTask {
public:
    PipeTask() = default;
    PipeTask(PipeTask&&) noexcept = default;
    // Stops the task this handle held before.
    PipeTask& operator=(PipeTask&& other) noexcept;
    ~PipeTask();

    // Runs `transfer` on the caller's executor; its end (or failure) finishes the pipe.
    static rt::awaitable<PipeTask> start(std::shared_ptr<BodyPipe> pipe, rt::awaitable<void> transfer);

private:
    struct Control;
    explicit PipeTask(std::shared_ptr<Control> control) : control_(std::move(control)) {}
    void stop() noexcept;
    std::shared_ptr<Control> control_;
};

}  // namespace av
