/*
 * Turns a plan or connection id into its keyring entry name and awaits the read; the ids are taken
 * by value, so the coroutine owns them, while the service must outlive the await.
 */
#include "backup/runs/run_secrets.hpp"

#include "backup/plans/secret_names.hpp"
#include "backup/plans/service_tasks.hpp"

namespace av::runs {

rt::awaitable<std::optional<std::string>> read_source_secret(const plans::SyncService& service, std::string plan_id) {
    co_return co_await plans::read_secret(service, plans::source_secret_name(plan_id));
}

rt::awaitable<std::optional<std::string>> read_connection_secret(const plans::SyncService& service,
                                                                 std::string connection_id) {
    co_return co_await plans::read_secret(service, plans::connection_secret_name(connection_id));
}

}  // namespace av::runs
