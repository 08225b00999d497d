/*
 * Gathers the log and panic file locations from the per-user folders and converts them to JSON
 * with the paths as plain strings.
 */
#include "app/panic_log.hpp"

#include "base/error.hpp"
#include "base/logging.hpp"

#include <system_error>

namespace av {
namespace fs = std::filesystem;

Json LogFileInfo::to_json() const {
    return Json{{"log_file_path", log_file_path.string()},
                {"log_dir_path", log_dir_path.string()},
                {"panic_log_path", panic_log_path.string()},
                {"panic_log_exists", panic_log_exists}};
}

LogFileInfo get_log_file_info(const EnvLookup& env) {
    auto log_dir = app_log_dir(env);
    auto data_dir = app_data_dir(env);
    // Both folders are required: if either is unknown, no partial result is returned.
    if (!log_dir || !data_dir)
        throw TextError("The per-user folders could not be determined: the home folder is unknown.");
    LogFileInfo info;
    info.log_dir_path = *log_dir;
    info.log_file_path = log::log_file_path(*log_dir);
    info.panic_log_path = panic_log_path(*data_dir);
    std::error_code ec;
    // With the error code form, a failed check does not throw and reads as "does not exist".
    info.panic_log_exists = fs::exists(info.panic_log_path, ec);
    return info;
}

}  // namespace av
