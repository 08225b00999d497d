/*
 * Turns a backup place (a local folder, a bucket with a prefix, or a folder on a saved connection)
 * into what rclone needs to reach it. place_remote looks up the profile, or the connection and its
 * secret, and yields a path with a remote configuration. rclone_context_for then moves that result
 * into a context whose token callback writes renewed sign-ins back to the secret store.
 * destination_is_empty uses both, in that order, to look into a connection. The remaining checks
 * refuse a destination that is read-only, cannot take encrypted backups or clashes with a known
 * repository.
 */
#include "backup/runs/steps/place_remote.hpp"

#include "app/app.hpp"
#include "backup/connections/saved_connections.hpp"
#include "backup/engines/remotes.hpp"
#include "backup/plans/log_targets.hpp"
#include "backup/plans/operations.hpp"
#include "backup/plans/secret_names.hpp"
#include "backup/plans/service_tasks.hpp"
#include "backup/plans/validation.hpp"
#include "base/error.hpp"
#include "base/error_chain.hpp"
#include "base/logging.hpp"
#include "base/text.hpp"
#include "credentials/manager.hpp"
#include "platform/runtime/attempt.hpp"
#include "platform/s3/s3.hpp"
#include "storage/client.hpp"

#include <filesystem>
#include <system_error>

