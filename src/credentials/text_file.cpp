/*
 * Reads a store whole into memory and turns system errors into AppError. A missing file makes
 * read_text_file throw, so callers for whom absence is normal ask has_readable_metadata first.
 */
#include "credentials/text_file.hpp"

#include "base/error.hpp"
#include "base/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace av {

bool has_readable_metadata(const std::filesystem::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

std::string read_text_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw AppError::from_errno(errno);
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, as close may change errno.
            int err = errno;
            ::close(fd);
            throw AppError::from_errno(err);
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Checked on the whole text, since a character may be split between two reads.
    if (!is_valid_utf8(text)) throw AppError::io("stream did not contain valid UTF-8");
    return text;
}

}  // namespace av
