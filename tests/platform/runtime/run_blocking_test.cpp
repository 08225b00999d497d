/*
 * Checks that run_blocking executes a closure on another thread, returns its result or exception
 * to the awaiting caller, and releases what the closure owns.
 */
#include "platform/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace av {
namespace {

// A closure that owns its data must be destroyed exactly once (a double destruction aborts).
TEST(RunBlockingTest, OwningClosureRunsOnAWorkerAndIsDestroyedOnce) {
    auto owned = std::make_shared<std::string>(1000, 'x');
    std::weak_ptr<std::string> watch = owned;
    auto caller = std::this_thread::get_id();
    auto [size, worker] = rt::block_on([&]() -> rt::awaitable<std::pair<std::size_t, std::thread::id>> {
        // The closure holds a copy of the text and the shared owner, hence 1000 + 1000 = 2000
        // below. Moving the owner in leaves no other strong reference outside.
        auto body = [text = std::string(*owned), owned = std::move(owned)] {
            return std::pair{text.size() + owned->size(), std::this_thread::get_id()};
        };
        co_return co_await rt::run_blocking(std::move(body));
    }());
    EXPECT_EQ(size, 2000u);
    EXPECT_NE(worker, caller);
    // Expired means the closure, the last owner, is already destroyed when block_on returns.
    EXPECT_TRUE(watch.expired());
}

TEST(RunBlockingTest, ExceptionReachesTheCaller) {
    auto fails = [message = std::string("disk gone")] { throw std::runtime_error(message); };
    EXPECT_THROW(rt::block_on(rt::run_blocking(std::move(fails))), std::runtime_error);
}

}  // namespace
}  // namespace av
