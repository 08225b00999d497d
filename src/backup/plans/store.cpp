/*
 * Holds the plan store in memory and loads it from disk under an exclusive lock. Opening takes the
 * lock first and reads second, so the document cannot change between the two through another
 * process that honours the lock. The result carries either a document or a load error; the error
 * makes every read throw. Changes arrive as a complete new document, which is serialized and
 * size-checked first and becomes current last.
 */
#include "backup/plans/store.hpp"

#include "base/temp_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace av::plans {
namespace fs = std::filesystem;
namespace {

constexpr const char* kUnreadable = "Sync jobs could not be read. Scheduling is off; the file was kept unchanged.";

// The whole file, or nothing when it does not exist. A file over the limit is refused unread.
std::optional<std::string> read_store_file(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::nullopt;
        throw AppError::from_errno(errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw AppError::from_errno(errno);
    // The size is tested before anything is read, so an oversized file costs no memory.
    if (static_cast<std::uint64_t>(st.st_size) > kMaxStoreBytes)
        throw AppError::sync("The sync jobs file is too large to open.");
    std::string text;
    char buffer[65536];
    while (true) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            // A signal may interrupt the read before any byte arrives; the same read is simply
            // tried again.
            if (errno == EINTR) continue;
            throw AppError::from_errno(errno);
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        // The file may have grown since fstat.
        if (text.size() > kMaxStoreBytes) throw AppError::sync("The sync jobs file is too large to open.");
    }
    return text;
}

}  // namespace

SyncStore::SyncStore(fs::path path, SyncData data, std::optional<std::string> load_error, UniqueFd lock)
    : path_(std::move(path)), data_(std::move(data)), load_error_(std::move(load_error)), lock_(std::move(lock)) {}

// The empty descriptor makes `holds_lock` false, and the stored error makes `data` and `update`
// throw, so the empty document is never handed out.
SyncStore SyncStore::unavailable(fs::path path, std::string error) {
    return SyncStore(std::move(path), SyncData{}, std::move(error), UniqueFd());
}

SyncStore SyncStore::open(const fs::path& path) {
    fs::path dir = path.parent_path();
    if (dir.empty()) throw AppError::sync("Missing data directory.");
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw AppError::from_error_code(ec);

    fs::path lock_path = path;
    // "sync.json" gives "sync.lock" in the same folder, so the lock does not depend on the data
    // file existing.
    lock_path.replace_extension("lock");
    UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (lock.get() < 0) throw AppError::from_errno(errno);
    // LOCK_NB fails at once instead of waiting. The lock lives as long as the descriptor, which
    // the returned store owns; any throw below closes it and releases the lock.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0)
        throw AppError::sync("Sync jobs are open in another copy of Ambervault. Close it and restart.");

    auto text = read_store_file(path);
    // A missing file is a normal first start: an empty document, no load error, and the lock kept.
    if (!text) return SyncStore(path, SyncData{}, std::nullopt, std::move(lock));
    SyncData data;
    try {
        data = deserialize_sync_data(*text);
    } catch (const DecodeFailure&) {
        throw AppError::sync(kUnreadable);
    }
    if (data.version != 1) throw AppError::sync("This sync jobs file was written by a newer version of Ambervault.");
    return SyncStore(path, std::move(data), std::nullopt, std::move(lock));
}

const SyncData& SyncStore::data() const {
    if (load_error_) throw AppError::sync(*load_error_);
    return data_;
}

void SyncStore::commit(SyncData next) {
    std::string text = serialize_sync_data(next);
    // This is the limit `read_store_file` applies, so a document too large to be opened again is
    // refused here.
    if (text.size() > kMaxStoreBytes) throw AppError::sync("Sync storage is full. Delete unused jobs or connections.");
    create_temp_file_beside(path_, text);
    data_ = std::move(next);
}

void upsert_history(SyncData& data, RunRecord record) {
    auto& history = data.history;
    auto it = std::find_if(history.begin(), history.end(), [&](const RunRecord& r) { return r.id == record.id; });
    if (it != history.end())
        *it = std::move(record);
    else
        history.push_back(std::move(record));
    // Drops from the front, where the oldest entries stand: 301 records lose the first one. A
    // replaced record keeps its place and so its age in this order.
    if (history.size() > kMaxHistory)
        history.erase(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(history.size() - kMaxHistory));
}

}  // namespace av::plans
