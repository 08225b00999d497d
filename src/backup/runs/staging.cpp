/*
 * Gives each pair of plan and destination its own staging folder below the data directory, and
 * empties that folder on request.
 */
#include "backup/runs/staging.hpp"

#include "backup/engines/markers.hpp"
#include "base/error.hpp"
#include "base/private_folder.hpp"

#include <system_error>

namespace av::runs {
namespace fs = std::filesystem;

fs::path staging_path(const fs::path& data_dir, const std::string& plan_id, const std::string& destination_id) {
    return data_dir / "staging" / backup::safe_file_stem(plan_id) / backup::safe_file_stem(destination_id);
}

void reset_staging_folder(const fs::path& folder) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    // A folder that was already absent is fine; any other failure throws before the folder is
    // made.
    if (ec && ec != std::errc::no_such_file_or_directory) throw AppError::from_error_code(ec);
    make_private_folder(folder);
}

}  // namespace av::runs
