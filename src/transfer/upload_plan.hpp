// A selection of local files and folders turned into a flat upload plan: one entry per file with
// the object key it will get and, for files from a selected folder, the folder's group. Reads the
// local file system only (run it on a blocking worker); the callers queue the jobs.
#pragma once
#include <cstdint>
#include "transfer/local_paths.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace av {

struct UploadPlanEntry {
    std::filesystem::path local_path;
    std::string key;
    std::optional<std::string> group_id;  // one UUID per selected folder
    std::string group_label;              // "s3://{bucket}/{prefix}{folder name}"; empty for single files
    std::uint64_t size = 0;
    std::shared_ptr<const ScannedOrigin> origin;  // the very file planned, opened without links
};

// Files give prefix + their name; folders every file below them (scan_upload_folder). IoError for
// an unreadable path, a selected symbolic link, a name that is not UTF-8 or two files with one key;
// ConfigError past 100,000 files. No partial plan.
std::vector<UploadPlanEntry> plan_upload_paths(const std::vector<std::filesystem::path>& paths,
                                               const std::string& prefix, const std::string& bucket);

}  // namespace av
