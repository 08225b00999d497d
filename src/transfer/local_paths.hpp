// Local paths of uploads and downloads: the parent-reference check, the folder scan of a folder
// upload, the relative path that an object key below a downloaded folder becomes, and the walk
// below an opened folder that follows no link.
#pragma once
#include "base/unique_fd.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace av {

// IoError "Invalid path: contains parent directory reference" for a ".." component. Nothing else
// is checked: the path is not resolved and need not exist.
void check_local_path(const std::filesystem::path& path);

// The path without trailing separators: "/home/u/photos/" names the folder photos. The root stays.
std::filesystem::path without_trailing_separators(std::filesystem::path path);

// Where the scan of a folder upload found a file: the chosen folder's parent, the path below it and
// the file's identity then. The upload opens the file by the same walk and refuses another file, so
// a link or a different file put in its place after the scan is never read.
struct ScannedOrigin {
    std::filesystem::path base;
    std::filesystem::path relative;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

struct ScannedFile {
    std::filesystem::path local_path;
    std::uint64_t size = 0;
    std::string key;
    std::shared_ptr<const ScannedOrigin> origin;
};

// Every regular file below `root` (no symbolic link followed: any link refuses the whole scan),
// in the order the file system lists them. Each key is `prefix` followed by the file's path below
// the folder's parent, so it begins with the folder's own name. At most 100,000 files. Blocking.
std::vector<ScannedFile> scan_upload_folder(const std::filesystem::path& root, const std::string& prefix);

// The local path of an object key below a downloaded folder. Empty segments ("a//b") fold away;
// a backslash or a "C:" is an ordinary Linux name. None for a key no file can safely stand for:
// a "." or ".." segment, a NUL byte, a key ending in "/", or nothing left after folding.
std::optional<std::filesystem::path> relative_download_path(std::string_view key);

enum class WalkBelow {
    OpenFile,       // every component but the last is an existing folder; the last is opened to read
    MakingFolders,  // every component is a folder, made when missing
};

// Opens `relative` below the open folder `root`, following no symbolic link on the way, so that a
// name cannot lead outside `root`. An empty `relative` gives `root` again. The system's error
// (AppError) otherwise. Blocking.
UniqueFd open_below(int root, const std::filesystem::path& relative, WalkBelow walk);

// Opens an upload's file to read. With the origin of a folder scan: by the walk below the scanned
// folder, and only the very file scanned (IoError "… was replaced after the folder was scanned…"
// otherwise); without one: the path as given. The system's error (AppError) otherwise. Blocking.
UniqueFd open_upload_source(const std::filesystem::path& path, const ScannedOrigin* origin);

}  // namespace av
