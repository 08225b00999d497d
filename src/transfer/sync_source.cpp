/*
 * Opens files below a sync folder, hashes them, and makes the checked copy that an upload sends.
 * recheck_sync_source ties the steps together: it opens the root, walks to the file with
 * open_sync_file, and has hash_sync_file write the same bytes to a spool that it feeds to the
 * digests. The copy is handed out only if size and SHA-256 match the preview, so later edits to
 * the source cannot alter what is uploaded. check_sync_source_identity is a separate test of the
 * profile and the run.
 */
#include "transfer/sync_source.hpp"

#include "base/error.hpp"
#include "base/sha256.hpp"
#include "storage/client.hpp"
#include "transfer/local_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace av {
namespace fs = std::filesystem;
namespace {

constexpr const char* kReadTimedOut = "Local sync scan timed out. Choose a smaller folder.";
constexpr const char* kChanged = "Local file changed since preview. Preview the folder again before syncing.";

bool only_normal_components(const fs::path& relative) {
    if (relative.empty() || relative.is_absolute()) return false;
    // Refuses "a/../b", and also "a/", whose last component is empty.
    for (const auto& part : relative)
        if (part.empty() || part == "." || part == "..") return false;
    return true;
}

}  // namespace

UniqueFd open_sync_file(int root, const fs::path& relative) {
    if (!only_normal_components(relative)) throw AppError::io("Invalid relative sync path");
    struct stat st {};
    // The folders on the way are opened without following links, then the last name is looked at
    // as it is before it is opened.
    UniqueFd parent = open_below(root, relative.parent_path(), WalkBelow::OpenFile);
    if (relative.has_parent_path()) {
        // open_below opened the last folder for reading; make sure it is a folder.
        if (::fstat(parent.get(), &st) != 0) throw AppError::from_errno(errno);
        if (!S_ISDIR(st.st_mode)) throw AppError::io("Sync accepts regular files only");
    }
    const auto name = relative.filename();
    // Looked at before opening, because opening a FIFO for reading could block until a writer
    // appears. The name can be replaced between the two calls, so the fstat on the opened
    // descriptor below checks the type again, and O_NOFOLLOW refuses a link put there meanwhile.
    if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw AppError::from_errno(errno);
    if (!S_ISREG(st.st_mode)) throw AppError::io("Sync accepts regular files only");
    UniqueFd file(::openat(parent.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file) throw AppError::from_errno(errno);
    if (::fstat(file.get(), &st) != 0) throw AppError::from_errno(errno);
    if (!S_ISREG(st.st_mode)) throw AppError::io("Sync source is not a regular file");
    return file;
}

HashedFile hash_sync_file(UniqueFd file, SpoolFile* copy, std::chrono::steady_clock::time_point deadline) {
    if (std::chrono::steady_clock::now() > deadline) throw AppError::io(kReadTimedOut);
    Sha256 sha256;
    Md5 md5;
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
        sha256.update(piece);
        md5.update(piece);
        if (copy) copy->write(piece);
        count += piece.size();
        // The deadline is tested between reads of at most 1 MiB; it does not interrupt a read that
        // is already waiting.
        if (std::chrono::steady_clock::now() > deadline) throw AppError::io(kReadTimedOut);
    }
    return {sha256.hex(), count, md5.hex()};
}

void check_sync_source_identity(const SyncSource& source, const Profile& profile) {
    // Either condition alone refuses the job: an equal profile key does not help a source from an
    // earlier run.
    if (!source.made_this_run || profile_client_key(profile) != source.profile_identity)
        throw AppError::config("Sync profile settings changed or the app restarted. Create a fresh preview.");
}

SpoolFile recheck_sync_source(const SyncSource& source) {
    UniqueFd root(::open(source.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) throw AppError::from_errno(errno);
    SpoolFile copy = SpoolFile::create();
    auto hashed = hash_sync_file(open_sync_file(root.get(), source.relative), &copy,
                                 std::chrono::steady_clock::now() + std::chrono::seconds(300));
    copy.close();
    // Throwing here destroys the local spool, which removes the copy that did not match.
    if (hashed.size != source.size || hashed.sha256 != source.sha256) throw AppError::io(kChanged);
    return copy;
}

}  // namespace av
