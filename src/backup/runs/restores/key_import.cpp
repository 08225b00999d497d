/*
 * Proves that a key file belongs to the backup at a chosen place, then saves the key and a
 * repository record for it. The key file decides which kind of place is accepted and which proof
 * is used: a marker or a trial listing for encrypted files, opening the repository for restic.
 * Each refusal is thrown before anything is saved on this computer. The place is looked up in the
 * store twice, before and after the proof, because the proof awaits slow work during which the
 * store can change.
 */
#include "backup/runs/restores/key_import.hpp"

#include "app/app.hpp"
#include "backup/engines/remotes.hpp"
#include "backup/plans/keys.hpp"
#include "backup/plans/log_targets.hpp"
#include "backup/plans/operations.hpp"
#include "backup/plans/secret_names.hpp"
#include "backup/runs/engine/run_state.hpp"
#include "backup/runs/steps/encrypted_backups.hpp"
#include "backup/runs/steps/encrypted_files.hpp"
#include "backup/runs/steps/place_remote.hpp"
#include "base/error.hpp"
#include "base/logging.hpp"
#include "base/text.hpp"

#include <chrono>

namespace av::runs {
using namespace plans;

namespace {

constexpr const char* kChooseProfile = "Choose the storage profile of the bucket.";
constexpr const char* kChooseFolder = "Choose the folder that holds the encrypted backup.";

// The place the key file's backup lies at, as the user chose it.
Place fitted_place(const KeyFile& file, Place chosen) {
    const auto& kind = file.repository.kind;
    if (kind == "storage") {
        auto* storage = std::get_if<AmbrelPlace>(&chosen);
        if (!storage || storage->profile_id.empty()) throw AppError::sync(kChooseProfile);
        storage->bucket = file.repository.bucket;
        storage->prefix = file.repository.prefix;
        return chosen;
    }
    // A "server" or "local" backup may be reached either way now, so "/mnt/backup" fits a key file
    // of kind "server". A relative path, an empty connection id or an unknown kind falls through
    // to the final throw.
    if (kind == "server" || kind == "local") {
        if (const auto* local = std::get_if<LocalFolder>(&chosen); local && local->path.starts_with('/')) return chosen;
        if (const auto* folder = std::get_if<ConnectionFolder>(&chosen); folder && !folder->connection_id.empty())
            return chosen;
    }
    throw AppError::sync(kChooseFolder);
}

// Whether files that the key decrypts lie at the place (a folder whose marker went missing).
rt::awaitable<bool> key_decrypts_files(App& app, SyncService& service, Place place, const KeyFile& file) {
    auto engine = backup::locate_rclone(service.data_dir());
    auto base = co_await place_remote(std::string(kDestinationRemote), app, service, engine, std::move(place), false);
    auto derived = derive_files_passwords(file.key);
    backup::FilesPasswords passwords{std::move(derived.first), std::move(derived.second)};
    base.remote = co_await backup::crypt_remote_config(base.path, std::move(base.remote), engine, std::move(passwords),
                                                       file.repository.plain_folder_names);
    auto context = rclone_context_for(service, engine, std::move(base), std::nullopt);
    std::vector<std::string> args = {"lsf", "--use-json-log"};
    // Plain folder names can be listed with any key, so only the encrypted file names below them
    // prove something. With encrypted folder names the top level is enough, because rclone's crypt
    // leaves out names it cannot decrypt.
    if (file.repository.plain_folder_names) {
        args.emplace_back("--recursive");
        args.emplace_back("--files-only");
    }
    args.emplace_back("--");
    args.emplace_back(backup::kCryptPath);
    auto out = co_await backup::run_rclone_for(context, std::move(args), std::chrono::seconds(300));
    // A failed listing counts the same as an empty one: the key is not proven.
    co_return out.success && !trim_white_space(out.stdout_bytes).empty();
}

}  // namespace

rt::awaitable<Repository> import_key_file(App& app, SyncService& service, std::string path, Place chosen) {
    auto read = [path = std::move(path)] { return read_key_file(path); };
    KeyFile file = co_await rt::run_blocking(std::move(read));
    Place place = fitted_place(file, std::move(chosen));

    auto known = co_await known_at_place(service, place);
    if (known.repository) {
        if (known.repository->fingerprint != file.fingerprint)
            throw AppError::sync("Another key is already saved for this folder on this computer.");
        auto has = [&service, entry = backup_key_name(known.repository->id)] {
            return service.secrets().has_secret(entry);
        };
        // Record and key are both here, so there is nothing to prove or store. If only the key is
        // missing from the keyring, the import goes on and puts it back under the existing id.
        if (co_await rt::run_blocking(std::move(has))) co_return *known.repository;
    }
    const auto& folder = known.folder;

    const bool files = file.repository.format == "files";
    bool plain_folder_names = file.repository.plain_folder_names;
    if (files) {
        auto marker = co_await read_files_marker(app, service, place);
        if (marker && marker->fingerprint != file.fingerprint)
            throw AppError::sync("The files in " + folder +
                                 " were encrypted with another key. Choose the key file of this folder.");
        if (marker) {
            plain_folder_names = plain_folder_names || marker->plain_folder_names;
        } else {
            if (!co_await key_decrypts_files(app, service, place, file))
                throw AppError::sync("No encrypted files of this key were found in " + folder +
                                     ". Check that you chose the right place.");
            // The listing has already proven the key, so a place that cannot be written to can
            // still be imported; the missing marker is only logged.
            try {
                auto again = new_files_marker(file.name, file.fingerprint, plain_folder_names);
                co_await write_files_marker(app, service, place, std::move(again));
            } catch (const AppError& e) {
                log::target(plans::kSyncJobsLog)->warn("Could not mark {} again: {}", folder, e.text());
            }
        }
    } else {
        // Opening the repository with the password derived from the key is the whole proof for
        // restic.
        auto repository = co_await restic_repository_for_place(app, service, place, derive_backup_password(file.key));
        if (!co_await backup::open_restic_repository(repository))
            throw AppError::sync("No encrypted backup was found in " + folder +
                                 ". Check that you chose the right place.");
    }

    // Looked up again, since the place may have been saved during the awaits above. Its existing
    // id is then reused, so the key and the record below go to that repository and not to a second
    // one for the same place.
    auto now_known = co_await known_at_place(service, place);
    // The key file's fingerprint was checked against its key when it was read.
    auto record = new_repository(file.name, place, files ? RepositoryFormat::Files : RepositoryFormat::Snapshots,
                                 file.key, plain_folder_names);
    if (now_known.repository) record.id = now_known.repository->id;
    record.key_saved_at = record.created_at;
    record.imported = true;
    // The key goes in before the record: if the keyring refuses it, this throws and no record is
    // left without its key.
    co_await store_backup_key(service, record.id, std::string(trim_white_space(file.key)));
    auto add = [&service, record] {
        service.with_store([&](SyncStore& store) { store_add_imported_repository(store, record); });
    };
    co_await rt::run_blocking(std::move(add));
    emit_sync_changed(app);
    co_return record;
}

}  // namespace av::runs
