/*
 * Copies folders of an earlier program to their new places by building a complete copy beside the
 * target and renaming it, so the target appears whole or not at all. Each source and target pair
 * is tried in turn, and an AppError from one becomes a record in the result instead of stopping
 * the next. Logging is a separate pass over those records, so the copying itself writes nothing to
 * the log.
 */
#include "app/legacy_data.hpp"

#include "base/error.hpp"
#include "base/identity.hpp"
#include "base/logging.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>

#include <cerrno>
#include <system_error>

namespace av {
namespace fs = std::filesystem;
namespace {

void throw_if(const std::error_code& ec) {
    if (ec) throw AppError::from_error_code(ec);
}

void copy_regular_file(const fs::path& from, const fs::path& to, fs::perms mode) {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    throw_if(ec);
    // A replaced file keeps its old mode otherwise.
    fs::permissions(to, mode, ec);
    throw_if(ec);
}

// A rename that never replaces what appeared at the target meanwhile (an empty folder included).
void rename_without_replacing(const fs::path& from, const fs::path& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
    // Saved at once because the fallback rename sets errno again.
    int err = errno;
    // Some network file systems lack the flag; a plain rename still refuses a non-empty target.
    if (err == EINVAL && rename(from.c_str(), to.c_str()) == 0) return;
    // Both calls failed, so the second one's errno is the one that describes what went wrong.
    if (err == EINVAL) err = errno;
    throw AppError::from_errno(err);
}

}  // namespace

std::vector<std::pair<fs::path, fs::path>> legacy_data_dirs(const EnvLookup& env) {
    std::vector<fs::path> bases;
    // A base that cannot be determined is skipped, and equal bases give one pair, so the same
    // folder is not tried twice.
    for (auto base : {user_config_dir(env), user_data_dir(env)})
        if (base && (bases.empty() || bases.front() != *base)) bases.push_back(*base);
    std::vector<std::pair<fs::path, fs::path>> pairs;
    for (const auto& base : bases) pairs.emplace_back(base / identity::legacy_app_id, base / identity::app_id);
    return pairs;
}

std::vector<LegacyMigration> migrate_legacy_data(const EnvLookup& env, const std::optional<fs::path>& program) {
    std::vector<LegacyMigration> outcomes;
    if (portable_data_dir(env, program)) return outcomes;
    for (auto& [old_dir, new_dir] : legacy_data_dirs(env)) {
        LegacyMigration m{old_dir, new_dir, LegacyMigration::Outcome::NotCopied, {}};
        try {
            m.outcome = copy_legacy_folder(old_dir, new_dir) ? LegacyMigration::Outcome::Copied
                                                             : LegacyMigration::Outcome::NotCopied;
        } catch (const AppError& e) {
            m.outcome = LegacyMigration::Outcome::Failed;
            m.error = e.detail();
        }
        outcomes.push_back(std::move(m));
    }
    return outcomes;
}

std::vector<LegacyMigration> migrate_legacy_data() { return migrate_legacy_data(process_env, program_path()); }

bool copy_legacy_folder(const fs::path& old_dir, const fs::path& new_dir) {
    std::error_code ec;
    if (!fs::is_directory(old_dir, ec)) return false;
    // Looks at the entry itself rather than a link's target, so even a dangling link at the new
    // place counts as existing and is left alone.
    if (fs::exists(fs::symlink_status(new_dir, ec))) return false;

    fs::path parent = new_dir.parent_path();
    if (parent.empty()) throw AppError::io("the folder has no parent");
    fs::create_directories(parent, ec);
    throw_if(ec);

    // The staging folder shares the target's parent because a rename cannot cross file systems.
    // mkdtemp fills in the X characters in place, so `pattern` holds the real name afterwards.
    std::string pattern = (parent / ".migrating-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw AppError::from_errno(errno);
    fs::path staging(pattern);
    try {
        copy_tree_skipping_cache(old_dir, staging);
        rename_without_replacing(staging, new_dir);
    } catch (...) {
        // Uses the error code form so that a failed clean-up cannot replace the exception being
        // rethrown.
        fs::remove_all(staging, ec);
        throw;
    }
    return true;
}

void copy_tree_skipping_cache(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::create_directories(to, ec);
    throw_if(ec);
    fs::directory_iterator it(from, ec);
    throw_if(ec);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // Links are not followed, so they match neither branch below and a link to a parent folder
        // cannot cause endless recursion.
        auto status = it->symlink_status(ec);
        throw_if(ec);
        auto name = it->path().filename();
        // The name test applies to folders and is case-sensitive: a file named "Cache" and a
        // folder named "cache" are both copied.
        if (status.type() == fs::file_type::regular)
            copy_regular_file(it->path(), to / name, status.permissions());
        else if (status.type() == fs::file_type::directory && name != "Cache")
            copy_tree_skipping_cache(it->path(), to / name);
    }
    throw_if(ec);  // a failed step of the listing ends it early
}

void log_legacy_migration(const std::vector<LegacyMigration>& outcomes) {
    auto log = log::target("ambrel_data_lib::legacy_data");
    for (const auto& m : outcomes) {
        if (m.outcome == LegacyMigration::Outcome::Copied)
            log->info("Copied data from {} to {}", m.old_dir.string(), m.new_dir.string());
        else if (m.outcome == LegacyMigration::Outcome::Failed)
            log->warn("Could not copy data from {} to {}: {}", m.old_dir.string(), m.new_dir.string(), m.error);
    }
}

}  // namespace av
