#include "desktop/main_thread.hpp"

#include "platform/runtime/runtime.hpp"

#include <glib.h>

#include <deque>
#include <mutex>
#include <thread>

namespace av::window {
namespace {

std::thread::id main_thread_id;

// One idle source drains everything posted since it was scheduled, so a burst of answers from the
// runtime costs one wake-up of the main loop, not one each.
class MainQueue {
public:
    void post(std::function<void()> fn) {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(fn));
        if (scheduled_) return;
        scheduled_ = true;
        g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain, this, nullptr);
    }

private:
    static gboolean drain(gpointer self) {
        auto* q = static_cast<MainQueue*>(self);
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard lock(q->mutex_);
            batch.swap(q->queue_);
            q->scheduled_ = false;
        }
        for (auto& fn : batch) fn();
        return G_SOURCE_REMOVE;
    }

    std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
    bool scheduled_ = false;
};

MainQueue& main_queue() {
    static MainQueue* queue = new MainQueue;  // lives until exit: idle sources may still point at it
    return *queue;
}

}  // namespace

void install_main_poster() {
    main_thread_id = std::this_thread::get_id();
    rt::set_main_poster([](std::function<void()> fn) { main_queue().post(std::move(fn)); });
}

bool on_main_thread() { return std::this_thread::get_id() == main_thread_id; }

void run_on_main(std::function<void()> fn) {
    if (on_main_thread())
        fn();
    else
        rt::post_to_main(std::move(fn));
}

}  // namespace av::window
