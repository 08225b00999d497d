// A wake-up of a child's exit watch that does not come from its exit (the reactor delivers one when
// an event fetched for a closed descriptor reaches the registration that reuses its place) must not
// make the run wait for the exit on the strand that drains the child's pipes: the child, blocked on
// a full pipe, would never exit. The seam wakes each run's exit watch once, at once, while the child
// is still writing far more than a pipe holds.
#include "platform/process/process.hpp"
#include "processes.hpp"

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <string>

namespace av {
namespace {
using namespace std::chrono_literals;
namespace asio = boost::asio;

constexpr std::size_t kOutput = 4u << 20;  // 64 pipe buffers

class StrayExitWakeTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        process::testing::set_stray_exit_wake([this]() -> rt::awaitable<void> {
            if (wakes_++ == 0) co_return;
            // Later waits see no stray wake-up; this one ends when the watch's wait does.
            asio::steady_timer never(co_await asio::this_coro::executor, 1h);
            co_await never.async_wait(asio::use_awaitable);
        });
    }
    void TearDown() override { process::testing::set_stray_exit_wake({}); }

    std::atomic<int> wakes_{0};
};

TEST_P(StrayExitWakeTest, RunDrainsTheChildToItsExit) {
    process::Command cmd;
    cmd.program = "head";
    cmd.args = {"-c", std::to_string(kOutput), "/dev/zero"};
    cmd.stop_reading_at_exit = GetParam();
    auto run = asio::co_spawn(rt::executor(), process::run(std::move(cmd)), asio::use_future);
    // Far beyond what 4 MiB through a pipe takes, even on a busy machine; reached only by a hang.
    const bool hung = run.wait_for(60s) != std::future_status::ready;
    if (hung) test::kill_own_children();
    ASSERT_FALSE(hung) << "the run waited for the exit of a child blocked on its full output pipe";
    auto out = run.get();
    EXPECT_GE(wakes_.load(), 1) << "the seam never woke the exit watch";
    EXPECT_TRUE(out.status.success());
    EXPECT_EQ(out.stdout_text.size(), kOutput);
}

INSTANTIATE_TEST_SUITE_P(ReadingModes, StrayExitWakeTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "StopReadingAtExit" : "ReadToTheEnd"; });

}  // namespace
}  // namespace av
