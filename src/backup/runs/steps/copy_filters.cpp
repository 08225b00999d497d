/*
 * Builds rclone filter flags in the order that decides: the first matching rule wins, so the fixed
 * rules stand ahead of any plan pattern.
 */
#include "backup/runs/steps/copy_filters.hpp"

#include "backup/engines/markers.hpp"

namespace av::runs {

std::vector<std::string> base_filter_args() {
    return {"--filter", "- /" + std::string(backup::kArchiveFolder) + "/**", "--filter",
            "- /" + std::string(backup::kRunMarkerName)};
}

std::vector<std::string> build_filter_args(const plans::JobSpec& spec) {
    auto args = base_filter_args();
    for (const auto& pattern : spec.exclude) {
        args.emplace_back("--filter");
        args.push_back("- " + pattern);
    }
    for (const auto& pattern : spec.include) {
        args.emplace_back("--filter");
        args.push_back("+ " + pattern);
    }
    if (!spec.include.empty()) {
        args.emplace_back("--filter");
        args.emplace_back("- **");
    }
    return args;
}

}  // namespace av::runs
