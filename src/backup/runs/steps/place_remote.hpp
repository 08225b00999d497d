// A place of a backup (a local folder, a folder on a saved connection, a bucket folder of a
// storage profile) as the sync engine reaches it: the engine path, the remote's definition, the
// sign-in token the engine may renew, and whether checksums can be compared there. Also the path
// and display rules of connection folders and the probe whether a destination is still empty.
//
// The S3 remote of a profile, its endpoint rules and `merge_remote_config` are the engines'
// (backup/engines/remotes.hpp, backup/engines/rclone.hpp).
#pragma once
#include "backup/engines/rclone.hpp"
#include "backup/plans/records.hpp"
#include "backup/plans/service.hpp"
#include "credentials/profile.hpp"
#include "platform/runtime/runtime.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace av {
class App;
}

namespace av::runs {

// Remote names of the steps.
inline constexpr std::string_view kSourceRemote = "src";
inline constexpr std::string_view kDestinationRemote = "dst";

struct PlaceRemote {
    std::string path;
    backup::EngineRemote remote;
    // OneDrive and Google Drive: the remote name, the connection id and the stored token.
    std::optional<backup::SavedToken> token_refresh;
    // False for SMB and FTPS connections: the copy check then compares sizes only.
    bool can_compare_checksums = true;
};

// Throws AppError: the store's load error, "Connection not found. It may have been deleted.", the
// read-only refusal for a cloud drive used as a destination, the connection remote's and the
// profile's refusals, "The storage profile of this backup no longer exists.".
rt::awaitable<PlaceRemote> place_remote(std::string name, App& app, plans::SyncService& service,
                                        const backup::RcloneEngine& engine, plans::Place place, bool as_destination);

// AppError (Sync) "This connection was signed in with read-only access, so it can only be a source. Sign in
// again with write access to copy into it." for a cloud drive signed in read-only.
void check_connection_writable(const plans::ConnectionKind& kind);
// AppError (Sync) "Encrypted backups go to a server (SFTP, SMB, WebDAV, FTPS), a folder or object storage,
// not to OneDrive or Google Drive." for a cloud drive.
void check_connection_takes_encrypted(const plans::ConnectionKind& kind);

// A local place: its path; a storage place: "<name>:<bucket>[/<prefix without outer slashes>]".
// (Connection places go through `remote_path_spec`.)
std::string place_engine_path(std::string_view name, const plans::Place& place);
// The folder path on a connection as the engine takes it (SFTP keeps "/" and "~" meanings).
std::string connection_engine_path(const plans::ConnectionKind& kind, std::string_view path);
// "<name>:" + connection_engine_path.
std::string remote_path_spec(std::string_view name, const plans::ConnectionKind& kind, std::string_view path);
// The folder as messages name it; `data` resolves connection names.
std::string place_display_text(const plans::SyncData* data, const plans::Place& place);

// The profile with its secret; AppError (Sync) "The storage profile of this backup no longer
// exists." for an unknown id.
rt::awaitable<Profile> resolve_backup_profile(App& app, std::string profile_id);

// True when nothing is stored at the place yet (a missing local folder counts as empty). Throws
// AppError.
rt::awaitable<bool> destination_is_empty(App& app, plans::SyncService& service, plans::Place place);

// The clash of a destination with a known encrypted backup of another kind: "The destination
// is / is inside / holds the folder of the <kind> "<name>". Choose another folder."; nothing when
// there is none. `plain_folder_names`: the plan's source is a database.
std::optional<std::string> repository_clash_text(const plans::SyncData& data, const plans::Target& destination,
                                                 bool plain_folder_names);

// The refreshed-token saver every engine run of a connection gets: stores the token under
// "sync-connection-<id>"; a failure is only logged.
void save_refreshed_sign_in(const plans::SyncService& service, const std::string& connection_id,
                            const std::string& secret);

// The context of one engine run over `remote` (its token watch and saver included).
backup::RcloneContext rclone_context_for(const plans::SyncService& service, const backup::RcloneEngine& engine,
                                         PlaceRemote remote, std::optional<backup::CancelSignal> cancel);

}  // namespace av::runs
