// Small builders for plan tests.
#pragma once
#include "backup/plans/records.hpp"

#include <string>

namespace av::plans::test {

inline Target local_target(std::string id, std::string path, Schedule schedule = Schedule::manual()) {
    Target t;
    t.id = std::move(id);
    t.destination = LocalFolder{std::move(path)};
    t.schedule = schedule;
    return t;
}

// Gives one unscheduled destination "a" at /backup; tests rely on both values when they name it or
// add a repository there.
inline JobSpec local_plan(std::string name, std::string source = "/data") {
    JobSpec spec;
    spec.name = std::move(name);
    spec.source = LocalFolder{std::move(source)};
    spec.targets.push_back(local_target("a", "/backup"));
    return spec;
}

// blocked is true in each report, even in those that tests attach to completed runs.
inline GuardReport guard_report(std::uint64_t source_bytes) {
    GuardReport g;
    g.blocked = true;
    g.reasons = {"many changes"};
    g.source_bytes = source_bytes;
    return g;
}

}  // namespace av::plans::test
