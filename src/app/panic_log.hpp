// The record of the last fatal internal error ("panic.log" in the per-user application folder) and
// where the page finds it and the log file.
#pragma once
#include "platform/json/json.hpp"
#include "storage_dir.hpp"

#include <filesystem>
#include <optional>
#include <source_location>
#include <string_view>

namespace av {

std::filesystem::path panic_log_path(const std::filesystem::path& app_data_dir);

// Makes `write_panic_log` the handler of fatal internal errors: uncaught exceptions and the crash
// signals SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT. "panic.log" goes into `app_data_dir` (nothing
// is written when it is unknown). The process still ends as it would have without the handler.
void install_panic_handler(const std::optional<std::filesystem::path>& app_data_dir);

// Writes "Panic at {location}: {diagnostic}\nBacktrace:\n{backtrace}" (an empty location reads
// "unknown location") to the error log and into "panic.log", replacing its content. Never fails.
void write_panic_log(std::string_view location, std::string_view diagnostic);

// Stops the process on a broken internal invariant, recording where it happened.
[[noreturn]] void fatal_error(std::string_view message, std::source_location where = std::source_location::current());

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
