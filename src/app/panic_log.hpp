// Where the page finds the log file and "panic.log".
#pragma once
#include "app/storage_dir.hpp"
#include "base/json.hpp"
#include "base/panic.hpp"

#include <filesystem>
#include <optional>
#include <source_location>
#include <string_view>

namespace av {

struct LogFileInfo {
    std::filesystem::path log_file_path;
    std::filesystem::path log_dir_path;
    std::filesystem::path panic_log_path;
    bool panic_log_exists = false;

    Json to_json() const;
};

// Where the log file and "panic.log" are; reads only. Throws TextError when a per-user folder
// cannot be determined.
LogFileInfo get_log_file_info(const EnvLookup& env = process_env);

}  // namespace av
