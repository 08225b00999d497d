/*
 * Makes and removes per-test folders, picks the folder for kept artifacts, and reads or writes
 * small files. Failing to make a folder or read a mode throws, while unreadable files give empty
 * results and removal errors are dropped.
 */
#include "temp_dir.hpp"

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>

namespace av::test {

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path()) {}

TempDir::TempDir(const std::filesystem::path& under) {
    std::filesystem::create_directories(under);
    std::string pattern = (under / "av-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real folder name
    // afterwards.
    if (!mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path artifacts_dir() {
    // A variable that is set but empty counts as unset.
    if (const char* given = std::getenv("AV_ARTIFACTS_DIR"); given && *given) {
        std::filesystem::create_directories(given);
        return given;
    }
    const passwd* pw = ::getpwuid(::geteuid());
    const std::string user = pw ? pw->pw_name : std::to_string(::geteuid());
    const auto dir = std::filesystem::temp_directory_path() / ("ambervault-tests-of-" + user);
    // EEXIST is accepted because an earlier run may have made the folder; the lstat check below
    // then decides.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::system_error(errno, std::generic_category(), dir.string());
    // A shared temp folder: another user's folder (or link) of that name is never written into.
    struct stat st {};
    // lstat does not follow links, so a link fails S_ISDIR even when it points to this user's own
    // folder.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        throw std::runtime_error(dir.string() + " is not a folder of this user's; set AV_ARTIFACTS_DIR");
    return dir;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> lines_of(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

unsigned mode_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), path.string());
    // Keeps only the nine rwx bits: 0100600 gives 0600, and setuid, setgid and sticky are dropped.
    return st.st_mode & 0777;
}

void write_script(const std::filesystem::path& path, const std::string& body) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

}  // namespace av::test
