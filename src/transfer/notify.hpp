// Two small waiting primitives for tasks on the runtime, usable from any thread: a broadcast
// wake-up that is not lost between registering and waiting, and a one-shot outcome.
#pragma once
#include "platform/runtime/runtime.hpp"

#include <exception>
#include <memory>
#include <mutex>
#include <vector>

namespace av {

class Notify {
public:
    class Ticket {
    public:
        // Completes at the first `notify_all` after the ticket was taken (also when that came
        // before this call).
        rt::awaitable<void> wait();

    private:
        friend class Notify;
        struct Slot;
        std::shared_ptr<Slot> slot_;
    };

    // Registers for the next wake-up. Take the ticket before reading the state it guards.
    Ticket prepare();
    void notify_all();

private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<Ticket::Slot>> waiting_;
};

// An outcome set once (success or an exception) and awaited by one task.
class OneShot {
public:
    OneShot();
    ~OneShot();
    void set(std::exception_ptr error = nullptr);
    // Rethrows the exception that was set.
    rt::awaitable<void> wait();

private:
    struct Channel;
    std::unique_ptr<Channel> channel_;
};

}  // namespace av
