// What the backup commands share: the managed state they work on, the cloud-drive sign-ins waiting
// for a connection save, store access from command tasks, and the small rules several commands use.
#pragma once
#include "backup/engines/cancel.hpp"
#include "backup/engines/sign_in.hpp"
#include "backup/plans/records.hpp"
#include "backup/plans/service.hpp"
#include "backup/runs/run_state.hpp"
#include "platform/runtime/runtime.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace av {
class App;
}

namespace av::backup_commands {

// A finished cloud-drive sign-in kept until a connection save takes it.
struct PendingSignIn {
    std::string account;
    std::string token;
    backup::Provider provider = backup::Provider::OneDrive;
    bool read_only = false;
};

// The sign-in in progress (its cancel handle) and the finished ones, each behind its own mutex,
// held for one operation only.
class SignIns {
public:
    // Puts the handle of a starting sign-in in the slot, dropping the one there without firing it.
    void set_cancel(std::shared_ptr<backup::CancelSource> cancel);
    // Empties the slot.
    void clear_cancel();
    // Empties the slot and fires what was in it.
    void cancel();

    void put(const std::string& id, PendingSignIn sign_in);
    // Removes and gives the sign-in.
    std::optional<PendingSignIn> take(const std::string& id);
    // Gives a copy and keeps it.
    std::optional<PendingSignIn> peek(const std::string& id) const;
    // Replaces the token of a sign-in still waiting for its save (the engine renewed it).
    void renew_token(const std::string& id, std::string token);

private:
    std::mutex cancel_mutex_;
    std::shared_ptr<backup::CancelSource> cancel_;
    mutable std::mutex pending_mutex_;
    std::map<std::string, PendingSignIn> pending_;
};

// The application's sign-in state, made on first use.
SignIns& sign_ins(App& app);

runs::BackupRuns& backup_runs_of(App& app);
plans::SyncService& sync_service(App& app);

std::int64_t unix_now_secs();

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

// ssh-keyscan's keys of the host (known-hosts lines); nothing when it finds none or fails.
rt::awaitable<std::optional<std::string>> scan_host_keys(std::string host, std::uint16_t port);

// The folder names of an "lsf --dirs-only" listing for the page: trailing "/" removed, the empty
// and ".ambrel-archive" left out, sorted by their lower-case form (stable).
std::vector<std::string> folder_names_without_archive(std::string_view listing);

}  // namespace av::backup_commands
