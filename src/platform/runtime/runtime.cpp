#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task.hpp"

#include "base/logging.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

namespace av::rt {
namespace {

class Runtime {
public:
    Runtime() : pool_(16), guard_(io_.get_executor()) {
        unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
        for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~Runtime() { stop(); }

    void stop() {
        std::call_once(stopped_, [this] {
            guard_.reset();
            io_.stop();
            for (auto& t : threads_)
                if (t.joinable()) t.join();
            pool_.stop();
            pool_.join();
        });
    }

    boost::asio::io_context io_;
    boost::asio::thread_pool pool_;

private:
    boost::asio::executor_work_guard<Executor> guard_;
    std::vector<std::thread> threads_;
    std::once_flag stopped_;
};

Runtime& instance() {
    static Runtime runtime;
    return runtime;
}

std::mutex poster_mutex;
MainPoster main_poster;

}  // namespace

boost::asio::io_context& io() { return instance().io_; }
Executor executor() { return instance().io_.get_executor(); }
TaskExecutor task_executor() { return boost::asio::make_strand(executor()); }
boost::asio::thread_pool& blocking_pool() { return instance().pool_; }
void shutdown() { instance().stop(); }

void block_on_void(awaitable<void> task) {
    boost::asio::co_spawn(task_executor(), std::move(task), boost::asio::use_future).get();
}

awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

void spawn(awaitable<void> task, std::string name) {
    boost::asio::co_spawn(task_executor(), std::move(task), [name = std::move(name)](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            log::target(log::kAppTarget)->error("Task {} failed: {}", name, ex.what());
        } catch (...) {
            log::target(log::kAppTarget)->error("Task {} failed", name);
        }
    });
}

void set_main_poster(MainPoster poster) {
    std::lock_guard lock(poster_mutex);
    main_poster = std::move(poster);
}

void post_to_main(std::function<void()> fn) {
    MainPoster poster;
    {
        std::lock_guard lock(poster_mutex);
        poster = main_poster;
    }
    if (poster)
        poster(std::move(fn));
    else
        boost::asio::post(executor(), std::move(fn));
}

}  // namespace av::rt
