// Semantic-version order, for the update feed and for the collector program a server runs.
#pragma once
#include <string_view>

namespace av {

// -1, 0 or 1; leading "v"s are ignored. Throws std::invalid_argument for a text that is not a
// semantic version.
int compare_versions(std::string_view a, std::string_view b);

}  // namespace av
