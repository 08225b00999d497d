#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task.hpp"

#include "base/logging.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace av::rt {
namespace {

// A context whose work not yet run can be dropped while the context itself stays: the dropped
// tasks' frames end at once, while everything they use still exists.
template <typename Context>
class DroppableContext : public Context {
public:
    using Context::Context;
    using Context::shutdown;
};

// Hooks registered by layers; one stays while the handle its registration gave lives.
class HookList {
public:
    std::shared_ptr<void> add(std::function<void()> hook) {
        auto owned = std::make_shared<std::function<void()>>(std::move(hook));
        std::lock_guard lock(mutex_);
        std::erase_if(hooks_, [](const auto& h) { return h.expired(); });
        hooks_.push_back(owned);
        return owned;
    }
    void run_all() {
        std::vector<std::shared_ptr<std::function<void()>>> live;
        {
            std::lock_guard lock(mutex_);
            for (auto& hook : hooks_)
                if (auto h = hook.lock()) live.push_back(std::move(h));
        }
        for (auto& hook : live) (*hook)();
    }

private:
    std::mutex mutex_;
    std::vector<std::weak_ptr<std::function<void()>>> hooks_;
};

class Runtime {
public:
    Runtime() : pool_(16), guard_(io_.get_executor()) {
        unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
        for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~Runtime() { stop(); }

    void stop() {
        std::call_once(stopped_, [this] {
            stopping_ = true;
            guard_.reset();
            io_.stop();
            for (auto& t : threads_)
                if (t.joinable()) t.join();
            stop_hooks_.run_all();
            // Blocking work already running finishes (it cannot be stopped halfway); its callers
            // are then dropped with the other waiting tasks.
            pool_.stop();
            pool_.join();
            pool_.shutdown();
            io_.shutdown();
        });
    }

    // The work still running is told to end and given its clean-up, while the runtime runs.
    void quit() {
        std::call_once(quit_, [this] { quit_hooks_.run_all(); });
    }

    bool stopping() const { return stopping_; }

    HookList stop_hooks_;
    HookList quit_hooks_;

private:
    // Built first and so destroyed last: tasks dropped at exit may still log.
    std::shared_ptr<spdlog::logger> log_ = log::target(log::kAppTarget);

public:
    DroppableContext<boost::asio::io_context> io_;
    DroppableContext<boost::asio::thread_pool> pool_;

private:
    boost::asio::executor_work_guard<Executor> guard_;
    std::vector<std::thread> threads_;
    std::once_flag quit_;
    std::once_flag stopped_;
    std::atomic<bool> stopping_ = false;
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
void shutdown() {
    instance().quit();
    instance().stop();
}
std::shared_ptr<void> on_shutdown(std::function<void()> hook) { return instance().stop_hooks_.add(std::move(hook)); }
std::shared_ptr<void> on_quit(std::function<void()> hook) { return instance().quit_hooks_.add(std::move(hook)); }

void block_on_void(awaitable<void> task) {
    // Nothing would run the task: an error, not a wait that never ends.
    if (instance().stopping()) throw std::runtime_error("the async runtime has stopped");
    boost::asio::co_spawn(task_executor(), std::move(task), boost::asio::use_future).get();
}

awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

void spawn(awaitable<void> task, std::string name) {
    if (instance().stopping()) return;  // the process is ending: the task is dropped unstarted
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
