// Many children at once, each writing more than a pipe holds, while others start and end around
// them: every run must end with all of its output. A run whose wait for the child's exit blocks the
// strand that drains the pipes never ends, so the test ends the children itself after a generous
// bound instead of hanging.
#include "base/error.hpp"
#include "platform/process/process.hpp"
#include "processes.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace av {
namespace {
using namespace std::chrono_literals;

// Every third run follows its output line by line, the others collect it, one of them pausing
// between reads as a followed run does.
process::Command writer(int lines, std::vector<std::size_t>& counts, std::size_t slot) {
    process::Command cmd;
    cmd.program = "seq";
    cmd.args = {"1", std::to_string(lines)};
    if (slot % 3 != 2) cmd.gather_lines = 5ms;
    if (slot % 3 == 0) cmd.on_stdout_line = [&counts, slot](std::string_view) { ++counts[slot]; };
    return cmd;
}

// Load that holds every open descriptor of this process for a moment, again and again: a child
// forked by another part of the program (as any concurrent spawn is, until it execs) keeps a
// closed descriptor's file, and with it the descriptor's registration in the reactor, alive.
class ForkingLoad {
public:
    explicit ForkingLoad(int threads) {
        for (int i = 0; i < threads; ++i)
            threads_.emplace_back([this] {
                while (!stop_) {
                    pid_t pid = ::fork();
                    if (pid == 0) {
                        timespec pause{0, 20 * 1000 * 1000};
                        ::nanosleep(&pause, nullptr);
                        ::_exit(0);
                    }
                    if (pid > 0) ::waitpid(pid, nullptr, 0);
                }
            });
    }
    ~ForkingLoad() {
        stop_ = true;
        for (auto& t : threads_) t.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

TEST(ManyChildrenTest, LargeOutputsAtOnceAllEndWithEverythingRead) {
    ForkingLoad load(4);
    constexpr int kRounds = 6;
    constexpr int kLarge = 24;  // each writes about 0.6 MB: many times a pipe's buffer
    constexpr int kShort = 40;  // quick ones, so descriptors are closed and reused meanwhile
    constexpr int kLines = 100000;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::size_t> counts(kLarge, 0);
        std::vector<std::future<process::Output>> large, quick;
        for (int i = 0; i < kLarge; ++i)
            large.push_back(boost::asio::co_spawn(rt::executor(),
                                                  process::run(writer(kLines, counts, static_cast<std::size_t>(i))),
                                                  boost::asio::use_future));
        for (int i = 0; i < kShort; ++i) {
            process::Command cmd;
            cmd.program = "true";
            quick.push_back(
                boost::asio::co_spawn(rt::executor(), process::run(std::move(cmd)), boost::asio::use_future));
        }
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        bool hung = false;
        for (auto& f : large)
            if (f.wait_until(deadline) != std::future_status::ready) hung = true;
        if (hung) test::kill_own_children();
        ASSERT_FALSE(hung) << "round " << round << ": a run never ended while its child waited on a full pipe";
        const std::size_t expected_bytes = [] {
            std::size_t n = 0;
            for (int v = 1; v <= kLines; ++v) n += std::to_string(v).size() + 1;
            return n;
        }();
        for (int i = 0; i < kLarge; ++i) {
            auto out = large[static_cast<std::size_t>(i)].get();
            EXPECT_TRUE(out.status.success());
            if (i % 3 == 0)
                EXPECT_EQ(counts[static_cast<std::size_t>(i)], static_cast<std::size_t>(kLines));
            else
                EXPECT_EQ(out.stdout_text.size(), expected_bytes);
        }
        for (auto& f : quick) EXPECT_TRUE(f.get().status.success());
    }
}

}  // namespace
}  // namespace av
