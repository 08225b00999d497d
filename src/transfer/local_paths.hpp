// Local paths of uploads and downloads: the parent-reference check, the folder scan of a folder
// upload, and the relative path that an object key below a downloaded folder becomes.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace av {

// IoError "Invalid path: contains parent directory reference" for a ".." component. Nothing else
// is checked: the path is not resolved and need not exist.
void check_local_path(const std::filesystem::path& path);

struct ScannedFile {
    std::filesystem::path local_path;
    std::uint64_t size = 0;
    std::string key;
};

// Every regular file below `root` (no symbolic link followed: any link refuses the whole scan),
// in the order the file system lists them. Each key is `prefix` followed by the file's path below
// the folder's parent, so it begins with the folder's own name. At most 100,000 files. Blocking.
std::vector<ScannedFile> scan_upload_folder(const std::filesystem::path& root, const std::string& prefix);

// The local path of an object key below a downloaded folder: plain names only; IoError
// "Invalid object key for folder download: '{}'" otherwise.
std::filesystem::path relative_download_path(std::string_view key);

}  // namespace av
