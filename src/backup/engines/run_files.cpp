/*
 * Creates the short-lived private files of a run and clears away those a dead run left. `create`
 * makes the folder, opens an unused name exclusively, wraps it in a shared handle and only then
 * writes, so a failed write removes the file again. The sweep knows files by name prefix alone, so
 * a prefix passed to `create` must be in `kStalePrefixes` for its leftovers to be found. It cannot
 * tell a live file from a stale one and so must finish before a run starts.
 */
#include "backup/engines/run_files.hpp"

#include "base/error.hpp"
#include "base/private_folder.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <random>

namespace av::backup {
namespace fs = std::filesystem;

namespace {

std::string random_name_part() {
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // One generator per thread, so concurrent calls need no lock.
    thread_local std::mt19937_64 engine{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string out(6, ' ');
    for (auto& c : out) c = alphabet[pick(engine)];
    return out;
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw AppError::from_errno(errno);
        }
        // A write may take only part of the bytes; the loop goes on with the rest.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The database tools' password files ("pgpass-", "mysql-", "mongo-") among them: a killed run
// would otherwise leave a password on disk for good.
constexpr std::array<std::string_view, 10> kStalePrefixes = {
    "run-",       "known-hosts-",      "run-marker-", "verify-", "restic-rclone-",
    "copy-list-", "encrypted-marker-", "pgpass-",     "mysql-",  "mongo-"};

}  // namespace

fs::path run_files_dir(const fs::path& storage_dir) { return storage_dir / "sync-run"; }

RunFileHandle RunFile::create(const fs::path& dir, std::string_view prefix, std::string_view suffix,
                              std::string_view content) {
    make_private_folder(dir);
    // Only a taken name (EEXIST) leads to another try; other errors end the call at once. 62
    // characters in 6 places give about 57 billion names.
    for (int attempt = 0; attempt < 65536; ++attempt) {
        fs::path path = dir / (std::string(prefix) + random_name_part() + std::string(suffix));
        int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (raw < 0) {
            if (errno == EEXIST) continue;
            throw AppError::from_errno(errno);
        }
        UniqueFd fd(raw);
        RunFileHandle handle(new RunFile(path));  // deletes the file again on any failure below
        // The umask filters the mode given to `open`: 0277 would leave 0400. This sets exactly
        // 0600 before any content is written.
        if (::fchmod(fd.get(), 0600) != 0) throw AppError::from_errno(errno);
        write_all(fd.get(), content);
        // `release` gives up ownership first, so the descriptor is not closed twice. The result is
        // checked because `close` can report a late write error.
        if (::close(fd.release()) != 0) throw AppError::from_errno(errno);
        return handle;
    }
    throw AppError::io("too many temporary files exist");
}

RunFile::~RunFile() {
    // The error code overload keeps the destructor from throwing, also when the file is already
    // gone.
    std::error_code ec;
    fs::remove(path_, ec);
}

std::string RunFile::path_text() const { return lossy_utf8(path_.native()); }

void remove_stale_run_files(const fs::path& dir) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        auto name = it->path().filename().native();
        for (auto prefix : kStalePrefixes)
            if (name.starts_with(prefix) && it->is_regular_file(ec)) {
                std::error_code ignored;
                fs::remove(it->path(), ignored);
                break;
            }
    }
}

}  // namespace av::backup
