/*
 * Shares one mutex-guarded state between a CancelSource and the signals made from it. Raising the
 * flag or destroying the source wakes the waiting coroutines, each parked on a timer that is set
 * to the end of time and whose cancellation is the wake-up.
 */
#include "backup/engines/cancel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <mutex>
#include <vector>

namespace av::backup {
namespace asio = boost::asio;

namespace detail {
struct CancelState {
    std::mutex mutex;
    bool flag = false;
    bool owner_gone = false;
    std::vector<std::weak_ptr<asio::steady_timer>> waiters;

    // The caller must hold mutex, here and in wake_locked.
    bool fired_locked() const { return flag || owner_gone; }

    void wake_locked() {
        // Posted because a timer must not be touched from two threads at once; the captured
        // pointer keeps it alive until the handler has run.
        for (auto& weak : waiters)
            if (auto timer = weak.lock()) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
        waiters.clear();
    }
};
}  // namespace detail

bool CancelSignal::fired() const {
    std::lock_guard lock(state_->mutex);
    return state_->fired_locked();
}

rt::awaitable<void> CancelSignal::wait() const {
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        auto timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
        {
            // Check and registration share one lock, so a set(true) between them cannot be missed.
            std::lock_guard lock(state_->mutex);
            if (state_->fired_locked()) co_return;
            state_->waiters.push_back(timer);
        }
        co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
        // If the flag was lowered again before this resumed, the loop waits on a fresh timer.
        if (fired()) co_return;
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none)
            throw boost::system::system_error(asio::error::operation_aborted);
    }
}

CancelSource::CancelSource() : state_(std::make_shared<detail::CancelState>()) {}

CancelSource::~CancelSource() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->owner_gone = true;
    state_->wake_locked();
}

CancelSource& CancelSource::operator=(CancelSource&& other) noexcept {
    if (this != &other) {
        // Destroying dropped fires the old state's signals, as their owner is gone.
        CancelSource dropped(std::move(*this));
        state_ = std::move(other.state_);
    }
    return *this;
}

void CancelSource::set(bool cancelled) {
    std::lock_guard lock(state_->mutex);
    state_->flag = cancelled;
    if (cancelled) state_->wake_locked();
}

bool CancelSource::is_set() const {
    std::lock_guard lock(state_->mutex);
    return state_->flag;
}

}  // namespace av::backup
