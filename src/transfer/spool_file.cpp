/*
 * Creates, fills and removes temporary files, each owned by one SpoolFile through its descriptor
 * and path. The folder is shared by the process under a mutex, and create reads it anew for each
 * file. A spool is written, then closed, and its path stays usable until the destructor unlinks
 * it.
 */
#include "transfer/spool_file.hpp"

#include "base/error.hpp"
#include "base/private_folder.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

namespace av {
namespace {

std::mutex g_folder_mutex;
std::filesystem::path g_folder;

std::filesystem::path spool_folder() {
    std::lock_guard lock(g_folder_mutex);
    if (!g_folder.empty()) return g_folder;
    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec);
    return ec ? std::filesystem::path("/tmp") : dir;
}

}  // namespace

void use_spool_folder(const std::filesystem::path& folder) {
    make_private_folder(folder);
    // Errors while listing or removing leftovers are ignored. The sweep goes by name alone, so it
    // must run before any spool is created in this folder, or it would unlink files in use.
    std::error_code ec;
    // Whatever is there was left by an earlier run that ended without removing its files.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        if (entry.path().filename().string().starts_with(".tmp")) std::filesystem::remove(entry.path(), ec);
    std::lock_guard lock(g_folder_mutex);
    g_folder = folder;
}

SpoolFile SpoolFile::create() {
    auto dir = spool_folder();
    std::string name = (dir / ".tmpXXXXXX").string();
    SpoolFile spool;
    // mkostemp replaces the X characters inside the string, so the path is taken from it only
    // afterwards.
    spool.fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (spool.fd_ < 0) throw AppError::from_errno(errno);
    spool.path_ = name;
    return spool;
}

SpoolFile::~SpoolFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
}

SpoolFile::SpoolFile(SpoolFile&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) {
    // The source gives up both members, so its destructor neither closes nor unlinks the file.
    other.fd_ = -1;
    other.path_.clear();
}

void SpoolFile::write(std::string_view bytes) {
    if (fd_ < 0) throw AppError::io("The temporary file is closed");
    while (!bytes.empty()) {
        // A write may take only part of the bytes; the loop sends the rest.
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw AppError::from_errno(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void SpoolFile::truncate() {
    if (fd_ < 0) throw AppError::io("The temporary file is closed");
    // ftruncate leaves the write offset where it was; without the seek the next write would leave
    // a gap of zeros at the start.
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) < 0) throw AppError::from_errno(errno);
}

void SpoolFile::close() {
    if (fd_ < 0) return;
    int rc = ::close(fd_);
    // Cleared before the throw, so the destructor does not close the same number again.
    fd_ = -1;
    if (rc != 0) throw AppError::from_errno(errno);
}

std::uint64_t SpoolFile::size() const {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) throw AppError::from_errno(errno);
    return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace av
