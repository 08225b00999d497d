/*
 * Finds or creates the encrypted repository that belongs to a place and runs a backup into it. The
 * store keeps a record with the key's fingerprint, while the key itself lies in the secret store
 * under a name made from the record's id. Backup runs and restores both pass through
 * `prepare_encrypted_backup`, which looks up the place, gets the key and builds the restic call. A
 * single lock spans that work. Creating is allowed to backup runs alone, and only at a place that
 * has no record yet.
 */
#include "backup/runs/steps/encrypted_backups.hpp"

#include "app/app.hpp"
#include "backup/connections/saved_connections.hpp"
#include "backup/engines/remotes.hpp"
#include "backup/plans/keys.hpp"
#include "backup/plans/machine_reports.hpp"
#include "backup/plans/operations.hpp"
#include "backup/plans/schedule.hpp"
#include "backup/plans/secret_names.hpp"
#include "backup/runs/engine/outcomes.hpp"
#include "backup/runs/engine/progress.hpp"
#include "backup/runs/steps/place_remote.hpp"
#include "backup/runs/steps/snapshot_step.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/ids.hpp"
#include "credentials/manager.hpp"
#include "platform/runtime/attempt.hpp"

namespace av::runs {
using namespace plans;

// The record takes the key's fingerprint, not the key; the caller must store the key separately
// under the new id.
Repository new_repository(std::string name, Place place, RepositoryFormat format, std::string_view key,
                          bool plain_folder_names) {
    Repository record;
    record.id = new_uuid_v4();
    record.name = std::move(name);
    record.place = std::move(place);
    record.format = format;
    record.fingerprint = key_fingerprint(key);
    record.created_at = unix_now_secs();
    record.plain_folder_names = plain_folder_names;
    return record;
}

rt::awaitable<KnownAtPlace> known_at_place(SyncService& service, Place place) {
    // The store is read on a blocking thread. The lambda owns `place`, and the result is a copy
    // that stays valid after the store is let go.
    auto look = [&service, place = std::move(place)] {
        return service.with_store([&](SyncStore& store) {
            const auto& data = store.data();
            KnownAtPlace known;
            for (const auto& repository : data.repositories)
                if (same_place(repository.place, place)) {
                    known.repository = repository;
                    break;
                }
            // Filled in even when no repository is known, because the refusals for a new place
            // name the folder too.
            known.folder = place_display_text(&data, place);
            return known;
        });
    };
    co_return co_await rt::run_blocking(std::move(look));
}

// Writes under the name that `read_backup_key` and `drop_repository` work out from the same id, so
// a change of naming must reach all three.
rt::awaitable<void> store_backup_key(SyncService& service, std::string repository_id, std::string key) {
    auto store = [&service, entry = backup_key_name(repository_id), key = std::move(key)] {
        service.secrets().store_secret(entry, key);
    };
    co_await rt::run_blocking(std::move(store));
}

rt::awaitable<std::string> read_backup_key(SyncService& service, std::string repository_id, std::string refusal) {
    auto read = [&service, entry = backup_key_name(repository_id)]() -> std::optional<std::string> {
        // A secret that cannot be read counts as no key, and the caller's `refusal` is thrown in
        // place of the secret store's own error. Exceptions other than AppError pass through.
        try {
            return service.secrets().read_secret(entry);
        } catch (const AppError&) {
            return std::nullopt;
        }
    };
    auto key = co_await rt::run_blocking(std::move(read));
    if (!key) throw AppError::sync(std::move(refusal));
    co_return std::move(*key);
}

namespace {

// Takes back a record and key that were stored for a repository which could not be made.
rt::awaitable<void> drop_repository(SyncService& service, std::string id) {
    auto drop = [&service, id = std::move(id)] {
        // An AppError during the taking back is dropped, so that the caller can still report why
        // the repository could not be made.
        try {
            service.with_store([&](SyncStore& store) {
                store.update([&](SyncData& data) {
                    std::erase_if(data.repositories, [&](const Repository& r) { return r.id == id; });
                });
            });
            service.secrets().delete_secret(backup_key_name(id));
        } catch (const AppError&) {}
    };
    co_await rt::run_blocking(std::move(drop));
}

}  // namespace

RunPermits& encryption_setup_lock() {
    // One permit for the whole process. Without it, two plans set up on the same folder at once
    // could both find no record and each start a repository there.
    static RunPermits lock(1);
    return lock;
}

// Turns a place into the restic call that reaches it: S3 storage directly, a local folder by its
// path, and a connection's folder through rclone.
rt::awaitable<backup::ResticInvocation> restic_repository_for_place(App& app, SyncService& service, Place place,
                                                                    std::string password) {
    auto restic = backup::require_restic();
    if (const auto* storage = std::get_if<AmbrelPlace>(&place)) {
        auto profile = co_await resolve_backup_profile(app, storage->profile_id);
        check_profile_endpoint(profile);
        // restic's S3 back end retries a missing bucket, a refused key or a bad certificate for many
        // minutes; one listing of our own fails at once with the storage's own text.
        co_await destination_is_empty(app, service, place);
        co_return backup::restic_s3_backend_env(restic, service.data_dir(), profile, *storage, password);
    }
    if (const auto* local = std::get_if<LocalFolder>(&place))
        co_return backup::restic_env(restic, service.data_dir(), local->path, {}, password, {}, {});

    // The two other kinds of place have returned above, so a connection folder is expected here.
    const auto folder = std::get<ConnectionFolder>(place);
    auto engine = backup::locate_rclone(service.data_dir());
    const ConnectionKind kind = (co_await connections::load_connection(service, folder.connection_id)).kind;
    // Refuses an unsuitable kind of connection before a remote is set up for it.
    check_connection_takes_encrypted(kind);
    auto remote = co_await place_remote(std::string(kDestinationRemote), app, service, engine, place, false);
    co_return backup::restic_repository_through_rclone(restic, service.data_dir(), engine, kDestinationRemote,
                                                       remote.remote, connection_engine_path(kind, folder.path),
                                                       password);
}

rt::awaitable<PreparedBackup> prepare_encrypted_backup(std::string name, App& app, SyncService& service, Place place,
                                                       bool create) {
    // Held until this coroutine returns or throws, so that look-up, probe, record and creation
    // count as one step against other preparations.
    auto held = co_await encryption_setup_lock().acquire(std::nullopt);
    auto known = co_await known_at_place(service, place);

    if (!known.repository) {
        if (!create)
            throw AppError::sync(
                "No encrypted backup is known in this folder on this computer. Import its key file first.");
        // Made before the folder is probed. As the key is brand new, a repository already there
        // cannot open with it and shows up as `WrongKey`.
        auto key = generate_backup_key();
        auto repository = co_await restic_repository_for_place(app, service, place, derive_backup_password(key));
        auto access = co_await backup::probe_restic_repository(repository);
        if (access == backup::RepositoryAccess::WrongKey)
            throw AppError::sync("The folder " + known.folder +
                                 " already holds an encrypted backup made with another key (on another computer, or "
                                 "before Ambervault was reinstalled). Import its key file under Restore, or choose "
                                 "another folder.");
        // The listing is only made when the probe found no repository. Files of other origin must
        // not end up mixed with a new backup.
        if (access == backup::RepositoryAccess::Missing && !co_await destination_is_empty(app, service, place))
            throw AppError::sync("The folder " + known.folder +
                                 " already holds files. Choose an empty folder for a new encrypted backup.");

        auto record = new_repository(std::move(name), place, RepositoryFormat::Snapshots, key, false);
        // The key goes in first, then the record, then the repository. A stop in between can leave
        // a key without use, but no repository whose key was never kept.
        co_await store_backup_key(service, record.id, key);
        auto add = [&service, record] {
            service.with_store([&](SyncStore& store) { store_add_repository(store, record); });
        };
        co_await rt::run_blocking(std::move(add));

        bool opens = false;
        // An AppError while opening counts as "does not open", and creation is tried next. If
        // creation fails too, its error is the one reported.
        try {
            opens = co_await backup::open_restic_repository(repository);
        } catch (const AppError&) {}
        // C++ does not allow `co_await` inside a catch block, so the exception is kept here and
        // thrown again after the record has been taken back.
        std::exception_ptr failure;
        if (!opens) {
            try {
                co_await backup::create_restic_repository(repository);
            } catch (const AppError&) {
                failure = std::current_exception();
            }
        }
        if (failure) {
            // A known record always stands for a repository made at its place, so that a later
            // run finding none reports the backup missing instead of starting a new one.
            co_await drop_repository(service, record.id);
            std::rethrow_exception(failure);
        }
        // A failed creation has already thrown, so not having opened means that the repository was
        // created just now.
        co_return PreparedBackup{std::move(repository), std::move(record), !opens};
    }

    auto record = std::move(*known.repository);
    // A place holds one format. Snapshots written among encrypted files would mix two kinds of
    // backup in one folder.
    if (record.format == RepositoryFormat::Files)
        throw AppError::sync("The folder " + known.folder +
                             " holds encrypted files. Choose another folder for encrypted snapshots.");
    auto key = co_await read_backup_key(
        service, record.id,
        "The key of this encrypted backup is not on this computer. Import its key file under Restore.");
    auto repository = co_await restic_repository_for_place(app, service, place, derive_backup_password(key));
    // Asked for backup runs only; with `create` false the call is returned without opening the
    // repository. Both ways on from here throw, since a recorded repository is never created a
    // second time.
    if (create && !co_await backup::open_restic_repository(repository)) {
        if (!co_await destination_is_empty(app, service, place))
            throw AppError::sync("The folder " + known.folder +
                                 " has files but no encrypted backup. Choose an empty folder.");
        // An emptied folder (a drive swapped, a share mounted elsewhere) never silently becomes a
        // new backup beside the missing one.
        throw AppError::sync("The encrypted backup that was here is missing: " + known.folder +
                             " holds no backup now. Connect the drive or server that holds it, or choose another "
                             "folder. To start a new encrypted backup here, take this folder out of the plan, forget "
                             "the old backup under Restore, then add the folder again.");
    }
    co_return PreparedBackup{std::move(repository), std::move(record)};
}

rt::awaitable<RunRecord> run_encrypted_destination(std::string source_folder, const RunContext& run,
                                                   bool database_dumps) {
    PreparedBackup prepared;
    // Refusals of the preparation, such as a missing key or an occupied folder, become the run's
    // failure record.
    try {
        prepared = co_await prepare_encrypted_backup(run.plan.spec.name, *run.app, run.service(),
                                                     run.destination.destination, true);
    } catch (const AppError& e) {
        co_return run_failure_record(run, e.text());
    }

    EncryptedBackupJob job;
    job.run = run;
    // Null when the plan has no state for this destination; the job then keeps its defaults.
    if (const auto* state = find_target_state(run.plan, run.destination.id)) {
        job.last_source_bytes = state->last_source_bytes;
        job.awaiting_review = state->blocked.has_value();
        // The report counts as approved only if this run was started by the approval and the
        // destination is still blocked. A scheduled run at a blocked destination gets
        // `awaiting_review` without an approved report.
        if (run.trigger == RunTrigger::Approved && state->blocked) job.approved_report = state->blocked->report;
    }
    job.new_repository = prepared.created;
    // The host name, and the snapshot to compare with from the run records.
    auto known = [&service = run.service(), &job, &source_folder] {
        // Works on `job` and `source_folder` by reference, so both may be moved into the backup
        // only after this has finished. When the store is not available, the name is made without
        // the reporting settings and no recorded snapshot is set.
        service.with_store([&](SyncStore& store) {
            job.host_name = machine_display_name(store.available() ? &store.data().reporting : nullptr);
            if (store.available()) job.recorded = recorded_reference(store.data().history, job, source_folder);
        });
    };
    co_await rt::run_blocking(std::move(known));
    // Switched off for database dumps, which come from `run_database_destination` with the flag
    // set.
    job.guard_may_stop = !database_dumps;
    job.progress = run_progress_sink(run);
    co_return co_await run_encrypted_backup(prepared.repository, std::move(source_folder), std::move(job));
}

// Opens a known backup by its id. The record is copied out of the store first, and `create` is
// false, so a place without a record or key is refused and nothing new is made.
rt::awaitable<PreparedBackup> open_backup_repository(App& app, SyncService& service, std::string id) {
    auto look = [&service, id = std::move(id)] {
        return service.with_store([&](SyncStore& store) { return find_repository(store.data(), id); });
    };
    Repository record = co_await rt::run_blocking(std::move(look));
    co_return co_await prepare_encrypted_backup(record.name, app, service, record.place, false);
}

}  // namespace av::runs
