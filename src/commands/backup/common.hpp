// What the backup commands share: the managed state they work on and the small rules several
// commands use. Store access and keyring calls from a command task are the backup service's own
// (backup/plans/service_tasks.hpp); the bodies here name them unqualified.
#pragma once
#include "backup/plans/records.hpp"
#include "backup/plans/secret_names.hpp"
#include "backup/plans/service.hpp"
#include "backup/plans/service_tasks.hpp"
#include "backup/runs/engine/run_state.hpp"
#include "platform/runtime/runtime.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace av {
class App;
}

namespace av::backup_commands {

runs::BackupRuns& backup_runs_of(App& app);

// The backup service, its store and its keyring entries, as every body here calls them.
using plans::backup_key_name;
using plans::connection_secret_name;
using plans::delete_secret_quietly;
using plans::has_secret;
using plans::read_secret;
using plans::read_store;
using plans::source_secret_name;
using plans::store_secret;
using plans::sync_service;

// Database sources without Windows sign-in and OpenStack image sources keep a password.
bool keeps_source_secret(const plans::Source& source);

// A plan stores encrypted data at the place (engine encrypted, or files with encrypt_files).
bool plan_keeps_encrypted_at(const plans::SyncJob& plan, const plans::Place& place);

// "Use a connection name of 1 to 120 characters." unless the trimmed name fits; gives it trimmed.
std::string checked_connection_name(std::string_view name);

// The folder names of an "lsf --dirs-only" listing for the page: trailing "/" removed, the empty
// and ".ambrel-archive" left out, sorted by their lower-case form (stable).
std::vector<std::string> folder_names_without_archive(std::string_view listing);

}  // namespace av::backup_commands
