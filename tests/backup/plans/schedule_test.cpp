#include "backup/plans/schedule.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace av::plans {
namespace {

// "2025-03-30T01:30:00Z" as Unix seconds.
std::int64_t utc(const char* text) {
    std::tm tm{};
    strptime(text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return timegm(&tm);
}

TEST(Schedules, WallClockAcrossTimeZonesAndClockChanges) {
    struct Case {
        const char* zone;
        Schedule schedule;
        const char* now;
        const char* expected;  // nullptr: no next run
    };
    const Case cases[] = {
        // Clocks jump from 02:00 to 03:00: 02:30 becomes 03:30.
        {"Europe/Berlin", Schedule::daily(2, 30), "2025-03-29T23:00:00Z", "2025-03-30T01:30:00Z"},
        // Clocks go back from 03:00 to 02:00: the first 02:30.
        {"Europe/Berlin", Schedule::daily(2, 30), "2025-10-25T22:00:00Z", "2025-10-26T00:30:00Z"},
        // Exactly now is not later than now.
        {"Europe/Berlin", Schedule::daily(2, 30), "2025-06-01T00:30:00Z", "2025-06-02T00:30:00Z"},
        {"America/New_York", Schedule::daily(2, 30), "2025-03-09T05:00:00Z", "2025-03-09T07:30:00Z"},
        {"America/New_York", Schedule::daily(1, 30), "2025-11-02T04:00:00Z", "2025-11-02T05:30:00Z"},
        // A 30-minute shift: 02:15 does not exist, one hour later does.
        {"Australia/Lord_Howe", Schedule::daily(2, 15), "2025-10-04T13:30:00Z", "2025-10-04T16:15:00Z"},
        {"Australia/Lord_Howe", Schedule::daily(1, 45), "2025-04-05T13:00:00Z", "2025-04-05T14:45:00Z"},
        {"Europe/Berlin", Schedule::daily(24, 0), "2025-06-01T00:00:00Z", nullptr},
        // Weekday 0 is Monday; 2025-06-02 is a Monday.
        {"Europe/Berlin", Schedule::weekly(0, 9, 0), "2025-06-02T06:00:00Z", "2025-06-02T07:00:00Z"},
        {"Europe/Berlin", Schedule::weekly(0, 9, 0), "2025-06-02T08:00:00Z", "2025-06-09T07:00:00Z"},
        {"Europe/Berlin", Schedule::weekly(9, 9, 0), "2025-06-02T06:00:00Z", "2025-06-08T07:00:00Z"},
        {"America/New_York", Schedule::weekly(6, 2, 30), "2025-03-08T12:00:00Z", "2025-03-09T07:30:00Z"},
        {"Europe/Berlin", Schedule::monthly(31, 9, 0), "2025-04-30T10:00:00Z", "2025-05-31T07:00:00Z"},
        {"Europe/Berlin", Schedule::monthly(31, 9, 0), "2025-01-31T12:00:00Z", "2025-03-31T07:00:00Z"},
        {"Australia/Lord_Howe", Schedule::monthly(5, 2, 0), "2025-09-10T00:00:00Z", "2025-10-04T16:00:00Z"},
        {"Europe/Berlin", Schedule::yearly(2, 29, 9, 0), "2025-03-01T00:00:00Z", nullptr},
        {"Europe/Berlin", Schedule::yearly(2, 29, 9, 0), "2027-03-01T00:00:00Z", "2028-02-29T08:00:00Z"},
        {"America/New_York", Schedule::yearly(3, 9, 2, 30), "2025-01-01T00:00:00Z", "2025-03-09T07:30:00Z"},
        {"Europe/Berlin", Schedule::yearly(13, 1, 0, 0), "2025-01-01T00:00:00Z", nullptr},
    };
    for (const auto& c : cases) {
        auto got = schedule_next_run(c.schedule, utc(c.now), std::nullopt, c.zone);
        if (!c.expected) {
            EXPECT_FALSE(got.has_value()) << c.zone << " " << c.now;
            continue;
        }
        EXPECT_EQ(got, utc(c.expected)) << c.zone << " " << c.now << " " << json::compact(to_json(c.schedule));
    }
}

TEST(Schedules, IntervalsCountFromTheLastRun) {
    struct Case {
        std::uint32_t minutes;
        std::optional<const char*> last;
        const char* now;
        const char* expected;
    };
    const Case cases[] = {
        {60, "2025-01-01T10:00:00Z", "2025-01-01T10:30:00Z", "2025-01-01T11:00:00Z"},
        {60, "2025-01-01T10:00:00Z", "2025-01-01T11:00:00Z", "2025-01-01T12:00:00Z"},
        {60, std::nullopt, "2025-01-01T10:30:00Z", "2025-01-01T11:30:00Z"},
        {30, "2025-01-01T10:00:00Z", "2025-01-01T10:45:00Z", "2025-01-01T11:15:00Z"},
        // Plain seconds across a clock change.
        {60, "2025-03-30T00:30:00Z", "2025-03-30T00:45:00Z", "2025-03-30T01:30:00Z"},
    };
    for (const auto& c : cases) {
        std::optional<std::int64_t> last;
        if (c.last) last = utc(*c.last);
        EXPECT_EQ(schedule_next_run(Schedule::interval(c.minutes), utc(c.now), last, "Europe/Berlin"), utc(c.expected));
    }
    EXPECT_FALSE(schedule_next_run(Schedule::manual(), 0, std::nullopt).has_value());
}

TEST(Schedules, LocalZoneComesFromTZ) {
    const char* old = std::getenv("TZ");
    std::string saved = old ? old : "";
    ::setenv("TZ", "Europe/Berlin", 1);
    EXPECT_EQ(next_run_after_now(Schedule::daily(2, 30), utc("2025-03-29T23:00:00Z"), std::nullopt),
              utc("2025-03-30T01:30:00Z"));
    ::setenv("TZ", "America/New_York", 1);
    EXPECT_EQ(next_run_after_now(Schedule::daily(2, 30), utc("2025-03-09T05:00:00Z"), std::nullopt),
              utc("2025-03-09T07:30:00Z"));
    if (old)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
}

TEST(Schedules, RecomputeFollowsEnabled) {
    SyncJob job;
    job.enabled = true;
    Target t;
    t.id = "a";
    t.destination = LocalFolder{"/b"};
    t.schedule = Schedule::interval(60);
    job.spec.targets.push_back(t);
    rebuild_target_states(job);
    job.targets[0].last_run = new_run_record("r", "j", "n", RunTrigger::Manual, 1000, RunStatus::Completed, "ok");
    recompute_next_runs(job, 2000);
    EXPECT_EQ(job.targets[0].next_run, 4600);
    job.enabled = false;
    recompute_next_runs(job, 2000);
    EXPECT_FALSE(job.targets[0].next_run.has_value());
}

}  // namespace
}  // namespace av::plans
