// A task and the branches it starts beside each other run one at a time, so the cancel a branch
// sends the others when it ends never meets one that is running on another thread; a cancel
// reaches work awaited on another executor.
#include "platform/runtime/task.hpp"
#include "platform/runtime/time_limit.hpp"

#include <gtest/gtest.h>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace av {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// How many branches were inside at once, at most.
struct Turns {
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
};

// Stays inside for a moment, then lets the others run, many times over.
rt::awaitable<void> take_turns(std::shared_ptr<Turns> turns) {
    auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < 200; ++i) {
        const int now = ++turns->inside;
        int seen = turns->most.load();
        while (now > seen && !turns->most.compare_exchange_weak(seen, now)) {}
        const auto until = std::chrono::steady_clock::now() + 20us;
        while (std::chrono::steady_clock::now() < until) {}
        --turns->inside;
        co_await asio::post(executor, asio::use_awaitable);
    }
}

rt::awaitable<int> branches_beside_each_other() {
    auto turns = std::make_shared<Turns>();
    auto executor = co_await asio::this_coro::executor;
    std::vector<decltype(asio::co_spawn(executor, take_turns(turns), asio::deferred))> branches;
    for (int i = 0; i < 4; ++i) branches.push_back(asio::co_spawn(executor, take_turns(turns), asio::deferred));
    auto [order, errors] = co_await asio::experimental::make_parallel_group(std::move(branches))
                               .async_wait(asio::experimental::wait_for_all(), asio::deferred);
    (void)order;
    for (auto& error : errors)
        if (error) std::rethrow_exception(error);
    co_return turns->most.load();
}

rt::awaitable<void> report(std::shared_ptr<std::promise<int>> most) {
    most->set_value(co_await branches_beside_each_other());
}

TEST(Tasks, BranchesBesideEachOtherTakeTurns) {
    auto most = std::make_shared<std::promise<int>>();
    auto spawned = most->get_future();
    rt::spawn(report(most), "turns");
    EXPECT_EQ(spawned.get(), 1) << "a task started";

    EXPECT_EQ(rt::block_on(branches_beside_each_other()), 1) << "a task waited for";
}

rt::awaitable<bool> wait(std::chrono::steady_clock::duration length) {
    asio::steady_timer timer(co_await asio::this_coro::executor, length);
    co_await timer.async_wait(asio::use_awaitable);
    co_return true;
}

// The limit and the work end at about the same time, on two executors: a cancel that comes as
// the work ends must find what it is delivered through still there.
rt::awaitable<void> limits_at_the_end_of_the_work(int rounds) {
    for (int i = 0; i < rounds; ++i) {
        const auto length = std::chrono::microseconds(i % 7 * 30);
        co_await within_time_limit(length, rt::await_on(rt::task_executor(), wait(length)));
    }
}

// Blocking work cannot be stopped: a limit that passes while it runs waits for it to end, and the
// cancel is never delivered to work that has already ended. Counts the rounds left running.
rt::awaitable<int> limits_at_the_end_of_blocking_work(int rounds) {
    int abandoned = 0;
    for (int i = 0; i < rounds; ++i) {
        const auto length = std::chrono::microseconds(i % 7 * 30);
        auto ended = std::make_shared<std::atomic<bool>>(false);
        auto work = [length, ended] {
            std::this_thread::sleep_for(length);
            ended->store(true);
            return true;
        };
        co_await within_time_limit(length, rt::run_blocking(work));
        if (!ended->load()) ++abandoned;
    }
    co_return abandoned;
}

TEST(Tasks, ACancelReachesWorkOnAnotherExecutor) {
    auto cut = rt::block_on(within_time_limit(20ms, rt::await_on(rt::task_executor(), wait(1h))));
    EXPECT_FALSE(cut) << "the hour-long wait ends with the limit";
    EXPECT_EQ(rt::block_on(within_time_limit(2s, rt::run_blocking([] { return 7; }))), 7);
    rt::block_on(limits_at_the_end_of_the_work(500));
    EXPECT_EQ(rt::block_on(limits_at_the_end_of_blocking_work(500)), 0);
}

}  // namespace
}  // namespace av
