// The backup side's shared state, made once at start-up and registered as managed state: the open
// plan store behind its mutex, the secret store of plan secrets and backup keys, the helper-program
// folders, and the time of the last automatic report attempt.
//
// The store's mutex is held across a whole change, the file write and its fsync included; so that
// no runtime thread waits on a disk, asynchronous callers go through `with_store_async`, which
// runs the holder on a blocking worker.
#pragma once
#include "backup/plans/store.hpp"
#include "credentials/keychain.hpp"
#include "platform/runtime/runtime.hpp"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <type_traits>

namespace av::plans {

class SyncService {
public:
    // Opens and locks "sync.json" in `data_dir` (a failure leaves the store unavailable, logged),
    // converts the earlier version's saved jobs once, and opens the secret store "ambrel-data".
    // Never fails.
    SyncService(std::filesystem::path data_dir, std::optional<std::filesystem::path> db_tools_dir, bool portable);
    SyncService(const SyncService&) = delete;
    SyncService& operator=(const SyncService&) = delete;

    const std::filesystem::path& data_dir() const { return data_dir_; }
    const std::optional<std::filesystem::path>& db_tools_dir() const { return db_tools_dir_; }
    const std::optional<std::filesystem::path>& collector_dir() const { return collector_dir_; }
    const Keychain& secrets() const { return secrets_; }

    // Runs `fn(SyncStore&)` while holding the store. Blocks.
    template <typename F>
    auto with_store(F&& fn) -> std::invoke_result_t<F, SyncStore&> {
        std::lock_guard lock(store_mutex_);
        return fn(store_);
    }

    // The same on a blocking worker, for tasks of the runtime.
    template <typename F>
    rt::awaitable<std::invoke_result_t<F, SyncStore&>> with_store_async(F fn) {
        auto work = [this, fn = std::move(fn)]() mutable { return with_store(fn); };
        co_return co_await rt::run_blocking(std::move(work));
    }

    // Runs `fn(const SyncData&)` on the current document; throws the load error when unavailable.
    template <typename F>
    auto read(F&& fn) -> std::invoke_result_t<F, const SyncData&> {
        std::lock_guard lock(store_mutex_);
        return fn(store_.data());
    }

    std::optional<std::int64_t> last_report_attempt() const;
    void set_last_report_attempt(std::int64_t at);

private:
    std::filesystem::path data_dir_;
    std::optional<std::filesystem::path> db_tools_dir_;
    std::optional<std::filesystem::path> collector_dir_;
    Keychain secrets_;
    std::mutex store_mutex_;
    SyncStore store_;
    mutable std::mutex report_mutex_;
    std::optional<std::int64_t> last_report_attempt_;
};

}  // namespace av::plans
