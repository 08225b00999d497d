// Where a task runs. Each task started with `rt::spawn` runs on a strand of its own, and so do the
// branches it starts beside each other on its executor (a time limit, `||`, a parallel group):
// Boost.Asio's cancellation is not thread-safe, and the cancel a branch sends the others when it
// ends must not meet a branch running on another thread at that moment.
#pragma once
#include "platform/runtime/runtime.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/dispatch.hpp>

#include <memory>

namespace av::rt {

// Runs `task` on `executor` and resumes the caller on its own. A cancel of the caller reaches the
// task on `executor` through a signal that lives until it is delivered (Boost 1.81's co_spawn
// posts a pointer to a signal that is gone once the task has ended).
template <typename T, typename OtherExecutor>
awaitable<T> await_on(OtherExecutor executor, awaitable<T> task) {
    auto signal = std::make_shared<boost::asio::cancellation_signal>();
    boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
    auto caller = state.slot();
    if (caller.is_connected())
        caller.assign([signal, executor](boost::asio::cancellation_type type) {
            boost::asio::dispatch(executor, [signal, type] { signal->emit(type); });
        });
    co_return co_await boost::asio::co_spawn(
        executor, std::move(task), boost::asio::bind_cancellation_slot(signal->slot(), boost::asio::use_awaitable));
}

}  // namespace av::rt
