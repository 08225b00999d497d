/*
 * Turns a progress report into its event payload.
 */
#include "backup/engines/progress.hpp"

#include <cmath>

namespace av::backup {

Json sync_progress_json(const SyncProgress& p) {
    Json j = Json::object();
    j["job_id"] = p.job_id ? Json(*p.job_id) : Json(nullptr);
    j["run_id"] = p.run_id;
    j["phase"] = p.phase;
    j["bytes"] = p.bytes;
    j["total_bytes"] = p.total_bytes;
    j["transfers"] = p.transfers;
    j["total_transfers"] = p.total_transfers;
    // JSON has no infinity or NaN, so such a speed is sent as null.
    j["speed"] = std::isfinite(p.speed) ? Json(p.speed) : Json(nullptr);
    return j;
}

}  // namespace av::backup
