// The background update loop, the feed check with its download, and the idle check.
#pragma once
#include "platform/runtime/runtime.hpp"
#include "update/state.hpp"

#include <chrono>
#include <cstdint>
#include <optional>

namespace av::update {

// Spawns the loop unless this installation cannot update itself.
void start_update_loop(App& app);
rt::awaitable<void> run_update_loop(App& app);

// One check and, when something newer is offered, its download. Does nothing when this
// installation cannot update itself, another check runs, or an update is ready or installing.
rt::awaitable<void> check_and_download(Updates& updates, App& app);

IdleCheck check_idle(Updates& updates);
bool can_install_silently(const Updates& updates);
void notify_update_ready(App& app, Updates& updates, const std::string& version);

// Seconds to wait after `failures` failed phases in a row: 120, 600, then 3600.
std::int64_t retry_interval_secs(std::uint64_t failures);
// A check is due: never checked, or the interval has passed since the last check ended.
bool check_due(const std::optional<std::int64_t>& last_checked, bool failed, std::uint64_t failures, std::int64_t now);

}  // namespace av::update
