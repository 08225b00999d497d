// What the backup commands share: the managed state they work on, store access from command tasks,
// and the small rules several commands use.
#pragma once
#include "backup/plans/records.hpp"
#include "backup/plans/service.hpp"
#include "backup/runs/run_state.hpp"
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
plans::SyncService& sync_service(App& app);

// `fn(const SyncData&)` under the store lock on a blocking worker; the store's load error throws.
template <typename F>
auto read_store(plans::SyncService& service, F fn) -> rt::awaitable<std::invoke_result_t<F, const plans::SyncData&>> {
    auto work = [fn = std::move(fn)](plans::SyncStore& store) mutable { return fn(store.data()); };
    co_return co_await service.with_store_async(std::move(work));
}

// Secret entries of the backup side.
std::string connection_secret_name(std::string_view connection_id);
std::string source_secret_name(std::string_view plan_id);
std::string backup_key_name(std::string_view repository_id);

// The keyring calls from a command task (each on a blocking worker). Reads and presence checks
// treat every failure as a missing entry; deletions ignore failures.
rt::awaitable<bool> has_secret(plans::SyncService& service, std::string name);
rt::awaitable<std::optional<std::string>> read_secret(plans::SyncService& service, std::string name);
rt::awaitable<void> store_secret(plans::SyncService& service, std::string name, std::string secret);
rt::awaitable<void> delete_secret_quietly(plans::SyncService& service, std::string name);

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
