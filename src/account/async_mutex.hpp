// A mutex that a task waits for without holding a thread: the token refresh and the organisation
// switch hold it across a request.
#pragma once
#include "platform/runtime/runtime.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <deque>
#include <memory>
#include <mutex>

namespace av::account {

class AsyncMutex {
public:
    class Guard {
    public:
        explicit Guard(AsyncMutex* m) : m_(m) {}
        Guard(Guard&& other) noexcept : m_(std::exchange(other.m_, nullptr)) {}
        Guard(const Guard&) = delete;
        ~Guard() {
            if (m_) m_->unlock();
        }

    private:
        AsyncMutex* m_;
    };

    rt::awaitable<Guard> lock() {
        std::shared_ptr<Waiter> waiter;
        {
            std::lock_guard lock(mutex_);
            if (!locked_) {
                locked_ = true;
                co_return Guard(this);
            }
            waiter = std::make_shared<Waiter>(co_await boost::asio::this_coro::executor);
            waiters_.push_back(waiter);
        }
        // unlock() hands the mutex over through the waiter's channel.
        co_await waiter->channel.async_receive(boost::asio::use_awaitable);
        co_return Guard(this);
    }

private:
    struct Waiter {
        explicit Waiter(const boost::asio::any_io_executor& ex) : channel(ex, 1) {}
        boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
    };

    void unlock() {
        std::lock_guard lock(mutex_);
        if (waiters_.empty()) {
            locked_ = false;
            return;
        }
        auto next = waiters_.front();
        waiters_.pop_front();
        next->channel.try_send(boost::system::error_code{});
    }

    std::mutex mutex_;
    bool locked_ = false;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace av::account
