/*
 * Creates and clears folders that only their owner can enter, turning failures into AppError
 * except in the final cleanup. Emptying a folder removes the whole tree and then goes through the
 * same creation step, so both routes end with the same mode.
 */
#include "base/private_folder.hpp"

#include "base/error.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace av {

void make_private_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    if (folder.has_parent_path()) {
        std::filesystem::create_directories(folder.parent_path(), ec);
        if (ec) throw AppError::from_error_code(ec);
    }
    // Made with the mode at once, so there is no moment in which others could enter it.
    if (::mkdir(folder.c_str(), 0700) == 0) return;
    if (errno != EEXIST) throw AppError::from_errno(errno);
    // Something was already there and mkdir left its mode alone, so 0700 is set explicitly.
    if (::chmod(folder.c_str(), 0700) != 0) throw AppError::from_errno(errno);
}

void make_empty_private_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) throw AppError::from_error_code(ec);
    make_private_folder(folder);
}

void remove_work_folder(const std::filesystem::path& folder) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

}  // namespace av
