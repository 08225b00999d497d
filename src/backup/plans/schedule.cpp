/*
 * Works out when a destination runs next. Intervals are plain arithmetic on Unix seconds. The
 * wall-clock kinds start from today's local date, walk forward over a fixed number of days, months
 * or years, turn each matching date into an instant and return the first one later than `now`.
 * recompute_next_runs feeds this from a plan's run states and writes the results back into them.
 */
#include "backup/plans/schedule.hpp"
#include "base/clock.hpp"

#include <date/tz.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace av::plans {
namespace {

using namespace std::chrono;
using date::local_days;
using date::local_seconds;
using date::sys_seconds;

// Years 1 to 9999: what the wall-clock arithmetic below handles.
constexpr std::int64_t kMinConvertible = -62135596800;
constexpr std::int64_t kMaxConvertible = 253402300799;

// An unknown `name` throws into the outer handler and so ends as UTC, not as the local zone; only
// a TZ value that is no zone name falls through to the system's zone.
const date::time_zone* find_zone(std::string_view name) {
    try {
        if (!name.empty()) return date::locate_zone(name);
        if (const char* tz = std::getenv("TZ"); tz && *tz) {
            std::string_view text = tz[0] == ':' ? tz + 1 : tz;
            try {
                return date::locate_zone(text);
            } catch (const std::exception&) {
                // Not a zone name (a POSIX rule, a file path): fall back to the system's.
            }
        }
        return date::current_zone();
    } catch (const std::exception&) {
        return date::locate_zone("UTC");
    }
}

// The instant the wall clock shows `date` at h:n, the earlier one when the hour repeats, one hour
// later when the clock jumps over it.
std::optional<std::int64_t> local_time_at(const date::time_zone& zone, local_days day, unsigned h, unsigned n) {
    if (h >= 24 || n >= 60) return std::nullopt;
    local_seconds wall = day + hours(h) + minutes(n);
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto info = zone.get_info(wall);
        // `first` holds the offset before the change, which makes the earlier pass through a
        // repeated hour win.
        if (info.result != date::local_info::nonexistent) return (wall - info.first.offset).time_since_epoch().count();
        // When clocks go from 02:00 to 03:00, 02:30 does not exist, so the second attempt returns
        // 03:30.
        wall += hours(1);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> schedule_next_run(const Schedule& s, std::int64_t now, std::optional<std::int64_t> last,
                                              std::string_view zone_name) {
    if (s.kind == ScheduleKind::Manual) return std::nullopt;
    if (s.kind == ScheduleKind::Interval) {
        std::int64_t step = 60 * static_cast<std::int64_t>(s.minutes);
        // With 30 minutes and a last run at 1000, a now of 2000 gives 2800. At 5000 that slot has
        // passed, so the next run is 6800, counted from now; missed slots are not made up.
        if (last && *last + step > now) return *last + step;
        return now + step;
    }

    const date::time_zone& zone = *find_zone(zone_name);
    std::int64_t wall_now = now;
    // Only the starting day comes from the clock; candidates are still compared with the given
    // `now`.
    if (now < kMinConvertible || now > kMaxConvertible) wall_now = unix_now_secs();
    local_days today = date::floor<date::days>(zone.to_local(sys_seconds(seconds(wall_now))));
    date::year_month_day ymd(today);

    auto first_later = [&](std::optional<std::int64_t> candidate) { return candidate && *candidate > now; };

    switch (s.kind) {
    case ScheduleKind::Daily:
        for (int d = 0; d < 3; ++d)
            if (auto c = local_time_at(zone, today + date::days(d), s.hour, s.minute); first_later(c)) return c;
        return std::nullopt;
    case ScheduleKind::Weekly: {
        unsigned monday_based = s.weekday > 6 ? 6 : s.weekday;
        // Stored weekdays count from Monday as 0, the library's from Sunday as 0: 0 becomes 1, and
        // 6 wraps to 0.
        date::weekday wanted((monday_based + 1) % 7);
        for (int d = 0; d < 15; ++d) {
            local_days day = today + date::days(d);
            if (date::weekday(day) != wanted) continue;
            if (auto c = local_time_at(zone, day, s.hour, s.minute); first_later(c)) return c;
        }
        return std::nullopt;
    }
    case ScheduleKind::Monthly: {
        date::year_month month = ymd.year() / ymd.month();
        for (int k = 0; k < 3; ++k, month += date::months(1)) {
            if (s.day > 31) continue;
            date::year_month_day day = month / date::day(s.day);
            // A month without that day is skipped, not shortened: day 31 asked on 30 April gives
            // 31 May.
            if (!day.ok()) continue;
            if (auto c = local_time_at(zone, local_days(day), s.hour, s.minute); first_later(c)) return c;
        }
        return std::nullopt;
    }
    case ScheduleKind::Yearly:
        for (int k = 0; k < 3; ++k) {
            date::year_month_day day = (ymd.year() + date::years(k)) / date::month(s.month) / date::day(s.day);
            // 29 February asked in 2025 tries 2025, 2026 and 2027 and gives nothing.
            if (!day.ok()) continue;
            if (auto c = local_time_at(zone, local_days(day), s.hour, s.minute); first_later(c)) return c;
        }
        return std::nullopt;
    default: return std::nullopt;
    }
}

std::optional<std::int64_t> next_run_after_now(const Schedule& schedule, std::int64_t now,
                                               std::optional<std::int64_t> last_run) {
    return schedule_next_run(schedule, now, last_run, kLocalZone);
}

void recompute_next_runs(SyncJob& job, std::int64_t now) {
    for (const auto& target : job.spec.targets) {
        for (auto& state : job.targets) {
            // States are matched by id, not by position; a destination without a state is passed
            // over.
            if (state.target_id != target.id) continue;
            std::optional<std::int64_t> last;
            if (state.last_run) last = state.last_run->started_at;
            state.next_run = job.enabled ? next_run_after_now(target.schedule, now, last) : std::nullopt;
            break;
        }
    }
}

}  // namespace av::plans
