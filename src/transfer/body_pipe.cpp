/*
 * Carries a body from the thread that receives it to the coroutine that reads it, through a deque
 * guarded by one mutex. The receiving side changes the state under the lock, then sends a wake-up;
 * the reader checks that state first and sleeps only when there is nothing to take. Above 8 MiB
 * unread the transfer leaves its resume callback behind, and the reader calls it once less than 2
 * MiB remain. PipeTask runs the transfer beside the reader.
 */
#include "transfer/body_pipe.hpp"

#include "platform/runtime/time_limit.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>

namespace av {
namespace asio = boost::asio;
namespace {
constexpr std::size_t kPauseAbove = 8u << 20;   // unread bytes that pause the transfer
constexpr std::size_t kResumeBelow = 2u << 20;  // and let it go on again
constexpr std::size_t kMaxRead = 1u << 20;
}  // namespace

// Room for one wake-up is enough: it says only that something changed, and the reader looks at the
// state again after each one. A try_send that finds the channel full loses nothing.
struct BodyPipe::Signal {
    asio::experimental::concurrent_channel<void(boost::system::error_code)> channel{rt::executor(), 1};
};

BodyPipe::BodyPipe() : signal_(std::make_unique<Signal>()) {}
BodyPipe::~BodyPipe() = default;

void BodyPipe::wake() { signal_->channel.try_send(boost::system::error_code{}); }

bool BodyPipe::push(std::string_view piece) {
    {
        std::lock_guard lock(mutex_);
        pieces_.emplace_back(piece);
        buffered_ += piece.size();
    }
    wake();
    return true;
}

bool BodyPipe::pace(std::size_t, const http::Resume& resume) {
    std::lock_guard lock(mutex_);
    // Test and store happen under one lock, so the reader cannot drain the queue between them and
    // miss the callback.
    if (buffered_ <= kPauseAbove) return true;
    paused_ = resume;
    return false;
}

void BodyPipe::head_ready() {
    {
        std::lock_guard lock(mutex_);
        head_ = true;
    }
    wake();
}

void BodyPipe::finish(std::exception_ptr error) {
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
        error_ = error;
    }
    wake();
}

std::exception_ptr BodyPipe::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

rt::awaitable<BodyPipe::Head> BodyPipe::wait_head(std::chrono::steady_clock::duration limit) {
    // One deadline for the whole wait: wake-ups from arriving pieces do not extend it.
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            // Tested before the end, so a short answer that is already over still counts as Ready.
            if (head_) co_return Head::Ready;
            if (ended_) co_return Head::Ended;
        }
        auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) co_return Head::TimedOut;
        auto wait = [this]() -> rt::awaitable<void> { co_await signal_->channel.async_receive(asio::use_awaitable); };
        if (!co_await within_time_limit(left, wait())) co_return Head::TimedOut;
    }
}

rt::awaitable<std::vector<std::string>> BodyPipe::next_pieces(std::chrono::steady_clock::duration limit) {
    for (;;) {
        std::optional<http::Resume> resume;
        std::vector<std::string> out;
        {
            std::lock_guard lock(mutex_);
            if (!pieces_.empty()) {
                std::size_t taken = 0;
                // The first piece goes whatever its size; others join while the sum stays within 1
                // MiB. Pieces of 600 KiB and 500 KiB make 1100 KiB, so they take two reads.
                do {
                    taken += pieces_.front().size();
                    out.push_back(std::move(pieces_.front()));
                    pieces_.pop_front();
                } while (!pieces_.empty() && taken + pieces_.front().size() <= kMaxRead);
                buffered_ -= taken;
                if (paused_ && buffered_ < kResumeBelow) resume.swap(paused_);
            } else if (ended_) {
                // Reached only with the queue empty, so bytes received before a failure are
                // delivered before its error.
                if (error_) std::rethrow_exception(error_);
                co_return out;
            }
        }
        if (!out.empty()) {
            // Called after the lock is released, as it may set off code that takes the same mutex.
            if (resume) (*resume)();
            co_return out;
        }
        auto wait = [this]() -> rt::awaitable<void> { co_await signal_->channel.async_receive(asio::use_awaitable); };
        if (!co_await within_time_limit(limit, wait())) throw PipeStalled{};
    }
}

rt::awaitable<std::optional<std::string>> BodyPipe::next(std::chrono::steady_clock::duration limit) {
    auto pieces = co_await next_pieces(limit);
    if (pieces.empty()) co_return std::nullopt;
    std::string out = std::move(pieces.front());
    for (std::size_t i = 1; i < pieces.size(); ++i) out.append(pieces[i]);
    co_return out;
}

struct PipeTask::Control {
    asio::any_io_executor executor;
    asio::cancellation_signal signal;
};

PipeTask::~PipeTask() { stop(); }

PipeTask& PipeTask::operator=(PipeTask&& other) noexcept {
    if (this != &other) {
        stop();
        control_ = std::move(other.control_);
    }
    return *this;
}

void PipeTask::stop() noexcept {
    if (!control_) return;
    // Taken out first: the capture's move and the executor argument are evaluated in no set order.
    auto control = std::move(control_);
    auto executor = control->executor;
    // Emitted on the task's own executor, since a cancellation signal is not thread-safe; the
    // captured control keeps it alive until then.
    asio::post(executor, [control] { control->signal.emit(asio::cancellation_type::terminal); });
}

rt::awaitable<PipeTask> PipeTask::start(std::shared_ptr<BodyPipe> pipe, rt::awaitable<void> transfer) {
    auto control = std::make_shared<Control>();
    control->executor = co_await asio::this_coro::executor;
    // Both come as parameters, which the coroutine frame keeps; captures would die with the lambda
    // while the task still runs.
    auto feed = [](std::shared_ptr<BodyPipe> pipe, rt::awaitable<void> transfer) -> rt::awaitable<void> {
        try {
            co_await std::move(transfer);
            pipe->finish(nullptr);
        } catch (...) {
            pipe->finish(std::current_exception());
        }
    };
    asio::co_spawn(control->executor, feed(std::move(pipe), std::move(transfer)),
                   asio::bind_cancellation_slot(control->signal.slot(), [control](std::exception_ptr) {}));
    co_return PipeTask(control);
}

}  // namespace av
