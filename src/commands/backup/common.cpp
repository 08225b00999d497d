#include "commands/backup/common.hpp"

#include "app/app.hpp"
#include "backup/engines/markers.hpp"
#include "backup/plans/operations.hpp"
#include "backup/plans/validation.hpp"
#include "base/error.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <chrono>

namespace av::backup_commands {

runs::BackupRuns& backup_runs_of(App& app) {
    auto runs = runs::backup_runs(app);
    if (!runs) throw std::logic_error("the backup runs state is not registered");
    return *runs;
}

plans::SyncService& sync_service(App& app) { return *app.state<plans::SyncService>(); }

std::string connection_secret_name(std::string_view id) { return "sync-connection-" + std::string(id); }
std::string source_secret_name(std::string_view id) { return "sync-source-" + std::string(id); }
std::string backup_key_name(std::string_view id) { return "backup-key-" + std::string(id); }

rt::awaitable<bool> has_secret(plans::SyncService& service, std::string name) {
    auto work = [&service, name = std::move(name)] {
        try {
            return service.secrets().has_secret(name);
        } catch (const std::exception&) {
            return false;
        }
    };
    co_return co_await rt::run_blocking(std::move(work));
}

rt::awaitable<std::optional<std::string>> read_secret(plans::SyncService& service, std::string name) {
    auto work = [&service, name = std::move(name)]() -> std::optional<std::string> {
        try {
            return service.secrets().read_secret(name);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    co_return co_await rt::run_blocking(std::move(work));
}

rt::awaitable<void> store_secret(plans::SyncService& service, std::string name, std::string secret) {
    auto work = [&service, name = std::move(name), secret = std::move(secret)] {
        service.secrets().store_secret(name, secret);
    };
    co_await rt::run_blocking(std::move(work));
}

rt::awaitable<void> delete_secret_quietly(plans::SyncService& service, std::string name) {
    auto work = [&service, name = std::move(name)] {
        try {
            service.secrets().delete_secret(name);
        } catch (const std::exception&) {}
    };
    co_await rt::run_blocking(std::move(work));
}

bool keeps_source_secret(const plans::Source& source) {
    if (auto* db = std::get_if<plans::DatabaseSource>(&source)) return !db->windows_auth;
    if (auto* image = std::get_if<plans::ImageSource>(&source))
        return image->platform == plans::ImagePlatform::Openstack;
    return false;
}

bool plan_keeps_encrypted_at(const plans::SyncJob& plan, const plans::Place& place) {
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
    std::stable_sort(names.begin(), names.end(),
                     [](const std::string& a, const std::string& b) { return ascii_lower(a) < ascii_lower(b); });
    return names;
}

}  // namespace av::backup_commands
