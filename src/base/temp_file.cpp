#include "base/temp_file.hpp"

#include "base/error.hpp"
#include "base/logging.hpp"
#include "base/unique_fd.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace av {
namespace fs = std::filesystem;
namespace {

// Writes everything; the errno of the failing write, or 0.
int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

// The rename is only durable once the folder's entry is on the disk too. The new content is in
// place either way, so a failure here is only worth a warning.
void sync_folder(const fs::path& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0)
        log::target(log::kAppTarget)
            ->warn("Could not flush the folder {} to the disk: {}", dir.string(), os_error_text(errno));
}

}  // namespace

void create_temp_file_beside(const fs::path& target, std::string_view bytes) {
    fs::path dir = target.has_filename() ? target.parent_path() : fs::path();
    if (dir.empty()) throw AppError::io("Missing storage directory");

    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw AppError::from_error_code(ec);

    std::string tmp = (dir / ".tmpXXXXXX").string();
    UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));  // exclusive, mode 0600
    if (fd.get() < 0) throw AppError::from_errno(errno);

    auto fail = [&](int err, const std::string& suffix) {
        ::unlink(tmp.c_str());
        return AppError::io(os_error_text(err) + suffix);
    };
    if (int err = write_all(fd.get(), bytes)) throw fail(err, " at path " + tmp);
    if (::fsync(fd.get()) != 0) throw fail(errno, "");
    if (::rename(tmp.c_str(), target.c_str()) != 0) throw fail(errno, "");
    sync_folder(dir);
}

void write_file_in_place(const fs::path& path, std::string_view bytes) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0) throw AppError::from_errno(errno);
    if (int err = write_all(fd.get(), bytes)) throw AppError::from_errno(err);
    if (fd.close() != 0) throw AppError::from_errno(errno);
}

}  // namespace av
