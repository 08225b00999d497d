// The local side of a folder-sync upload: opening a file below the synchronised folder without
// leaving it, reading it once for its SHA-256 and MD5 (and, for the upload, a verified copy), and
// the checks a job passes before it writes: the job still belongs to the profile settings and the
// run of the program of its preview, and the file still has exactly the size and SHA-256 of the
// preview. The bytes uploaded are then the verified copy.
#pragma once
#include "base/unique_fd.hpp"
#include "credentials/profile.hpp"
#include "transfer/records.hpp"
#include "transfer/spool_file.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace av {

// Opens `relative` (normal components only) below the open folder `root` for reading, following
// no link and never leaving `root`; only a regular file is accepted, before and after opening.
// IoError "Invalid relative sync path", "Sync accepts regular files only", "Sync source is not a
// regular file", or the system's text. Blocking.
UniqueFd open_sync_file(int root, const std::filesystem::path& relative);

struct HashedFile {
    std::string sha256;  // 64 lower-case hex digits
    std::uint64_t size = 0;
    std::string md5;  // 32 lower-case hex digits
};

// Reads the file to its end once, feeding both digests and `copy` when given; closes the file.
// IoError "Local sync scan timed out. Choose a smaller folder." past `deadline`. Blocking.
HashedFile hash_sync_file(UniqueFd file, SpoolFile* copy, std::chrono::steady_clock::time_point deadline);

// ConfigError "Sync profile settings changed or the app restarted. Create a fresh preview."
void check_sync_source_identity(const SyncSource& source, const Profile& profile);

// Copies the file into a private temporary file while hashing it; IoError "Local file changed
// since preview. Preview the folder again before syncing." when it differs. Blocking.
SpoolFile recheck_sync_source(const SyncSource& source);

}  // namespace av
