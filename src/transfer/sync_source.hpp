// The checks a folder-sync upload passes before it writes: the job still belongs to the profile
// settings and the run of the program of its preview, and the local file still has exactly the
// size and SHA-256 of the preview; the bytes uploaded are then the verified copy of them.
#pragma once
#include "credentials/profile.hpp"
#include "transfer/records.hpp"
#include "transfer/spool_file.hpp"

namespace av {

// ConfigError "Sync profile settings changed or the app restarted. Create a fresh preview."
void check_sync_source_identity(const SyncSource& source, const Profile& profile);

// Copies the file (root joined with relative, no link followed below the root) into a private
// temporary file while hashing it; IoError "Local file changed since preview. Preview the folder
// again before syncing." when it differs. Blocking.
SpoolFile recheck_sync_source(const SyncSource& source);

}  // namespace av
