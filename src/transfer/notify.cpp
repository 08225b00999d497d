/*
 * Each waiter owns a channel with room for one message, so a signal sent before the wait begins
 * stays buffered until it is received. `notify_all` empties the list of registered slots, so a
 * ticket serves one wake-up and the next wait needs a new ticket.
 */
#include "transfer/notify.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>

namespace av {
namespace {
using ResultChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::exception_ptr)>;
}

struct Notify::Ticket::Slot {
    ResultChannel channel{rt::executor(), 1};
};

rt::awaitable<void> Notify::Ticket::wait() { co_await slot_->channel.async_receive(boost::asio::use_awaitable); }

Notify::Ticket Notify::prepare() {
    Ticket t;
    t.slot_ = std::make_shared<Ticket::Slot>();
    std::lock_guard lock(mutex_);
    waiting_.push_back(t.slot_);
    return t;
}

void Notify::notify_all() {
    std::vector<std::shared_ptr<Ticket::Slot>> woken;
    {
        std::lock_guard lock(mutex_);
        woken.swap(waiting_);
    }
    // Sent outside the lock; the swapped list keeps each slot alive even if its ticket is gone.
    for (auto& slot : woken) slot->channel.try_send(boost::system::error_code{}, nullptr);
}

struct OneShot::Channel {
    ResultChannel channel{rt::executor(), 1};
};

OneShot::OneShot() : channel_(std::make_unique<Channel>()) {}
OneShot::~OneShot() = default;

// A second outcome set before the first is received finds the buffer full and is dropped.
void OneShot::set(std::exception_ptr error) { channel_->channel.try_send(boost::system::error_code{}, error); }

rt::awaitable<void> OneShot::wait() {
    auto error = co_await channel_->channel.async_receive(boost::asio::use_awaitable);
    if (error) std::rethrow_exception(error);
}

}  // namespace av
