// Encrypted snapshots at a destination: before anything is written, whether the place already
// holds a repository this computer can open, a new key and repository for an empty place, and a
// refusal that says what to do in every other case; the restic invocation of the place; the
// encrypted-snapshots step of a run; and a known repository opened for listing and restoring.
//
// Every preparation (here and of encrypted files) holds the encryption set-up lock from its first
// step to its last, engine runs included, so two destinations sharing a folder never both make a
// key for it. The lock is taken before the plan store and never while holding it.
#pragma once
#include "backup/engines/restic.hpp"
#include "backup/plans/records.hpp"
#include "backup/plans/service.hpp"
#include "backup/runs/engine/run_context.hpp"
#include "backup/runs/engine/run_state.hpp"
#include "platform/runtime/runtime.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace av {
class App;
}

namespace av::runs {

// The process-wide encryption set-up lock (one permit, served in order).
RunPermits& encryption_setup_lock();

// The first known encrypted backup at exactly this place (stored order), with the folder as
// messages name it. Throws the store's load error.
struct KnownAtPlace {
    std::optional<plans::Repository> repository;
    std::string folder;
};
rt::awaitable<KnownAtPlace> known_at_place(plans::SyncService& service, plans::Place place);

// The record of a repository made on this computer now: a new id, the key's fingerprint.
plans::Repository new_repository(std::string name, plans::Place place, plans::RepositoryFormat format,
                                 std::string_view key, bool plain_folder_names);

rt::awaitable<void> store_backup_key(plans::SyncService& service, std::string repository_id, std::string key);
// Any failure to read the key (missing entry, keyring error) throws AppError (Sync) `refusal`.
rt::awaitable<std::string> read_backup_key(plans::SyncService& service, std::string repository_id, std::string refusal);

struct PreparedBackup {
    backup::ResticInvocation repository;
    plans::Repository record;
    bool created = false;  // the repository was made now
};

// `create` is true for a run (a new key and repository may be made), false for listing and
// restoring (nothing runs then). Throws AppError with the user's text.
rt::awaitable<PreparedBackup> prepare_encrypted_backup(std::string name, App& app, plans::SyncService& service,
                                                       plans::Place place, bool create);

// The restic invocation of a place: restic's own S3 back end for a bucket (after one listing that
// proves the bucket and the key, since restic retries a missing bucket or a refusal for minutes),
// the path of a local folder, or rclone serving a server connection. Throws AppError.
rt::awaitable<backup::ResticInvocation> restic_repository_for_place(App& app, plans::SyncService& service,
                                                                    plans::Place place, std::string password);

// The encrypted-snapshots step of a run over `source_folder` (the plan's folder, or the run's dump
// folder). Never throws.
rt::awaitable<plans::RunRecord> run_encrypted_destination(std::string source_folder, const RunContext& run,
                                                          bool database_dumps);

// A known repository by id, prepared without creating anything. Throws AppError.
rt::awaitable<PreparedBackup> open_backup_repository(App& app, plans::SyncService& service, std::string id);

}  // namespace av::runs
