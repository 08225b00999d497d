// Next-run times of a destination's schedule: wall-clock schedules in the local time zone, following
// its daylight-saving changes; intervals in plain seconds.
#pragma once
#include "backup/plans/records.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace av::plans {

// The time zone the schedules use: TZ when it names a zone, else the system's.
inline constexpr std::string_view kLocalZone = "";

// The next run after `now` (Unix seconds), or nothing (manual, or no such wall-clock time in the
// next few days, months or years). `zone` names an IANA zone; empty is the local one.
std::optional<std::int64_t> schedule_next_run(const Schedule& schedule, std::int64_t now,
                                              std::optional<std::int64_t> last_run, std::string_view zone = kLocalZone);

// The same in the local zone; a `now` the zone cannot convert reads the current clock for the
// wall-clock part.
std::optional<std::int64_t> next_run_after_now(const Schedule& schedule, std::int64_t now,
                                               std::optional<std::int64_t> last_run);

// Every destination's `next_run` from its schedule while the plan is enabled (the start of its last
// run counting as the last run), null while it is disabled.
void recompute_next_runs(SyncJob& job, std::int64_t now);

}  // namespace av::plans
