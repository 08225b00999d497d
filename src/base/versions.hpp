// Semantic-version order, for the update feed and for the collector program a server runs.
#pragma once
#include <string_view>

namespace av {

// -1, 0 or 1; leading "v"s are ignored. Throws std::invalid_argument for a text that is not a
// semantic version.
int compare_versions(std::string_view a, std::string_view b);

// The same order for versions that may leave out their minor or patch part ("1.10" is
// "1.10.0", "2" is "2.0.0"), as programs name their releases. Throws std::invalid_argument for a
// text that is not such a version.
int compare_version_parts(std::string_view a, std::string_view b);

}  // namespace av
