// Waiting on state: every suite runs beside the others, so a test waits until it sees what it
// needs, never for a fixed time.
#pragma once
#include <chrono>
#include <functional>
#include <thread>

namespace av::test {

// Asks `ready` again every `interval` until it holds; false once `limit` has passed (a generous
// bound, for a busy machine).
inline bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(120),
                       std::chrono::milliseconds interval = std::chrono::milliseconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(interval);
    }
    return true;
}

}  // namespace av::test
