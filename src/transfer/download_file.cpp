/*
 * Turns a destination path into checked plain names plus an open folder, writes the bytes to a
 * temporary file there, and renames that file into place. The parent folder's descriptor ties the
 * steps together: creation, commit and cleanup act on it, so they stay in one folder even if its
 * path changes meanwhile. An open fd_ means writing is still allowed; finish() closes it, and the
 * commit refuses a file whose fd_ is open. Leftovers of a dead process are found by rebuilding
 * their names from job ids.
 */
#include "transfer/download_file.hpp"

#include "base/error.hpp"
#include "base/ids.hpp"
#include "base/logging.hpp"
#include "transfer/local_paths.hpp"
#include "transfer/records.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fstream>

namespace av {
namespace fs = std::filesystem;
namespace {

[[noreturn]] void throw_errno() { throw AppError::from_errno(errno); }

// The mode a new file gets from the process mask; read once, without changing the mask.
mode_t file_mode_from_umask() {
    static const mode_t mode = [] {
        std::ifstream status("/proc/self/status");
        std::string line;
        // An Umask line of 0022 is read as octal and gives 0666 & ~022 = 0644, which is also the
        // mode used when the file or the line is missing.
        while (std::getline(status, line))
            if (line.rfind("Umask:", 0) == 0)
                return static_cast<mode_t>(0666 & ~std::stoul(line.substr(6), nullptr, 8));
        return static_cast<mode_t>(0644);
    }();
    return mode;
}

constexpr std::string_view kTempPrefix = ".ambrel-data-";
constexpr std::uint64_t kFlushEvery = 8u << 20;

auto& download_log() {
    static auto logger = log::target("ambrel_data_lib::transfer::download");
    return logger;
}

// A job id that can stand in a file name: the 36-character form of a UUID.
bool is_uuid_text(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // Only lowercase hex digits pass. For any other id create_download_temp_file puts a fresh
        // UUID in the name and remove_partial_downloads skips the job, so both must keep using
        // this test.
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool is_plain_name(const fs::path& component) {
    const auto& name = component.native();
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

SharedDirectory open_directory_fd(const fs::path& folder) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) throw_errno();
    return std::make_shared<const DirectoryHandle>(std::move(fd));
}

DownloadDestination check_download_destination(SharedDirectory directory, fs::path relative_path, bool replace) {
    // Read as components: repeated and trailing separators and inner "." vanish.
    fs::path clean;
    bool first = true;
    for (const auto& component : relative_path) {
        // "a//b/./c/" becomes a/b/c, but a leading "." is not skipped and fails the plain-name
        // test below, as ".." does in any position.
        if (component.empty() || (component == "." && !first)) continue;
        if (!is_plain_name(component) || relative_path.has_root_directory())
            throw AppError::io("Invalid download destination");
        clean /= component;
        first = false;
    }
    if (clean.empty()) throw AppError::io("Invalid download destination");
    return DownloadDestination{std::move(clean), std::move(directory), replace};
}

DownloadDestination open_download_destination(const fs::path& local_path, bool replace) {
    fs::path folder = local_path.parent_path();
    if (folder.empty()) throw AppError::io("Choose a download directory");
    if (!local_path.has_filename()) throw AppError::io("Choose a download filename");
    return check_download_destination(open_directory_fd(folder), local_path.filename(), replace);
}

DownloadTempFile::DownloadTempFile(SharedDirectory parent, std::string temp_name, std::string final_name, int fd,
                                   bool replace)
    : parent_(std::move(parent)), temp_name_(std::move(temp_name)), final_name_(std::move(final_name)), fd_(fd),
      replace_(replace) {}

DownloadTempFile::DownloadTempFile(DownloadTempFile&& other) noexcept
    : parent_(std::move(other.parent_)), temp_name_(std::move(other.temp_name_)),
      final_name_(std::move(other.final_name_)), fd_(other.fd_), appended_(other.appended_),
      unflushed_(other.unflushed_.load()), replace_(other.replace_), owned_(other.owned_) {
    // Disarms the source, whose destructor would otherwise close the descriptor and unlink the
    // file that now belong to the new object.
    other.fd_ = -1;
    other.owned_ = false;
}

DownloadTempFile::~DownloadTempFile() { discard(); }

void DownloadTempFile::discard() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!owned_ || !parent_) return;
    owned_ = false;
    // ENOENT is expected after a successful commit, because the rename has already taken the
    // temporary name away.
    if (::unlinkat(parent_->fd(), temp_name_.c_str(), 0) != 0 && errno != ENOENT)
        download_log()->warn("Could not remove download temporary file: {}", os_error_text(errno));
}

