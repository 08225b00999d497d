/*
 * Runs secret store calls on blocking workers, so that runtime threads do not wait for them. Each
 * task takes its strings by value and moves them into the work, which keeps them alive across the
 * suspension; the service is held by reference and must outlive the task.
 */
#include "backup/plans/service_tasks.hpp"

#include "app/app.hpp"

namespace av::plans {

SyncService& sync_service(App& app) { return *app.state<SyncService>(); }

rt::awaitable<bool> has_secret(const SyncService& service, std::string name) {
    auto work = [&service, name = std::move(name)] {
        try {
            return service.secrets().has_secret(name);
        } catch (const std::exception&) {
            // False means either that there is no such secret or that the store could not be
            // asked.
            return false;
        }
    };
    co_return co_await rt::run_blocking(std::move(work));
}

rt::awaitable<std::optional<std::string>> read_secret(const SyncService& service, std::string name) {
    auto work = [&service, name = std::move(name)]() -> std::optional<std::string> {
        try {
            return service.secrets().read_secret(name);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    co_return co_await rt::run_blocking(std::move(work));
}

rt::awaitable<void> store_secret(const SyncService& service, std::string name, std::string secret) {
    auto work = [&service, name = std::move(name), secret = std::move(secret)] {
        // Unlike the other tasks, this one catches nothing, so a failed save is not mistaken for a
        // stored secret.
        service.secrets().store_secret(name, secret);
    };
    co_await rt::run_blocking(std::move(work));
}

rt::awaitable<void> delete_secret_quietly(const SyncService& service, std::string name) {
    auto work = [&service, name = std::move(name)] {
        try {
            service.secrets().delete_secret(name);
        } catch (const std::exception&) {}
    };
    co_await rt::run_blocking(std::move(work));
}

}  // namespace av::plans
