// The runs whose dumps or image sets a destination keeps ("kept_runs" of `TargetState`). Every
// such set is named by its run's start, so a destination's clean-up counts and removes only the
// sets of these runs: a set of another plan that reaches the same folder by a way no check sees
// (a link on the server, a bind mount, a second connection to one server) is never touched.
#pragma once
#include "backup/plans/records.hpp"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace av::plans {

// The list is cut to its newest this many (`keep` is at most 1,000; the rest is room for entries
// whose runs lag behind); sets of older runs are then kept, never removed.
inline constexpr std::size_t kKeptRunsMax = 1100;

// The destination's kept runs. A state written by an older version has none yet: it takes the
// start of every record of the plan's destination in the history (the last run's too), so that the
// sets of its earlier runs are cleaned up as before.
std::set<std::int64_t> kept_runs(const SyncData& data, const std::string& job_id, const std::string& target_id);

// A kept-runs list as the state stores it: ascending, at most the newest `kKeptRunsMax`.
std::vector<std::int64_t> stored_kept_runs(const std::set<std::int64_t>& runs);

}  // namespace av::plans
