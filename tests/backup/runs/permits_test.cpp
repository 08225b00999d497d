// The run permits and the running map on their own.
#include "runs_fixture.hpp"

#include "backup/engines/cancel.hpp"

#include <future>

#include <atomic>

namespace av::test {
namespace {

using runs::RunPermits;

// One permit is taken up front so that three coroutines have to queue behind it. Each one logs its
// outcome in order, so the final vector shows both who was served and when.
TEST(RunPermits, ServedInOrderAndLeftByACancel) {
    RunPermits permits(1);
    auto first = rt::block_on(permits.acquire(std::nullopt));
    ASSERT_TRUE(first);

    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::optional<RunPermits::Permit>> held(3);
    backup::CancelSource cancel_second;
    std::vector<std::future<void>> waiters;
    for (int i = 0; i < 3; ++i) {
        std::optional<backup::CancelSignal> signal;
        if (i == 1) signal = cancel_second.signal();
        // The lambda captures nothing and takes its state as parameters, because the closure is a
        // temporary that is gone while the coroutine is still suspended. Parameters live in the
        // coroutine frame, and the referenced locals outlast it through the get() calls below.
        waiters.push_back(boost::asio::co_spawn(
            rt::executor(),
            [](RunPermits& permits, std::optional<backup::CancelSignal> signal, int i, std::mutex& mutex,
               std::vector<int>& order) -> rt::awaitable<void> {
                auto permit = co_await permits.acquire(signal);
                std::lock_guard lock(mutex);
                // A granted waiter logs its index, a cancelled one -i - 10, so waiter 1 gives -11
                // and even index 0 would differ from its refusal. The permit is local to the
                // coroutine and goes back when it ends, which lets waiter 2 follow waiter 0.
                order.push_back(permit ? i : -i - 10);
            }(permits, signal, i, mutex, order),
            boost::asio::use_future));
        // Waiting until this coroutine is counted before spawning the next one fixes the queue
        // order as 0, 1, 2.
        ASSERT_TRUE(eventually([&] { return permits.waiting() == static_cast<std::size_t>(i + 1); }));
    }
    // The second leaves the line at once; nobody gets a permit meanwhile.
    cancel_second.set(true);
    // This must finish before the release below, or -11 might not come first in the log.
    waiters[1].get();
    EXPECT_EQ(permits.waiting(), 2u);
    first->release();
    waiters[0].get();
    waiters[2].get();
    EXPECT_EQ(order, (std::vector<int>{-11, 0, 2}));
    EXPECT_EQ(permits.available(), 1u);
}

TEST(RunningMap, CancelByKeyRunIdOrPlanId) {
    runs::RunningMap map;
    auto entry = [](std::string run, std::optional<std::string> plan, std::optional<std::string> dest) {
        return runs::RunningEntry{std::move(run), std::move(plan), std::move(dest),
                                  std::make_shared<backup::CancelSource>(), std::nullopt};
    };
    ASSERT_TRUE(map.insert("p/a", entry("r1", "p", "a")));
    ASSERT_TRUE(map.insert("p/b", entry("r2", "p", "b")));
    ASSERT_TRUE(map.insert("r3", entry("r3", std::nullopt, std::nullopt)));
    // A key already in the map is refused, and the count of 3 further down confirms that nothing
    // was added.
    EXPECT_FALSE(map.insert("p/a", entry("r9", "p", "a")));
    auto is_set = [&](const std::string& key) { return map.find(key)->cancel->is_set(); };

    EXPECT_TRUE(map.cancel("p/a"));
    EXPECT_TRUE(is_set("p/a"));
    EXPECT_FALSE(is_set("p/b"));
    EXPECT_TRUE(map.cancel("r3"));
    EXPECT_TRUE(is_set("r3"));
    // No entry has the key "p", so this matches by plan id and reaches "p/b", which the cancel of
    // "p/a" had left unset.
    EXPECT_TRUE(map.cancel("p"));
    EXPECT_TRUE(is_set("p/b"));
    EXPECT_FALSE(map.cancel("unknown"));

    // Cancelling only sets the signal: the entries still count as running until remove() takes
    // them out.
    EXPECT_TRUE(map.plan_is_running("p"));
    EXPECT_TRUE(map.is_destination_running("p", "b"));
    EXPECT_EQ(map.count(), 3u);
    backup::SyncProgress progress;
    progress.phase = "Copying";
    map.set_progress("p/b", progress);
    // Progress for a key that is not in the map is dropped without creating an entry.
    map.set_progress("gone", progress);
    auto views = map.runs_of_plan("p");
    EXPECT_EQ(views.size(), 2u);
    map.remove("p/a");
    map.remove("p/b");
    EXPECT_FALSE(map.plan_is_running("p"));
}

}  // namespace
}  // namespace av::test
