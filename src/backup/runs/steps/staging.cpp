/*
 * Turns plan and destination ids into folder names through safe_file_stem and nests the
 * destination's folder inside the plan's, so both paths keep one layout.
 */
#include "backup/runs/steps/staging.hpp"

#include "backup/engines/markers.hpp"

namespace av::runs {
namespace fs = std::filesystem;

fs::path plan_staging_path(const fs::path& data_dir, const std::string& plan_id) {
    return data_dir / "staging" / backup::safe_file_stem(plan_id);
}

fs::path staging_path(const fs::path& data_dir, const std::string& plan_id, const std::string& destination_id) {
    return plan_staging_path(data_dir, plan_id) / backup::safe_file_stem(destination_id);
}

}  // namespace av::runs
