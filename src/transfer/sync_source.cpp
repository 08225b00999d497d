#include "transfer/sync_source.hpp"

#include "error.hpp"
#include "s3/client.hpp"
#include "transfer/sha256.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

namespace av {
namespace {

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Opens `relative` below the folder `root`, following no symbolic link on the way.
int open_below(int root, const std::filesystem::path& relative) {
    int current = ::fcntl(root, F_DUPFD_CLOEXEC, 0);
    if (current < 0) throw AppError::from_errno(errno);
    auto last = std::prev(relative.end());
    for (auto it = relative.begin(); it != relative.end(); ++it) {
        int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (it == last ? 0 : O_DIRECTORY);
        int next = ::openat(current, it->c_str(), flags);
        int err = errno;
        ::close(current);
        if (next < 0) throw AppError::from_errno(err);
        current = next;
    }
    return current;
}

}  // namespace

void check_sync_source_identity(const SyncSource& source, const Profile& profile) {
    if (!source.made_this_run || profile_client_key(profile) != source.profile_identity)
        throw AppError::config("Sync profile settings changed or the app restarted. Create a fresh preview.");
}

SpoolFile recheck_sync_source(const SyncSource& source) {
    Fd root(::open(source.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) throw AppError::from_errno(errno);
    SpoolFile copy = SpoolFile::create();
    Fd file(open_below(root.get(), source.relative));
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) throw AppError::from_errno(errno);
    if (!S_ISREG(st.st_mode)) throw AppError::io("Local file changed since preview. Preview the folder again before syncing.");

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    Sha256 digest;
    std::uint64_t count = 0;
    std::vector<char> buffer(1 << 20);
    for (;;) {
        ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw AppError::from_errno(errno);
        }
        if (n == 0) break;
        std::string_view piece(buffer.data(), static_cast<std::size_t>(n));
        digest.update(piece);
        copy.write(piece);
        count += piece.size();
        if (std::chrono::steady_clock::now() > deadline)
            throw AppError::io("Local sync scan timed out. Choose a smaller folder.");
    }
    copy.close();
    if (count != source.size || digest.hex() != source.sha256)
        throw AppError::io("Local file changed since preview. Preview the folder again before syncing.");
    return copy;
}

}  // namespace av
