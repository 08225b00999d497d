// Takeover of the predecessor's per-user folders: when this program's folder does not exist yet, the
// predecessor's is copied into place (without its caches). The old folder is never changed.
#pragma once
#include "app/storage_dir.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace av {

struct LegacyMigration {
    enum class Outcome { Copied, NotCopied, Failed };
    std::filesystem::path old_dir;
    std::filesystem::path new_dir;
    Outcome outcome = Outcome::NotCopied;
    // Failed: the operating system's description of the input/output error.
    std::string error;
};

// The (predecessor, this program) folder pairs under the user's configuration and data folders.
std::vector<std::pair<std::filesystem::path, std::filesystem::path>> legacy_data_dirs(const EnvLookup& env);

// Tries every pair once, in order; nothing in portable mode. Failures are recorded, never thrown.
std::vector<LegacyMigration> migrate_legacy_data(const EnvLookup& env,
                                                 const std::optional<std::filesystem::path>& program);
std::vector<LegacyMigration> migrate_legacy_data();

// Copies `old_dir` to `new_dir` through a private staging folder renamed into place. False when
// there is nothing to copy or `new_dir` exists; throws AppError (IoError) on failure, leaving no
// staging folder and no `new_dir` behind.
bool copy_legacy_folder(const std::filesystem::path& old_dir, const std::filesystem::path& new_dir);

// Copies regular files and folders (except folders named "Cache"); links and special files are
// skipped. Throws AppError (IoError) at the first failure.
void copy_tree_skipping_cache(const std::filesystem::path& from, const std::filesystem::path& to);

// One log line per copied or failed pair.
void log_legacy_migration(const std::vector<LegacyMigration>& outcomes);

}  // namespace av