void DownloadTempFile::write(std::string_view bytes) {
    write_at(appended_, bytes);
    // Advanced only once the write succeeded. The counter is not atomic, so calls to write() must
    // not overlap.
    appended_ += bytes.size();
}

void DownloadTempFile::write_at(std::uint64_t offset, std::string_view bytes) {
    write_at(offset, std::span<const std::string_view>(&bytes, 1));
}

void DownloadTempFile::write_at(std::uint64_t offset, std::span<const std::string_view> pieces) {
    if (fd_ < 0) throw AppError::io("Download is closed");
    std::vector<iovec> left;
    // Empty pieces are dropped because a trailing one would never be used up: pwritev would return
    // 0 and the loop below would not end. The cast only satisfies iovec's type; pwritev does not
    // change the buffers.
    for (auto piece : pieces)
        if (!piece.empty()) left.push_back({const_cast<char*>(piece.data()), piece.size()});
    std::uint64_t place = offset;
    std::size_t first = 0;
    while (first < left.size()) {
        const int count = static_cast<int>(std::min<std::size_t>(left.size() - first, IOV_MAX));
        ssize_t n = ::pwritev(fd_, &left[first], count, static_cast<off_t>(place));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno();
        }
        place += static_cast<std::uint64_t>(n);
        // A call may write less than asked. With pieces of 5 and 10 bytes and n = 8, the first is
        // used up and the second moves on by 3 with 7 left, so the next call resumes there at
        // offset + 8.
        for (auto done = static_cast<std::size_t>(n); done > 0;) {
            auto& iov = left[first];
            const std::size_t step = std::min(done, iov.iov_len);
            iov.iov_base = static_cast<char*>(iov.iov_base) + step;
            iov.iov_len -= step;
            done -= step;
            if (iov.iov_len == 0) ++first;
        }
    }
    // Every few MiB what is written starts on its way to the disk, without waiting, so that the
    // sync before the commit finds little left to write. That sync still proves it all written.
    const std::uint64_t written = place - offset;
    // fetch_add returns the count before this call, so 7 MiB pending plus 2 MiB just written
    // passes the 8 MiB mark. Overlapping writers may both pass it or lose some count at the reset,
    // which only shifts when write-back starts.
    if (unflushed_.fetch_add(written) + written >= kFlushEvery) {
        unflushed_ = 0;
        ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
}

void DownloadTempFile::digest_range(Digest& digest, std::uint64_t first, std::uint64_t end) const {
    if (fd_ < 0) throw AppError::io("Download is closed");
    std::string buffer(std::min<std::uint64_t>(end - first, 1u << 20), '\0');
    while (first < end) {
        // pread takes its own offset, so hashing does not disturb writes elsewhere in the file.
        // The range must already be written: a hole would be hashed as zeros, and only a read past
        // the end is reported.
        ssize_t n =
            ::pread(fd_, buffer.data(), std::min<std::uint64_t>(buffer.size(), end - first), static_cast<off_t>(first));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno();
        }
        if (n == 0) throw AppError::io("The download file is shorter than what was written to it");
        digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        first += static_cast<std::uint64_t>(n);
    }
}

