#include "transfer/sync_source.hpp"

#include "base/error.hpp"
#include "storage/client.hpp"
#include "transfer/local_paths.hpp"
#include "base/sha256.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

namespace av {

void check_sync_source_identity(const SyncSource& source, const Profile& profile) {
    if (!source.made_this_run || profile_client_key(profile) != source.profile_identity)
        throw AppError::config("Sync profile settings changed or the app restarted. Create a fresh preview.");
}

SpoolFile recheck_sync_source(const SyncSource& source) {
    UniqueFd root(::open(source.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) throw AppError::from_errno(errno);
    SpoolFile copy = SpoolFile::create();
    UniqueFd file = open_below(root.get(), source.relative, WalkBelow::OpenFile);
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
