// The plan store "sync.json" with its lock file "sync.lock": opened once per process, refused as a
// whole when it cannot be read (and then never written, so a damaged or newer file stays as it
// was), changed only through `update`, which writes the whole document atomically before the new
// state becomes current.
#pragma once
#include "backup/plans/records.hpp"
#include "base/error.hpp"
#include "base/unique_fd.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace av::plans {

inline constexpr std::size_t kMaxStoreBytes = 33554432;  // 32 MiB, read and written
inline constexpr std::size_t kMaxHistory = 300;

class SyncStore {
public:
    // Opens and locks the store at `path` ("sync.json"). Throws AppError with the text that the
    // unavailable store keeps.
    static SyncStore open(const std::filesystem::path& path);
    // A store that refuses every read and change with `error`.
    static SyncStore unavailable(std::filesystem::path path, std::string error);

    const std::filesystem::path& path() const { return path_; }
    const std::optional<std::string>& load_error() const { return load_error_; }
    bool available() const { return !load_error_; }
    // This process holds the lock: no other copy of the program works on these plans.
    bool holds_lock() const { return lock_.get() >= 0; }

    // The document; throws AppError (Sync) with the load error when the store is unavailable.
    const SyncData& data() const;

    // Applies `change` (SyncData& → result) to a copy; when it returns, writes the copy and only
    // then makes it current. A change that throws, a document over the limit or a failed write
    // leave both the file and the current document as they were.
    template <typename F>
    auto update(F&& change) -> std::invoke_result_t<F, SyncData&> {
        if (load_error_) throw AppError::sync(*load_error_);
        SyncData next = data_;
        if constexpr (std::is_void_v<std::invoke_result_t<F, SyncData&>>) {
            change(next);
            commit(std::move(next));
        } else {
            auto result = change(next);
            commit(std::move(next));
            return result;
        }
    }

private:
    SyncStore(std::filesystem::path path, SyncData data, std::optional<std::string> load_error, UniqueFd lock);
    void commit(SyncData next);

    std::filesystem::path path_;
    SyncData data_;
    std::optional<std::string> load_error_;
    UniqueFd lock_;
};

// Puts a run into the history: a record with the same id is replaced where it stands, a new one
// is appended; the oldest records beyond 300 are dropped.
void upsert_history(SyncData& data, RunRecord record);

}  // namespace av::plans