void DownloadTempFile::finish() {
    if (fd_ < 0) throw AppError::io("Download is closed");
    // Private while written; the finished file gets the mode any new file of the user gets.
    int rc = ::fchmod(fd_, file_mode_from_umask());
    if (rc == 0) rc = ::fsync(fd_);
    int err = errno;
    int close_rc = ::close(fd_);
    // Cleared even when close fails, so that discard() does not close the same number again after
    // another open has reused it.
    fd_ = -1;
    if (rc != 0) throw AppError::from_errno(err);
    if (close_rc != 0) throw_errno();
}

DownloadTempFile create_download_temp_file(const DownloadDestination& destination, const std::string& job_id) {
    const fs::path& relative = destination.relative_path;
    if (!relative.has_filename()) throw AppError::io("Choose a download filename");
    auto parent = std::make_shared<const DirectoryHandle>(
        open_below(destination.directory->fd(), relative.parent_path(), WalkBelow::MakingFolders));
    const int parent_fd = parent->fd();
    std::string final_name = relative.filename().native();

    // An early refusal that spares the transfer. A file that appears later is caught by
    // RENAME_NOREPLACE in the commit. AT_SYMLINK_NOFOLLOW makes even a dangling link count as
    // existing.
    if (!destination.replace) {
        struct stat st {};
        if (::fstatat(parent_fd, final_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            throw AppError::io("The download destination already exists");
    }
    std::string temp_name = std::string(kTempPrefix) + (is_uuid_text(job_id) ? job_id : new_uuid_v4());
    // O_EXCL fails when the name is taken, so a leftover file of the same job is not written over.
    // O_RDWR is needed because digest_range reads back through this descriptor.
    int fd = ::openat(parent_fd, temp_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw_errno();
    return DownloadTempFile(std::move(parent), std::move(temp_name), std::move(final_name), fd, destination.replace);
}

rt::awaitable<void> finish_download_file(DownloadTempFile& file) {
    try {
        // The lambda holds a reference, so `file` must stay alive until the await ends.
        co_await rt::run_blocking([&file] { file.finish(); });
    } catch (const AppError&) {
        throw;
    } catch (const std::exception&) {
        throw AppError::io("background task failed");
    }
}

// Must run before these jobs start writing again: a live download with the same id uses the same
// name and would lose its file.
void remove_partial_downloads(const std::vector<TransferJob>& jobs) {
    for (const auto& job : jobs) {
        const auto kind = job.status.kind();
        if (job.transfer_type != TransferType::Download || !is_uuid_text(job.id) ||
            (kind != TransferStatus::Kind::Pending && kind != TransferStatus::Kind::InProgress))
            continue;
        const fs::path folder = fs::path(job.local_path).parent_path();
        if (folder.empty()) continue;
        UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir) continue;
        const std::string name = std::string(kTempPrefix) + job.id;
        struct stat st {};
        if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::unlinkat(dir.get(), name.c_str(), 0) == 0)
            download_log()->info("Removed the partial file of an interrupted download: {}", (folder / name).string());
        else if (errno != ENOENT)
            download_log()->warn("Could not remove download temporary file: {}", os_error_text(errno));
    }
}

void commit_download_temp_file(DownloadTempFile file) {
    if (file.writing()) throw AppError::io("Download has not finished writing");
    int dir = file.parent_->fd();
    // renameat replaces an existing file in one atomic step. RENAME_NOREPLACE joins the existence
    // check to the rename and fails with EEXIST, and the destructor of `file` then removes the
    // temporary file.
    int rc = file.replace_ ? ::renameat(dir, file.temp_name_.c_str(), dir, file.final_name_.c_str())
                           : ::renameat2(dir, file.temp_name_.c_str(), dir, file.final_name_.c_str(), RENAME_NOREPLACE);
    if (rc != 0) throw_errno();
    // The new name is only durable once the folder's entry reaches the disk.
    ::fsync(dir);
}

}  // namespace av
