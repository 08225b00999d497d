// Log records with module-path targets ("ambrel_data_lib::tls"). All targets share one set of
// sinks: standard error until `init_log_file` adds the log file.
#pragma once
#include <spdlog/logger.h>

#include <filesystem>
#include <memory>
#include <string_view>

namespace av::log {

// The program's own target, for what belongs to no module.
inline constexpr std::string_view kAppTarget = "ambrel_data_lib";

// The level a value of the environment variable AMBREL_LOG asks for: Debug for "debug" (any
// case), Info for anything else or none. No line at any level carries a secret.
spdlog::level::level_enum level_named(const char* value);

// The logger of one target; created on first use, at the level of AMBREL_LOG as the process
// started (Info by default).
std::shared_ptr<spdlog::logger> target(std::string_view name);

// Adds a sink to every existing and future target (the log file, a test capture).
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

// The log file inside the log folder: the package name followed by ".log".
std::filesystem::path log_file_path(const std::filesystem::path& log_dir);

// Adds the log file in `log_dir` (created with its parents): records at the targets' level and
// above, rotated at
// 5 MiB with three older files kept. Throws AppError (IoError) when it cannot be opened.
void init_log_file(const std::filesystem::path& log_dir);

}  // namespace av::log
