// The central report: after every finished run or restore, and at least every 6 hours through the
// scheduler, this computer's machine report (and the finished run's record) is written to the
// reporting folder in object storage. The outcome is kept in the reporting settings.
#pragma once
#include "backup/plans/records.hpp"
#include "backup/plans/service.hpp"
#include "credentials/profile.hpp"
#include "platform/runtime/runtime.hpp"

#include <optional>
#include <string>

namespace av {
class App;
}

namespace av::runs {

// Nothing written when reporting is not set up. Throws AppError: the store's load error, a machine
// id that cannot be stored (both not recorded), "The storage profile of this backup no longer
// exists." and "Could not write <key>: <error>" (both recorded as the last error).
rt::awaitable<void> publish_central_report(App& app, plans::SyncService& service,
                                           std::optional<plans::RunRecord> record);

// Publishes in the background for a finished run; a failure is logged. Emits "sync-changed" after.
void spawn_run_report(App& app, plans::RunRecord record);

// The profile of a backup's storage place; AppError (Sync) "The storage profile of this backup no
// longer exists.".
rt::awaitable<Profile> check_backup_storage_profile(App& app, std::string profile_id);

}  // namespace av::runs
