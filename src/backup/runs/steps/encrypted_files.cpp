/*
 * Finds the key of a folder of encrypted files, or makes one on a run, and turns it into an engine
 * context that reads through the crypt layer. The repository known on this computer is checked
 * against the marker kept in the folder: when both exist, their fingerprints must match before a
 * key is handed out. Preparing looks up both, decides, and only then writes what is missing.
 * Opening for listing or restoring takes the same path with creation switched off, so it leaves
 * the folder and the plan store as they are.
 */
#include "backup/runs/steps/encrypted_files.hpp"

#include "app/app.hpp"
#include "backup/engines/rclone.hpp"
#include "backup/engines/remotes.hpp"
#include "backup/engines/run_files.hpp"
#include "backup/plans/keys.hpp"
#include "backup/plans/operations.hpp"
#include "backup/plans/schedule.hpp"
#include "backup/runs/steps/encrypted_backups.hpp"
#include "backup/runs/steps/place_remote.hpp"
#include "base/error.hpp"
#include "base/text.hpp"

#include <chrono>

namespace av::runs {
using namespace plans;

namespace {

// Time limit given to each rclone call on the marker, so preparing a new folder can spend it
// twice, once reading and once writing.
constexpr auto kMarkerLimit = std::chrono::seconds(120);

// A file at the marker's place that does not read as a marker matches no key.
FilesMarker unreadable_marker() { return new_files_marker("", "?", false); }

// Goes through the plan store, hence the blocking call. A store that is not available is passed on
// as a null pointer instead of being read.
rt::awaitable<std::string> folder_text(SyncService& service, Place place) {
    auto look = [&service, place = std::move(place)] {
        return service.with_store(
            [&](SyncStore& store) { return place_display_text(store.available() ? &store.data() : nullptr, place); });
    };
    co_return co_await rt::run_blocking(std::move(look));
}

}  // namespace

// Blank output and a not-found error both give nothing, text that does not parse gives the
// unreadable marker, and any other failure throws. That last case must stay apart from "no
// marker": an unreachable place taken for an unmarked one could let a run carry on and make a
// second key.
rt::awaitable<std::optional<FilesMarker>> read_files_marker(App& app, SyncService& service, Place place) {
    auto engine = backup::locate_rclone(service.data_dir());
    auto remote = co_await place_remote(std::string(kDestinationRemote), app, service, engine, place, false);
    auto marker_path = backup::format_location_message(remote.path, kFilesMarkerName);
    auto context = rclone_context_for(service, engine, std::move(remote), std::nullopt);
    std::vector<std::string> args = {"cat", "--use-json-log", "--", marker_path};
    auto out = co_await backup::run_rclone_for(context, std::move(args), kMarkerLimit);
    if (out.success) {
        // A blank marker file counts as none: a run on a known folder writes it again, and on an
        // unknown folder the emptiness check decides.
        if (trim_white_space(out.stdout_bytes).empty()) co_return std::nullopt;
        if (auto marker = parse_files_marker(out.stdout_bytes)) co_return marker;
        co_return unreadable_marker();
    }
    if (backup::is_not_found_message(out)) co_return std::nullopt;
    auto folder = co_await folder_text(service, std::move(place));
    throw AppError::sync(backup::describe_engine_failure(out, "Opening " + folder));
}

rt::awaitable<void> write_files_marker(App& app, SyncService& service, Place place, FilesMarker marker) {
    auto engine = backup::locate_rclone(service.data_dir());
    auto remote = co_await place_remote(std::string(kDestinationRemote), app, service, engine, std::move(place), true);
    auto marker_path = backup::format_location_message(remote.path, kFilesMarkerName);
    // Kept in a local until rclone returns, because the engine reads the marker from this file's
    // path.
    auto file = backup::RunFile::create(engine.run_dir, "encrypted-marker-", ".json", files_marker_json(marker));
    auto context = rclone_context_for(service, engine, std::move(remote), std::nullopt);
    // With copyto the target is a file name, so the temporary name does not reach the destination.
    // The double dash keeps a path with a leading dash from being read as an option.
    std::vector<std::string> args = {"copyto", "--use-json-log", "--", file->path_text(), marker_path};
    auto out = co_await backup::run_rclone_for(context, std::move(args), kMarkerLimit);
    if (!out.success) throw AppError::sync(backup::describe_engine_failure(out, "Writing"));
}

rt::awaitable<PreparedFiles> prepare_encrypted_files(std::string name, App& app, SyncService& service, Place place,
                                                     bool create, bool plain_folder_names) {
    // Released when this local goes, on return or on a throw, so the lookups below still hold when
    // the writes that depend on them happen.
    auto held = co_await encryption_setup_lock().acquire(std::nullopt);
    auto known = co_await known_at_place(service, place);
    auto marker = co_await read_files_marker(app, service, place);

    if (!known.repository) {
        if (!create)
            throw AppError::sync(
                "No encrypted files are known in this folder on this computer. Import their key file first.");
        // Asked before the emptiness check, since a marked folder is not empty either and would
        // get the less helpful message.
        if (marker)
            throw AppError::sync("The folder " + known.folder +
                                 " already holds files encrypted with another key (on another computer, or before "
                                 "Ambervault was reinstalled). Import its key file under Restore, or choose another "
                                 "folder.");
        if (!co_await destination_is_empty(app, service, place))
            throw AppError::sync("The folder " + known.folder +
                                 " already holds files. Choose an empty folder for encrypted files.");
        auto key = generate_backup_key();
        auto record = new_repository(std::move(name), place, RepositoryFormat::Files, key, plain_folder_names);
        // Key first, then the record, then the marker. A record therefore never enters the store
        // before its key is saved, and if the marker write fails, the next run finds the record
        // and the key and writes the marker then.
        co_await store_backup_key(service, record.id, key);
        auto add = [&service, place, record] {
            service.with_store([&](SyncStore& store) { store_add_files_repository(store, place, record); });
        };
        co_await rt::run_blocking(std::move(add));
        auto fresh = new_files_marker(record.name, record.fingerprint, plain_folder_names);
        co_await write_files_marker(app, service, place, std::move(fresh));
        co_return PreparedFiles{std::move(record), std::move(key)};
    }

    auto record = std::move(*known.repository);
    if (record.format == RepositoryFormat::Snapshots)
        throw AppError::sync("The folder " + known.folder +
                             " holds encrypted snapshots. Choose another folder for encrypted files.");
    // Checked for runs only, because reading goes by what the record says. Example: a record with
    // plain names (dumps) and a folder plan asking for encrypted names stops with the first
    // message; the reverse stops with the second.
    if (create && record.plain_folder_names != plain_folder_names) {
        if (record.plain_folder_names)
            throw AppError::sync("The folder " + known.folder +
                                 " holds encrypted database dumps. Choose another folder.");
        throw AppError::sync(
            "The folder " + known.folder +
            " holds encrypted files of a folder or server. Choose another folder for the database dumps.");
    }
    auto key = co_await read_backup_key(
        service, record.id,
        "The key of these encrypted files is not on this computer. Import their key file under Restore.");
    // A missing marker is no mismatch. An unreadable one is, because its fingerprint is "?".
    if (marker && marker->fingerprint != record.fingerprint)
        throw AppError::sync("The folder " + known.folder +
                             " holds files encrypted with another key. Choose another folder, or import that key file "
                             "under Restore.");
    // Restores a marker that was deleted or never written, from the record and not from the
    // caller's arguments. Listing and restoring skip this and write nothing.
    if (!marker && create) {
        auto again = new_files_marker(record.name, record.fingerprint, record.plain_folder_names);
        co_await write_files_marker(app, service, place, std::move(again));
    }
    co_return PreparedFiles{std::move(record), std::move(key)};
}

// Preparing with creation off checks the key and marker before a context is built. The name passed
// along goes unused there, as it only labels a new repository.
rt::awaitable<backup::RcloneContext> encrypted_files_engine(App& app, plans::SyncService& service,
                                                            const plans::Repository& repo) {
    const std::string name(kDestinationRemote);
    auto prepared = co_await prepare_encrypted_files(name, app, service, repo.place, false, repo.plain_folder_names);
    auto engine = backup::locate_rclone(service.data_dir());
    auto base = co_await place_remote(name, app, service, engine, repo.place, false);
    auto [password, salt] = plans::derive_files_passwords(prepared.key);
    backup::FilesPasswords passwords{std::move(password), std::move(salt)};
    // The layer takes the real path and remote, so the path may be replaced only after this call.
    base.remote = co_await backup::crypt_remote_config(base.path, std::move(base.remote), engine, std::move(passwords),
                                                       repo.plain_folder_names);
    base.path = std::string(backup::kCryptPath);
    co_return rclone_context_for(service, engine, std::move(base), std::nullopt);
}

}  // namespace av::runs
