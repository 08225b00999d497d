// Where downloads write. Every download goes into a private temporary file beside its destination
// and takes the destination's name only through an explicit commit, so a failed, cancelled or
// interrupted download never leaves a half-written file under the user's name. Every path is
// handled relative to an opened base folder, without following symbolic links below it, so a name
// made from an object key cannot lead outside that folder.
//
// Use: open_download_destination (or check_download_destination), then on a blocking worker
// create_download_temp_file, write, finish_download_file, commit_download_temp_file. Errors are
// AppError (IoError) carrying the system's text or the texts below.
#pragma once
#include "base/sha256.hpp"
#include "base/unique_fd.hpp"
#include "platform/runtime/runtime.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace av {

// An open folder; every later operation is relative to it.
class DirectoryHandle {
public:
    explicit DirectoryHandle(UniqueFd fd) : fd_(std::move(fd)) {}
    int fd() const { return fd_.get(); }

private:
    UniqueFd fd_;
};
using SharedDirectory = std::shared_ptr<const DirectoryHandle>;

// Opens a folder chosen by the user (links in its own path are followed); the system's error.
SharedDirectory open_directory_fd(const std::filesystem::path& folder);

// Where one download will be written; kept only in memory on its job.
struct DownloadDestination {
    std::filesystem::path relative_path;  // plain names only
    SharedDirectory directory;
    bool replace = false;
};

// "Invalid download destination" unless the path has at least one component and all are plain
// names (no root, ".", ".." or empty name).
DownloadDestination check_download_destination(SharedDirectory directory, std::filesystem::path relative_path,
                                               bool replace);

// Splits a local file path into its folder ("Choose a download directory" without one) and its
// name ("Choose a download filename" without one) and opens the folder.
DownloadDestination open_download_destination(const std::filesystem::path& local_path, bool replace);

// A download being written: ".ambrel-data-{uuid}" (mode 0600) in the destination's folder, the
// uuid being the job's id for a transfer job, so that the journal still knows the file after a
// crash. Dropped without a commit, it removes the temporary file.
class DownloadTempFile;
DownloadTempFile create_download_temp_file(const DownloadDestination& destination, const std::string& job_id = {});

class DownloadTempFile {
public:
    DownloadTempFile(DownloadTempFile&& other) noexcept;
    DownloadTempFile& operator=(DownloadTempFile&&) = delete;
    DownloadTempFile(const DownloadTempFile&) = delete;
    DownloadTempFile& operator=(const DownloadTempFile&) = delete;
    ~DownloadTempFile();

    // Appends bytes; "Download is closed" once finished. Blocking.
    void write(std::string_view bytes);
    // Writes bytes at their place in the file, for ranges that arrive side by side; "Download is
    // closed" once finished. Blocking; calls for distinct places may overlap in time.
    void write_at(std::uint64_t offset, std::string_view bytes);
    // The pieces one after the other from `offset`, in as few system calls as they allow.
    void write_at(std::uint64_t offset, std::span<const std::string_view> pieces);
    // Adds bytes first..end-1 of what was written to `digest`. Blocking.
    void digest_range(Digest& digest, std::uint64_t first, std::uint64_t end) const;
    // Flushes the data to the disk and closes the writer; "Download is closed" when it is
    // closed already. Blocking.
    void finish();
    bool writing() const { return fd_ >= 0; }

    const std::string& temp_name() const { return temp_name_; }
    const std::string& final_name() const { return final_name_; }

private:
    friend DownloadTempFile create_download_temp_file(const DownloadDestination& destination,
                                                      const std::string& job_id);
    friend void commit_download_temp_file(DownloadTempFile file);
    DownloadTempFile(SharedDirectory parent, std::string temp_name, std::string final_name, int fd, bool replace);
    void discard() noexcept;

    SharedDirectory parent_;
    std::string temp_name_;
    std::string final_name_;
    int fd_ = -1;
    std::uint64_t appended_ = 0;                // where write() goes on
    std::atomic<std::uint64_t> unflushed_ = 0;  // written since the last start of write-back
    bool replace_ = false;
    bool owned_ = true;  // false once moved from or committed
};

// Creates the missing folders of the destination below its base folder, refuses an existing
// destination without the replace flag ("The download destination already exists"), and creates
// the temporary file. Blocking.
// `job_id`: the id of the transfer job writing it (a UUID), or empty for a fresh name.
DownloadTempFile create_download_temp_file(const DownloadDestination& destination, const std::string& job_id);

// Flushes, syncs and closes the temporary file on a blocking worker.
rt::awaitable<void> finish_download_file(DownloadTempFile& file);

// Removes the temporary files that the downloads among `jobs` still Pending or InProgress (as a
// crash left them in the journal) wrote beside their destinations; nothing else. Logged, never
// fails. Blocking.
struct TransferJob;
void remove_partial_downloads(const std::vector<TransferJob>& jobs);

// Gives the finished file its final name in the same folder; without the replace flag an existing
// file of that name is never replaced (the rename fails). "Download has not finished writing"
// while the writer is open. The temporary file is gone afterwards in every case. Blocking.
void commit_download_temp_file(DownloadTempFile file);

}  // namespace av
