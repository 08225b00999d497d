/*
 * Holds small checks and look-ups for the backup commands: fetching the runs state, telling where
 * secrets or encrypted copies are involved, and preparing names.
 */
#include "commands/backup/common.hpp"

#include "app/app.hpp"
#include "backup/engines/markers.hpp"
#include "backup/plans/operations.hpp"
#include "backup/plans/validation.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "base/unicode_lower.hpp"

#include <algorithm>
#include <chrono>

namespace av::backup_commands {

runs::BackupRuns& backup_runs_of(App& app) {
    auto runs = runs::backup_runs(app);
    if (!runs) throw std::logic_error("the backup runs state is not registered");
    return *runs;
}

// A database counts unless it uses Windows sign-in, an image counts only on OpenStack, and other
// sources do not count.
bool keeps_source_secret(const plans::Source& source) {
    if (auto* db = std::get_if<plans::DatabaseSource>(&source)) return !db->windows_auth;
    if (auto* image = std::get_if<plans::ImageSource>(&source))
        return image->platform == plans::ImagePlatform::Openstack;
    return false;
}

bool plan_keeps_encrypted_at(const plans::SyncJob& plan, const plans::Place& place) {
    // Either the encrypted engine or file encryption is enough, but it must belong to the target
    // whose destination is this place; encryption on another target of the plan does not count.
    for (const auto& t : plan.spec.targets)
        if ((t.engine == plans::Engine::Encrypted || t.encrypt_files) && plans::same_place(t.destination, place))
            return true;
    return false;
}

std::string checked_connection_name(std::string_view name) {
    auto trimmed = trim_white_space(name);
    if (trimmed.empty() || trimmed.size() > 120 || contains_control_character(trimmed))
        throw AppError::sync("Use a connection name of 1 to 120 characters.");
    return std::string(trimmed);
}

std::vector<std::string> folder_names_without_archive(std::string_view listing) {
    std::vector<std::string> names;
    for (auto& name : backup::parse_lsf_folders(listing))
        if (name != backup::kArchiveFolder) names.push_back(std::move(name));
    // Names that differ only in case, such as "Docs" and "docs", compare equal, and the stable
    // sort keeps them in listing order.
    std::stable_sort(names.begin(), names.end(),
                     [](const std::string& a, const std::string& b) { return unicode_lower(a) < unicode_lower(b); });
    return names;
}

}  // namespace av::backup_commands
