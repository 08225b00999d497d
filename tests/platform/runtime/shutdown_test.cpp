// Stopping the runtime at process end drops every task still waiting, wherever it waits, so that
// no task frame is left to end later, after the statics it uses are gone. A stopped runtime stays
// stopped: each case runs in a process of its own (a death test started afresh).
#include "platform/runtime/runtime.hpp"

#include <gtest/gtest.h>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace av {
namespace {

namespace asio = boost::asio;

std::atomic<int> resumed{0};

// A layer with a thread of its own that keeps the handlers of the tasks waiting on it, and hands
// them back to their executors (as the HTTP client does when it stops).
class HoldingLayer {
public:
    rt::awaitable<void> wait() {
        return asio::async_initiate<decltype(asio::use_awaitable), void()>(
            [this](auto handler) {
                std::lock_guard lock(mutex_);
                waiting_.emplace_back(std::move(handler));
            },
            asio::use_awaitable);
    }
    void hand_back() {
        std::vector<asio::any_completion_handler<void()>> waiting;
        {
            std::lock_guard lock(mutex_);
            waiting.swap(waiting_);
        }
        for (auto& handler : waiting) {
            auto executor = asio::get_associated_executor(handler);
            asio::dispatch(executor, std::move(handler));
        }
    }
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return waiting_.size();
    }

private:
    std::mutex mutex_;
    std::vector<asio::any_completion_handler<void()>> waiting_;
};

rt::awaitable<void> sleeps(std::shared_ptr<int>) {
    co_await rt::sleep_for(std::chrono::hours(1));
    ++resumed;
}

rt::awaitable<void> blocks(std::shared_ptr<int>, std::shared_future<void> released, std::atomic<int>& busy) {
    auto work = [released, &busy] {
        ++busy;
        released.wait();
    };
    co_await rt::run_blocking(std::move(work));
    ++resumed;
}

rt::awaitable<void> holds(std::shared_ptr<int>, HoldingLayer& layer) {
    co_await layer.wait();
    ++resumed;
}

template <typename Ready>
bool reached(Ready ready) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!ready())
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        else
            std::this_thread::yield();
    return true;
}

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::exit(1);
}

// Tasks asleep on timers, waiting for blocking work (running, and queued behind busy workers) and
// held by a layer: all of them end inside shutdown, none runs on, and a task started afterwards
// is dropped at once.
void stop_with_waiting_tasks() {
    std::vector<std::weak_ptr<int>> frames;
    auto token = [&frames] {
        auto t = std::make_shared<int>(0);
        frames.push_back(t);
        return t;
    };
    for (int i = 0; i < 8; ++i) rt::spawn(sleeps(token()), "sleeper");

    constexpr int kWorkers = 16;  // the blocking pool's size
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> busy{0};
    for (int i = 0; i < kWorkers + 4; ++i) rt::spawn(blocks(token(), released, busy), "blocking");
    if (!reached([&] { return busy == kWorkers; })) fail("the blocking workers did not all start");

    HoldingLayer layer;
    for (int i = 0; i < 4; ++i) rt::spawn(holds(token(), layer), "held");
    if (!reached([&] { return layer.size() == 4; })) fail("the held tasks did not start waiting");
    // The layer hands its waiters back, and the running blocking work ends, while the runtime stops.
    auto hook = rt::on_shutdown([&] {
        layer.hand_back();
        release.set_value();
    });

    rt::shutdown();
    for (std::size_t i = 0; i < frames.size(); ++i)
        if (!frames[i].expired()) fail("task " + std::to_string(i) + " outlived the runtime's stop");
    if (resumed != 0) fail(std::to_string(resumed) + " tasks ran on after the stop");

    auto late = std::make_shared<int>(0);
    std::weak_ptr<int> late_frame = late;
    rt::spawn(sleeps(std::move(late)), "late");
    if (!late_frame.expired()) fail("a task started after the stop was kept");
    std::exit(0);
}

// A task that holds something outside the process is told to end by its layer's quit hook and
// awaits its clean-up (a timer, blocking work) before the runtime stops.
rt::awaitable<void> cleans_up_on_quit(std::shared_future<void> quit, std::atomic<bool>& waiting,
                                      std::atomic<bool>& cleaned) {
    waiting = true;
    auto until_quit = [quit] { quit.wait(); };
    co_await rt::run_blocking(std::move(until_quit));
    co_await rt::sleep_for(std::chrono::milliseconds(20));
    co_await rt::run_blocking([&cleaned] { cleaned = true; });
}

void quit_with_work_to_clean_up() {
    std::promise<void> quit;
    std::atomic<bool> waiting{false}, cleaned{false};
    rt::spawn(cleans_up_on_quit(quit.get_future().share(), waiting, cleaned), "job");
    if (!reached([&] { return waiting.load(); })) fail("the task did not start");
    auto hook = rt::on_quit([&] {
        quit.set_value();
        if (!reached([&] { return cleaned.load(); })) fail("the clean-up did not run while the runtime ran");
    });
    rt::shutdown();
    std::exit(cleaned ? 0 : 1);
}

TEST(RuntimeShutdownTest, QuitHooksGiveRunningWorkItsCleanUpFirst) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(quit_with_work_to_clean_up(), testing::ExitedWithCode(0), "");
}

TEST(RuntimeShutdownTest, DropsEveryWaitingTaskBeforeItReturns) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(stop_with_waiting_tasks(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace av
