// The cancel signal of an engine run: a watched flag that its owner raises. The run also counts as
// cancelled once the owner is gone, so a dropped run never leaves a child behind.
#pragma once
#include "platform/runtime/runtime.hpp"

#include <memory>

namespace av::backup {

namespace detail {
struct CancelState;
}

// What a run watches.
class CancelSignal {
public:
    // True once the flag was raised or its owner has gone.
    bool fired() const;
    // Completes when the signal fires (at once when it already has). A change back to false does
    // not complete it. Cancelling the awaiting operation ends the wait.
    rt::awaitable<void> wait() const;

private:
    friend class CancelSource;
    explicit CancelSignal(std::shared_ptr<detail::CancelState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::CancelState> state_;
};

// The owner's side. Dropping the last copy fires the signal.
class CancelSource {
public:
    CancelSource();
    ~CancelSource();
    CancelSource(const CancelSource&) = delete;
    CancelSource& operator=(const CancelSource&) = delete;
    CancelSource(CancelSource&& other) noexcept = default;
    CancelSource& operator=(CancelSource&& other) noexcept;

    void set(bool cancelled);
    bool is_set() const;
    CancelSignal signal() const { return CancelSignal(state_); }

private:
    std::shared_ptr<detail::CancelState> state_;
};

}  // namespace av::backup
