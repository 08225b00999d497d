// Known encrypted backups: list, key files (save, read, import), forget, and their restore points.
#include "commands/backup/backup_commands.hpp"
#include "commands/backup/common.hpp"

#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "backup/engines/markers.hpp"
#include "backup/engines/remotes.hpp"
#include "backup/engines/restic.hpp"
#include "backup/engines/restore.hpp"
#include "backup/plans/keys.hpp"
#include "backup/plans/operations.hpp"
#include "backup/runs/engine/outcomes.hpp"
#include "backup/runs/restores/key_import.hpp"
#include "backup/runs/restores/restore_tasks.hpp"
#include "backup/runs/steps/encrypted_backups.hpp"
#include "backup/runs/steps/encrypted_files.hpp"
#include "backup/runs/steps/place_remote.hpp"
#include "backup/runs/steps/run_folders.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>

namespace av::backup_commands {
namespace {

using plans::SyncData;
using plans::SyncStore;

// Repositories and the names of their plans are gathered in one read, so the two fit each other.
// Key look-ups follow afterwards because they must be awaited, which the plain read lambda cannot
// do.
rt::awaitable<Json> list_repositories_command(App& app, CommandArgs) {
    auto& service = sync_service(app);
    struct Row {
        plans::Repository repository;
        Json plans = Json::array();
    };
    auto rows = co_await read_store(service, [](const SyncData& data) {
        std::vector<Row> out;
        for (const auto& repo : data.repositories) {
            Row row{repo};
            // Plans are matched by place, not by a stored link, so a repository may show several
            // plans or none at all.
            for (const auto& plan : data.jobs)
                if (plan_keeps_encrypted_at(plan, repo.place)) row.plans.push_back(plan.spec.name);
            out.push_back(std::move(row));
        }
        return out;
    });
    Json out = Json::array();
    for (auto& row : rows) {
        Json view = plans::to_json(row.repository);
        // Tells only whether the key is on this computer, not the key itself.
        view["has_key"] = co_await has_secret(service, backup_key_name(row.repository.id));
        view["plans"] = std::move(row.plans);
        out.push_back(std::move(view));
    }
    co_return out;
}

// The order matters: the key is read, the file is written, and only then is the key marked as
// saved. A failed write throws and leaves the mark unset, so the store does not claim a file that
// was not written.
rt::awaitable<Json> save_key_file_command(App& app, CommandArgs args) {
    auto repository_id = args.required<std::string>("repositoryId");
    auto path = args.required<std::string>("path");
    auto& service = sync_service(app);
    auto repo =
        co_await read_store(service, [&](const SyncData& data) { return plans::find_repository(data, repository_id); });
    auto key = co_await read_secret(service, backup_key_name(repo.id));
    if (!key) throw AppError::sync("The key of this encrypted backup is not on this computer.");

    // Describes the place in terms that mean something on another computer: a connection becomes
    // its name and kind, a storage profile its endpoint. The ids used by this computer's store are
    // not put in.
    plans::KeyFileRepository where;
    where.format = repo.format == plans::RepositoryFormat::Files ? "files" : "snapshots";
    where.plain_folder_names = repo.plain_folder_names;
    if (auto* local = std::get_if<plans::LocalFolder>(&repo.place)) {
        where.kind = "local";
        where.path = local->path;
    } else if (auto* folder = std::get_if<plans::ConnectionFolder>(&repo.place)) {
        where.kind = "server";
        where.path = folder->path;
        auto connection_id = folder->connection_id;
        where.server = co_await read_store(service, [&](const SyncData& data) {
            // A connection that has since been removed gives an empty text instead of an error, so
            // the key can still be saved.
            for (const auto& c : data.connections)
                if (c.id == connection_id) return c.name + " (" + plans::kind_label(c.kind) + ")";
            return std::string();
        });
    } else {
        const auto& storage = std::get<plans::AmbrelPlace>(repo.place);
        where.kind = "storage";
        where.bucket = storage.bucket;
        where.prefix = storage.prefix;
        // Only an AppError is let pass here; other exceptions still end the command.
        try {
            auto profile = co_await runs::resolve_backup_profile(app, storage.profile_id);
            where.endpoint = backup::storage_profile_for_engine(profile);
        } catch (const AppError&) {
            // A gone profile leaves the address out; the key file is still worth having.
        }
    }
    // The key moves into the file record, so key must not be read after this.
    auto file = plans::new_key_file(repo.name, std::move(where), std::move(*key));
    // A relative path would depend on the app's working directory, so it is refused before
    // anything is written.
    if (!path.starts_with('/')) throw AppError::sync("Choose where to save the key file.");
    auto write = [path, file] { plans::write_key_file(path, file); };
    co_await rt::run_blocking(std::move(write));
    auto mark = [id = repo.id](SyncStore& store) { plans::store_mark_key_saved(store, id); };
    co_await service.with_store_async(std::move(mark));
    runs::emit_sync_changed(app);
    co_return Json();
}

// Drops this computer's record and then its key; no call here goes to the backup's own place. The
// record goes first, so that if the store throws, the key is kept. A key that was not saved to a
// file before is gone from this computer afterwards.
rt::awaitable<Json> forget_repository_command(App& app, CommandArgs args) {
    auto id = args.required<std::string>("id");
    auto& service = sync_service(app);
    auto forget = [id](SyncStore& store) { plans::store_forget_repository(store, id); };
    co_await service.with_store_async(std::move(forget));
    co_await delete_secret_quietly(service, backup_key_name(id));
    runs::emit_sync_changed(app);
    co_return Json();
}

// Lets the page show what a key file belongs to before it is imported. The answer carries the
// fingerprint but has no field for the key, and the store is not touched.
Json read_key_file_command(App&, const CommandArgs& args) {
    auto file = plans::read_key_file(args.required<std::string>("path"));
    return {{"name", file.name},
            {"kind", file.repository.kind},
            {"endpoint", file.repository.endpoint},
            {"bucket", file.repository.bucket},
            {"prefix", file.repository.prefix},
            {"path", file.repository.path},
            {"server", file.repository.server},
            {"format", file.repository.format},
            {"plain_folder_names", file.repository.plain_folder_names},
            {"fingerprint", file.fingerprint},
            {"created_at", file.created_at}};
}

// The place comes from the caller because the file gives only names and addresses, not the
// connection or profile ids used on this computer.
rt::awaitable<Json> import_key_file_command(App& app, CommandArgs args) {
    auto path = args.required<std::string>("path");
    auto place = args.required_with("place", plans::read_record<plans::Place>);
    auto repository = co_await runs::import_key_file(app, sync_service(app), std::move(path), std::move(place));
    co_return plans::to_json(repository);
}

// Gives points found as folders the same shape as restic snapshots, so both backup formats go
// through one conversion to JSON.
backup::Snapshot restore_point(std::string id, std::string short_id, std::int64_t time) {
    backup::Snapshot s;
    s.id = std::move(id);
    s.short_id = std::move(short_id);
    s.time = plans::format_unix_time(time);
    return s;
}

// Complete run folders, newest first; without any, the current files and then the versions kept
// in the archive folder, newest first.
rt::awaitable<std::vector<backup::Snapshot>> files_restore_points(backup::RcloneContext& context) {
    std::vector<backup::Snapshot> points;
    // Only folders whose marker says the run was complete are offered, so an interrupted run does
    // not appear. If the listing has no value, points stays empty and the current files are
    // offered below.
    auto folders = co_await runs::read_run_marker(context, std::string(backup::kCryptPath));
    if (folders)
        for (const auto& f : *folders)
            if (f.marker && f.marker->complete) points.push_back(restore_point(f.name, f.name, f.marker->started_at));
    // Compares ids as text, so "newest first" relies on run folder names that sort by time.
    // Archived ids share one leading folder, which leaves their order unaffected.
    auto newest_first = [](const backup::Snapshot& a, const backup::Snapshot& b) { return a.id > b.id; };
    std::sort(points.begin(), points.end(), newest_first);
    if (!points.empty()) co_return points;

    // The leading slash ties both filters to the top of the backup. A file of the same name deeper
    // down is the user's own and still counts.
    std::vector<std::string> filters = {"--filter", "- /.ambrel-archive/**", "--filter", "- /.ambrel-run.json"};
    auto listed =
        co_await backup::rclone_list_files(context, std::string(backup::kCryptPath), std::move(filters), true);
    // The empty id stands for the current files. They belong to no single run folder, so the time
    // shown is that of the listing.
    auto current = restore_point("", "", unix_now_secs());
    backup::SnapshotSummary summary;
    if (listed)
        for (const auto& [path, size] : *listed) ++summary.total_files_processed, summary.total_bytes_processed += size;
    current.summary = summary;
    points.push_back(std::move(current));

    auto archive = backup::format_location_message(backup::kCryptPath, backup::kArchiveFolder);
    // The "--" ends the options, so the location after it is taken as a path whatever it begins
    // with.
    std::vector<std::string> args = {"lsf", "--dirs-only", "--use-json-log", "--", archive};
    auto output = co_await backup::run_rclone_for(context, std::move(args), std::chrono::seconds(300));
    std::vector<backup::Snapshot> archived;
    // A failed listing, as when there is no archive folder, only leaves out the older versions;
    // the current files are still offered.
    if (output.success) {
        // Names that do not parse as a run time are skipped. The id is the folder's path within
        // the backup, while the short id is the bare name for display.
        for (auto& name : folder_names_without_archive(output.stdout_bytes))
            if (auto t = backup::run_folder_time(name))
                archived.push_back(restore_point(std::string(backup::kArchiveFolder) + "/" + name, name, *t));
        std::sort(archived.begin(), archived.end(), newest_first);
    }
    // Appended after the sort, so the current files stay in first place.
    points.insert(points.end(), archived.begin(), archived.end());
    co_return points;
}

// A files backup is read as folders through rclone, any other through restic; both fill the same
// list.
rt::awaitable<Json> list_snapshots_command(App& app, CommandArgs args) {
    auto repository_id = args.required<std::string>("repositoryId");
    auto& service = sync_service(app);
    auto repo =
        co_await read_store(service, [&](const SyncData& data) { return plans::find_repository(data, repository_id); });
    std::vector<backup::Snapshot> snapshots;
    if (repo.format == plans::RepositoryFormat::Files) {
        auto context = co_await runs::encrypted_files_engine(app, service, repo);
        snapshots = co_await files_restore_points(context);
    } else {
        auto prepared = co_await runs::open_backup_repository(app, service, repo.id);
        // Without a lock, listing adds nothing to the repository and need not wait for a running
        // backup. The tag keeps out snapshots that do not carry it.
        std::vector<std::string> command = {"snapshots", "--json", "--no-lock", "--tag", "ambrel-data"};
        auto output = co_await backup::run_restic(prepared.repository, std::move(command), std::chrono::seconds(300));
        if (!output.success) throw AppError::sync(backup::describe_restic_failure(output, "Listing snapshots"));
        // Details of a parse error mean little to the user, so each one becomes a single plain
        // message.
        try {
            snapshots = backup::parse_snapshot_list(output.stdout_text);
        } catch (const std::exception&) {
            throw AppError::sync("The list of snapshots could not be read.");
        }
    }
    Json out = Json::array();
    for (const auto& s : snapshots) out.push_back(backup::snapshot_to_json(s));
    co_return out;
}

// A missing required field is reported by name. For root, absent and null mean the same and leave
// it unset.
runs::RepositoryRestore read_snapshot_restore_request(const Json& value) {
    if (!value.is_object()) throw_invalid_type(value, "struct SnapshotRestoreRequest");
    auto required = [&](const char* key) {
        auto it = value.find(key);
        if (it == value.end()) throw DecodeFailure{"missing field `" + std::string(key) + "`"};
        return decode_value<std::string>(*it);
    };
    runs::RepositoryRestore r;
    r.repository_id = required("repository_id");
    r.snapshot_id = required("snapshot_id");
    if (auto it = value.find("root"); it != value.end() && !it->is_null()) r.root = decode_value<std::string>(*it);
    r.target = required("target");
    return r;
}

rt::awaitable<Json> restore_snapshot_command(App& app, CommandArgs args) {
    co_return Json(
        co_await runs::start_repository_restore(app, args.required_with("request", read_snapshot_restore_request)));
}

}  // namespace

void register_repository_commands(CommandRegistry& registry) {
    registry.add_async("backup_list_repositories", list_repositories_command);
    registry.add_async("backup_save_key_file", save_key_file_command);
    registry.add_async("backup_forget_repository", forget_repository_command);
    // A plain function that reads from disk, so it is kept off the main thread; the others here
    // are coroutines.
    registry.add_sync_off_main("backup_read_key_file", read_key_file_command);
    registry.add_async("backup_import_key_file", import_key_file_command);
    registry.add_async("backup_list_snapshots", list_snapshots_command);
    registry.add_async("backup_restore_snapshot", restore_snapshot_command);
}

}  // namespace av::backup_commands