namespace av::runs {
namespace fs = std::filesystem;
using namespace plans;

namespace {

// The result is a view into the caller's text, so it must not outlive it; a text of slashes alone
// gives an empty view.
std::string_view trim_slashes(std::string_view text) {
    while (!text.empty() && text.front() == '/') text.remove_prefix(1);
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

bool is_cloud_drive(const ConnectionKind& kind) {
    return std::holds_alternative<OnedriveKind>(kind) || std::holds_alternative<GoogleDriveKind>(kind);
}

// Kinds other than the two cloud drives carry no such flag here and count as writable.
bool read_only_drive(const ConnectionKind& kind) {
    if (const auto* o = std::get_if<OnedriveKind>(&kind)) return o->read_only;
    if (const auto* g = std::get_if<GoogleDriveKind>(&kind)) return g->read_only;
    return false;
}

}  // namespace

// Refuses by throwing; place_remote calls it only when the place is to be written to.
void check_connection_writable(const ConnectionKind& kind) {
    if (read_only_drive(kind))
        throw AppError::sync(
            "This connection was signed in with read-only access, so it can only be a source. Sign in again with "
            "write access to copy into it.");
}

void check_connection_takes_encrypted(const ConnectionKind& kind) {
    if (is_cloud_drive(kind))
        throw AppError::sync(
            "Encrypted backups go to a server (SFTP, SMB, WebDAV, FTPS), a folder or object storage, not to OneDrive "
            "or Google Drive.");
}

// Without the connection's kind an absolute SFTP path cannot be told from a relative one, so
// slashes go at both ends. place_remote therefore builds connection paths with remote_path_spec
// and uses this one for storage.
std::string place_engine_path(std::string_view name, const Place& place) {
    if (const auto* local = std::get_if<LocalFolder>(&place)) return local->path;
    if (const auto* storage = std::get_if<AmbrelPlace>(&place))
        return backup::storage_engine_path(name, storage->bucket, storage->prefix);
    const auto& folder = std::get<ConnectionFolder>(place);
    return std::string(name) + ":" + std::string(trim_slashes(trim_white_space(folder.path)));
}

// For SFTP a leading slash means the server's root and its absence the login folder, so that slash
// is kept: "/srv/data/" gives "/srv/data", while "~/data/" gives "data" and "~" gives an empty
// path. For other kinds the slash carries no meaning and "/share/x/" gives "share/x".
std::string connection_engine_path(const ConnectionKind& kind, std::string_view path) {
    auto p = trim_white_space(path);
    if (!std::holds_alternative<SftpKind>(kind)) return std::string(trim_slashes(p));
    if (p.starts_with("/")) return "/" + std::string(trim_slashes(p));
    if (p == "~") return "";
    if (p.starts_with("~/")) p.remove_prefix(2);
    return std::string(trim_slashes(p));
}

// For the name "src" and an SFTP path "/srv/data" this is "src:/srv/data"; for "~/data" it is
// "src:data".
std::string remote_path_spec(std::string_view name, const ConnectionKind& kind, std::string_view path) {
    return std::string(name) + ":" + connection_engine_path(kind, path);
}

// Text for messages, not for the engine. `data` may be null.
std::string place_display_text(const SyncData* data, const Place& place) {
    if (const auto* local = std::get_if<LocalFolder>(&place)) return local->path;
    if (const auto* storage = std::get_if<AmbrelPlace>(&place)) return storage->bucket + "/" + storage->prefix;
    const auto& folder = std::get<ConnectionFolder>(place);
    if (data) {
        for (const auto& c : data->connections)
            if (c.id == folder.connection_id) return c.name + ": " + connection_display_path(c.kind, folder.path);
    }
    // Reached without data or when the connection is no longer in the list; the path is then shown
    // without a connection name.
    std::string_view rest = folder.path;
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    return "connection: /" + std::string(rest);
}

// The lookup runs on a blocking thread with its own copies of the manager handle and the id.
rt::awaitable<Profile> resolve_backup_profile(App& app, std::string profile_id) {
    auto profiles = app.state<ProfileState>();
    auto work = [profiles, profile_id]() -> std::optional<Profile> {
        try {
            return profiles->lookup_profile(profile_id);
        } catch (const AppError& e) {
            // Only a missing profile becomes the "no longer exists" text; other errors keep their
            // own.
            if (e.kind() == AppError::Kind::ProfileNotFound) return std::nullopt;
            throw;
        }
    };
    auto profile = co_await rt::run_blocking(std::move(work));
    if (!profile) throw AppError::sync("The storage profile of this backup no longer exists.");
    co_return std::move(*profile);
}

// `place` and `name` are taken by value so that they live in the coroutine's frame: the pointers
// into `place` below stay valid across each co_await.
rt::awaitable<PlaceRemote> place_remote(std::string name, App& app, SyncService& service,
                                        const backup::RcloneEngine& engine, Place place, bool as_destination) {
    PlaceRemote out;
    if (const auto* local = std::get_if<LocalFolder>(&place)) {
        out.path = local->path;
        co_return out;
    }
    if (const auto* storage = std::get_if<AmbrelPlace>(&place)) {
        auto profile = co_await resolve_backup_profile(app, storage->profile_id);
        check_profile_endpoint(profile);
        out.path = place_engine_path(name, place);
        out.remote = backup::s3_remote_for_profile(name, profile);
        co_return out;
    }
    const auto folder = std::get<ConnectionFolder>(place);
    const Connection connection = co_await connections::load_connection(service, folder.connection_id);
    // Checked before the secret is read, so a read-only drive is refused without touching the
    // secret store.
    if (as_destination) check_connection_writable(connection.kind);
    auto secret = co_await plans::read_secret(service, plans::connection_secret_name(connection.id));
    out.remote = co_await backup::rclone_remote_for_connection(name, engine, connection.kind, secret);
    out.path = remote_path_spec(name, connection.kind, folder.path);
    // The saved token ties the remote's name to the connection id, under which a renewed sign-in
    // is stored later.
    if (is_cloud_drive(connection.kind))
        out.token_refresh = backup::SavedToken{name, connection.id, secret.value_or("")};
    // When false, the copy is verified by size instead of by checksum.
    out.can_compare_checksums =
        !std::holds_alternative<SmbKind>(connection.kind) && !std::holds_alternative<FtpsKind>(connection.kind);
    co_return out;
}

// Gives the text of the first clash found, or nothing. `expected` stays empty for a plain copy,
// which therefore fits no repository at all.
std::optional<std::string> repository_clash_text(const SyncData& data, const Target& destination,
                                                 bool plain_folder_names) {
    std::optional<RepositoryFormat> expected;
    if (destination.engine == Engine::Encrypted)
        expected = RepositoryFormat::Snapshots;
    else if (destination.encrypt_files)
        expected = RepositoryFormat::Files;
    // Only a mirror of plain files could delete a repository folder inside it.
    const bool nested =
        destination.engine == Engine::Files && !destination.dated_folders && destination.mode == TargetMode::Mirror;
    for (const auto& repo : data.repositories) {
        const char* verb = nullptr;
        // The exact match is tested first, because only there can the destination be the
        // repository itself and be allowed; a place inside or around one is judged after it.
        if (same_place(repo.place, destination.destination)) {
            // An empty `expected` compares unequal to every format. Encrypted files must also
            // agree on plain folder names, which do not matter for snapshots.
            bool fits = expected == repo.format &&
                        (repo.format == RepositoryFormat::Snapshots || repo.plain_folder_names == plain_folder_names);
            if (!fits) verb = "is";
        } else if (same_location(repo.place, destination.destination)) {
            verb = "is inside";
        } else if (nested && same_location(destination.destination, repo.place)) {
            verb = "holds";
        }
        if (!verb) continue;
        const char* kind = repo.format == RepositoryFormat::Files
                               ? (repo.plain_folder_names ? "encrypted database dumps" : "encrypted files")
                               : "encrypted snapshots";
        return "The destination " + std::string(verb) + " the folder of the " + kind + " \"" + repo.name +
               "\". Choose another folder.";
    }
    return std::nullopt;
}

// A failed save is logged and not thrown on, so it does not break off the rclone work that
// reported the token.
void save_refreshed_sign_in(const SyncService& service, const std::string& connection_id, const std::string& secret) {
    try {
        service.secrets().store_secret(connection_secret_name(connection_id), secret);
    } catch (const std::exception& e) {
        log::target(plans::kSyncJobsLog)->warn("Could not save the refreshed sign-in: {}", error_chain_text(e));
    }
}

// The callback holds `service` by reference, so the service must outlive the context and its
// copies. Without a cancel signal the context cannot be cancelled through it.
backup::RcloneContext rclone_context_for(const SyncService& service, const backup::RcloneEngine& engine,
                                         PlaceRemote remote, std::optional<backup::CancelSignal> cancel) {
    backup::RcloneContext context;
    context.engine = engine;
    context.remote = std::move(remote.remote);
    if (remote.token_refresh) context.tokens.push_back(std::move(*remote.token_refresh));
    context.on_token = [&service](const std::string& connection_id, const std::string& token) {
        save_refreshed_sign_in(service, connection_id, token);
    };
    context.cancel = std::move(cancel);
    return context;
}

// A local folder that does not exist counts as empty, while other errors in opening it, or in
// listing a bucket, are thrown.
rt::awaitable<bool> destination_is_empty(App& app, SyncService& service, Place place) {
    if (const auto* local = std::get_if<LocalFolder>(&place)) {
        auto probe = [path = local->path]() -> bool {
            std::error_code ec;
            fs::directory_iterator it(path, ec);
            if (ec == std::errc::no_such_file_or_directory) return true;
            if (ec) throw AppError::io(ec.message());
            // Equal to the end iterator only when there is no first entry; a subfolder, even an
            // empty one, makes the folder non-empty.
            return it == fs::directory_iterator();
        };
        co_return co_await rt::run_blocking(std::move(probe));
    }
    if (const auto* storage = std::get_if<AmbrelPlace>(&place)) {
        auto profile = co_await resolve_backup_profile(app, storage->profile_id);
        auto client = app.state<S3ClientManager>()->client_for_profile(profile);
        s3::ListObjectsV2Request request;
        request.bucket = storage->bucket;
        request.prefix = storage->prefix;
        // One key is enough to prove that something is there.
        request.max_keys = 1;
        auto listed = co_await rt::attempt<s3::S3Failure>(client->list_objects_v2(std::move(request)));
        if (!listed)
            throw AppError::sync("Could not open " + storage->bucket + "/" + storage->prefix + ": " +
                                 listed.failure().full_text());
        co_return listed->contents.empty();
    }
    auto engine = backup::locate_rclone(service.data_dir());
    // Passed as a non-destination, so a read-only drive is not refused by this look.
    auto remote = co_await place_remote(std::string(kDestinationRemote), app, service, engine, place, false);
    // Copied out first, since the next line moves `remote` away.
    auto path = remote.path;
    auto context = rclone_context_for(service, engine, std::move(remote), std::nullopt);
    std::vector<std::string> no_filters;
    auto files = co_await backup::rclone_list_files(context, std::move(path), std::move(no_filters), true);
    // A listing that gives no result is answered as not empty, so an unreadable place is never
    // reported as free.
    if (!files) co_return false;
    co_return files->empty();
}

}  // namespace av::runs
