/*
 * Finds the resource folder from the path of the program's file, preferring a package layout that
 * exists on disk.
 */
#include "setup/resource_dir.hpp"

#include "app/storage_dir.hpp"
#include "base/identity.hpp"

namespace av {

namespace fs = std::filesystem;

std::optional<fs::path> resource_dir(const std::optional<fs::path>& program) {
    if (!program || !program->has_parent_path()) return std::nullopt;
    auto folder = program->parent_path();
    auto installed = folder.parent_path() / "lib" / identity::package_name;
    std::error_code ec;
    // With the error code overload, a folder that cannot be examined counts as absent instead of
    // throwing.
    if (fs::is_directory(installed, ec)) return installed;
    return folder;
}

std::optional<fs::path> resource_dir() { return resource_dir(program_path()); }

}  // namespace av
