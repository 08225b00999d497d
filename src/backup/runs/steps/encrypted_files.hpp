// Encrypted files at a destination: the files themselves, each encrypted through the sync engine's
// crypt layer, in a folder that carries the marker ".ambrel-encrypted.json" naming the key's
// fingerprint. Before a run this finds or makes the folder's key and checks and writes the marker;
// folder plans encrypt folder names too, database-dump plans keep them plain, and the two never
// share a folder.
#pragma once
#include "backup/engines/rclone.hpp"
#include "backup/plans/keys.hpp"
#include "backup/plans/records.hpp"
#include "backup/plans/service.hpp"
#include "platform/runtime/runtime.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace av {
class App;
}

namespace av::runs {

inline constexpr std::string_view kFilesMarkerName = ".ambrel-encrypted.json";

struct PreparedFiles {
    plans::Repository record;
    std::string key;
};

// `create` is true for a run, false for listing and restoring. Holds the encryption set-up lock
// throughout. Throws AppError with the user's text.
rt::awaitable<PreparedFiles> prepare_encrypted_files(std::string name, App& app, plans::SyncService& service,
                                                     plans::Place place, bool create, bool plain_folder_names);

// The place's marker; nothing when there is none (also when the folder does not exist yet). A file
// that is not a marker reads as one that matches no key. Throws AppError.
rt::awaitable<std::optional<plans::FilesMarker>> read_files_marker(App& app, plans::SyncService& service,
                                                                   plans::Place place);
// An encrypted-files backup read through its crypt layer: the engine context over "ambrelcrypt:".
// Throws AppError.
rt::awaitable<backup::RcloneContext> encrypted_files_engine(App& app, plans::SyncService& service,
                                                            const plans::Repository& repo);

// Throws AppError.
rt::awaitable<void> write_files_marker(App& app, plans::SyncService& service, plans::Place place,
                                       plans::FilesMarker marker);

}  // namespace av::runs
