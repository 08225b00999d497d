// The async runtime: one io_context run by a few threads for tasks, a pool for blocking work,
// and a way back to the GTK main thread. C++20 coroutines on Boost.Asio.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

namespace av::rt {

using boost::asio::awaitable;
using Executor = boost::asio::io_context::executor_type;

// The process-wide runtime, started on first use.
boost::asio::io_context& io();
Executor executor();
boost::asio::thread_pool& blocking_pool();

// Where a task runs: a strand of its own on the runtime (see task.hpp for why).
using TaskExecutor = boost::asio::strand<Executor>;
TaskExecutor task_executor();

// Process end. First the quit hooks run (`on_quit`), while the runtime still runs; then it stops
// the runtime threads, then drops every task still waiting (timers, strands,
// queued blocking work, and what the layers below hand back), so that their frames end while the
// statics they use still exist. The program and every test program call it before they return
// from main; the runtime's own destructor at exit runs after statics built later are gone.
void shutdown();

// A layer with a thread of its own that holds waiting tasks (the HTTP client) hands them back
// here: `hook` runs in `shutdown` once the runtime threads have ended and before the waiting
// tasks are dropped. The hook stays registered while the returned handle lives.
[[nodiscard]] std::shared_ptr<void> on_shutdown(std::function<void()> hook);

// A layer whose running work holds something outside this process (a job on a server, a
// half-written file) ends it on quit as the user's cancel would: `hook` runs first in `shutdown`,
// on the quitting thread, while the runtime still runs; it cancels that work and waits, within a
// bound of its own, for the work's clean-up to end. Registered while the returned handle lives.
[[nodiscard]] std::shared_ptr<void> on_quit(std::function<void()> hook);

// Runs `fn` on a blocking worker and resumes the caller on its own executor with the result
// (or the exception `fn` threw). A cancel of the caller is not passed on: blocking work cannot be
// stopped halfway, and Boost 1.81's co_spawn would deliver it through a signal that is gone once
// `fn` has returned. The caller sees the cancel at its next wait.
namespace detail {
// A coroutine function, not a capturing coroutine lambda: g++ 12 destroys such a lambda's
// captures twice.
template <typename F>
awaitable<std::invoke_result_t<F>> invoke(F fn) {
    co_return fn();
}
}  // namespace detail

template <typename F>
awaitable<std::invoke_result_t<F>> run_blocking(F fn) {
    co_return co_await boost::asio::co_spawn(
        blocking_pool().get_executor(), detail::invoke(std::move(fn)),
        boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
}

// Starts a detached task; an exception that escapes it is logged with the task's name.
void spawn(awaitable<void> task, std::string name);

// Waits on the calling task's executor; a cancel of the task ends the wait with an error.
awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

// Runs a task on a task executor of its own and waits for it from a thread that is not a runtime
// thread (start-up, tests, the command driver). The spawn and the wait are compiled once for all
// result types: instantiated per type they were most of a test file's compile time.
void block_on_void(awaitable<void> task);

namespace detail {
template <typename T>
awaitable<void> keep_result(awaitable<T> task, std::optional<T>& result) {
    result.emplace(co_await std::move(task));
}
}  // namespace detail

template <typename T>
T block_on(awaitable<T> task) {
    if constexpr (std::is_void_v<T>) {
        block_on_void(std::move(task));
    } else {
        std::optional<T> result;
        block_on_void(detail::keep_result(std::move(task), result));
        return std::move(*result);
    }
}

// The GTK main thread. The window host installs a poster; without one (headless) the function
// runs on the runtime instead.
using MainPoster = std::function<void(std::function<void()>)>;
void set_main_poster(MainPoster poster);
void post_to_main(std::function<void()> fn);

}  // namespace av::rt
