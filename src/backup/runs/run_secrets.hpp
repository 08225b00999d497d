// The secrets a run reads from the keyring, each on a blocking worker: nothing when an entry is
// missing or cannot be read, so that the step decides what a missing secret means.
#pragma once
#include "backup/plans/service.hpp"
#include "platform/runtime/runtime.hpp"

#include <optional>
#include <string>

namespace av::runs {

// "sync-source-<plan id>": the password or application credential secret of the plan's source.
rt::awaitable<std::optional<std::string>> read_source_secret(const plans::SyncService& service, std::string plan_id);

// "sync-connection-<id>": the password, key pass phrase or sign-in token of a saved connection.
rt::awaitable<std::optional<std::string>> read_connection_secret(const plans::SyncService& service,
                                                                 std::string connection_id);

}  // namespace av::runs
