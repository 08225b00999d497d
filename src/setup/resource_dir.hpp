// Where the installed program keeps the files that come with it (the database tools in "db-tools"
// and the collector programs in "collector").
#pragma once
#include <filesystem>
#include <optional>

namespace av {

// "lib/ambrel-data" beside the folder of the program's file when that folder exists (a package's
// /usr/bin and /usr/lib, the same inside an AppImage), else the program's own folder (an unpacked
// build). Nothing when the program's file is unknown or has no folder.
std::optional<std::filesystem::path> resource_dir(const std::optional<std::filesystem::path>& program);
std::optional<std::filesystem::path> resource_dir();

}  // namespace av
