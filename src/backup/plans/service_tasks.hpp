// The backup service as a runtime task reaches it: the managed state of the application, a read
// of the plan store and the keyring calls, each on a blocking worker.
#pragma once
#include "backup/plans/service.hpp"
#include "platform/runtime/runtime.hpp"

#include <optional>
#include <string>
#include <type_traits>

namespace av {
class App;
}

namespace av::plans {

SyncService& sync_service(App& app);

// `fn(const SyncData&)` under the store lock on a blocking worker; the store's load error throws.
template <typename F>
auto read_store(SyncService& service, F fn) -> rt::awaitable<std::invoke_result_t<F, const SyncData&>> {
    auto work = [fn = std::move(fn)](SyncStore& store) mutable { return fn(store.data()); };
    co_return co_await service.with_store_async(std::move(work));
}

// Reads and presence checks treat every failure as a missing entry; deletions ignore failures.
rt::awaitable<bool> has_secret(const SyncService& service, std::string name);
rt::awaitable<std::optional<std::string>> read_secret(const SyncService& service, std::string name);
rt::awaitable<void> store_secret(const SyncService& service, std::string name, std::string secret);
rt::awaitable<void> delete_secret_quietly(const SyncService& service, std::string name);

}  // namespace av::plans
