// The transfer journal "transfers.json": reading it back at start-up (a damaged or unreadable file
// is set aside, never overwritten), the rules applied to the jobs read, the cap on finished jobs,
// and the writer that coalesces saves so that a busy queue does not rewrite the file per change.
#pragma once
#include "platform/runtime/runtime.hpp"
#include "transfer/records.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace av {

inline constexpr const char* kInterruptedDownloadText =
    "Interrupted when the app closed. Queue the download again to choose its destination.";
inline constexpr const char* kInterruptedUploadText =
    "Interrupted when the app closed. Check the destination before retrying; existing objects will not be replaced.";

// Reads the journal. No file: no jobs. A file that cannot be read or parsed is renamed
// "transfers.invalid-{uuid}.json" beside it and logged; then no jobs. Throws AppError (IoError)
// only when such a file cannot be set aside, in which case nothing may be saved over it.
std::vector<TransferJob> read_transfer_journal(const std::filesystem::path& path);

// Start-up rules for the jobs read: speeds back to 0; unfinished plain uploads with a multipart
// record become Pending again (their ids are answered, in file order); every other unfinished job
// becomes Failed with the interruption text of its type, finished at `now_ms`.
std::vector<std::string> recover_interrupted_jobs(std::vector<TransferJob>& jobs, std::int64_t now_ms);

// Removes the oldest finished jobs beyond `keep` (by finished_at, else created_at; ties by id),
// except those that still keep a multipart upload on the server: they stay, and are answered, until
// that upload is aborted, so that no upload is left with no job to name it.
std::vector<TransferJob> cap_finished_jobs(std::map<std::string, TransferJob>& jobs, std::size_t keep);

// Writes the journal from a background task. Saves asked for while a write runs are gathered into
// the next write; a save can be awaited for its outcome.
class JournalWriter : public std::enable_shared_from_this<JournalWriter> {
public:
    // Answers the bytes to write; called on the writer task (it may throw AppError).
    using Snapshot = std::function<std::string()>;

    explicit JournalWriter(Snapshot snapshot);

    // The file to write; until it is set, saves succeed without writing.
    void set_path(std::optional<std::filesystem::path> path);
    // Asks for a save; a failure of the write that covers it is logged.
    void request();
    // Asks for a save and waits for the write that covers it; throws its error.
    rt::awaitable<void> save();
    // Waits until every save asked for so far is written (errors are not reported here).
    rt::awaitable<void> flush();

    // Writes so far and their total size (benchmarks, tests).
    std::uint64_t writes() const;
    std::uint64_t bytes_written() const;

private:
    struct Waiter;
    std::shared_ptr<Waiter> enqueue(bool logged, bool count_request);
    // Writes while saves are asked for; `self` keeps the writer alive meanwhile.
    rt::awaitable<void> write_loop(std::shared_ptr<JournalWriter> self);

    Snapshot snapshot_;
    mutable std::mutex mutex_;
    std::optional<std::filesystem::path> path_;
    std::uint64_t requested_ = 0;
    std::uint64_t written_ = 0;
    bool running_ = false;
    bool log_failure_ = false;
    std::vector<std::pair<std::uint64_t, std::shared_ptr<Waiter>>> waiters_;
    std::uint64_t writes_ = 0;
    std::uint64_t bytes_ = 0;
};

}  // namespace av
