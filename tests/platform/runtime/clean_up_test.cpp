/*
 * Checks when the two clean-up wrappers run their clean-up and what becomes of the operation's
 * outcome. Each test passes an operation and a clean-up that log to a shared list of steps, runs
 * them with block_on, and compares the list, so both order and number of runs are covered.
 */
#include "platform/runtime/attempt.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace av {
namespace {

struct Trace {
    std::vector<std::string> steps;

    rt::awaitable<int> gives(int value) {
        steps.push_back("operation");
        co_return value;
    }
    rt::awaitable<int> fails(std::string text) {
        steps.push_back("operation");
        throw std::runtime_error(text);
        // Never reached, but a co_return makes this a coroutine: the exception then surfaces when
        // the operation is awaited, not when fails is called.
        co_return 0;
    }
    rt::awaitable<void> clean() {
        steps.push_back("clean-up");
        co_return;
    }
    // Hands over a callable, so the clean-up coroutine is created only if a wrapper calls it. It
    // refers to this Trace, which must outlive the run.
    auto clean_up() {
        return [this] { return clean(); };
    }
};

TEST(CleanUpTest, CleanedUpRunsAfterEveryOutcomeAndKeepsTheResult) {
    Trace ok;
    EXPECT_EQ(rt::block_on(rt::cleaned_up(ok.gives(7), ok.clean_up())), 7);
    EXPECT_EQ(ok.steps, (std::vector<std::string>{"operation", "clean-up"}));

    Trace failed;
    try {
        rt::block_on(rt::cleaned_up(failed.fails("disk gone"), failed.clean_up()));
        FAIL() << "the failure was lost";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "disk gone");
    }
    EXPECT_EQ(failed.steps, (std::vector<std::string>{"operation", "clean-up"}));
}

TEST(CleanUpTest, UndoneOnFailureRunsOnlyWhenTheOperationFails) {
    Trace ok;
    EXPECT_EQ(rt::block_on(rt::undone_on_failure(ok.gives(3), ok.clean_up())), 3);
    EXPECT_EQ(ok.steps, (std::vector<std::string>{"operation"}));

    Trace failed;
    EXPECT_THROW(rt::block_on(rt::undone_on_failure(failed.fails("no room"), failed.clean_up())), std::runtime_error);
    EXPECT_EQ(failed.steps, (std::vector<std::string>{"operation", "clean-up"}));
}

TEST(CleanUpTest, AVoidOperationIsCleanedUp) {
    Trace trace;
    // The captures live in the closure, not in the coroutine frame, so the lambda is kept in a
    // named variable that outlasts the run.
    auto operation = [&]() -> rt::awaitable<void> {
        trace.steps.push_back("operation");
        co_return;
    };
    rt::block_on(rt::cleaned_up(operation(), trace.clean_up()));
    EXPECT_EQ(trace.steps, (std::vector<std::string>{"operation", "clean-up"}));
}

}  // namespace
}  // namespace av
