/*
 * Reads the runs a destination keeps from its state, or gathers them from the history when the
 * state has no list, and cuts such a set down for storing.
 */
#include "backup/plans/kept_runs.hpp"

#include "backup/plans/operations.hpp"

namespace av::plans {

std::set<std::int64_t> kept_runs(const SyncData& data, const std::string& job_id, const std::string& target_id) {
    const TargetState* state = find_target_state(data, job_id, target_id);
    if (state && state->kept_runs) return {state->kept_runs->begin(), state->kept_runs->end()};
    std::set<std::int64_t> runs;
    auto of_destination = [&](const RunRecord& r) { return r.job_id == job_id && r.target_id == target_id; };
    for (const auto& record : data.history)
        if (of_destination(record)) runs.insert(record.started_at);
    if (state && state->last_run) runs.insert(state->last_run->started_at);
    return runs;
}

std::vector<std::int64_t> stored_kept_runs(const std::set<std::int64_t>& runs) {
    auto first = runs.begin();
    // A set is ascending, so the oldest runs come first: of 1,103 runs the first 3 are skipped.
    if (runs.size() > kKeptRunsMax) std::advance(first, runs.size() - kKeptRunsMax);
    return {first, runs.end()};
}

}  // namespace av::plans
