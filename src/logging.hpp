// Log records with module-path targets ("ambrel_data_lib::tls"). All targets share one set of
// sinks: standard error until `init_log_file` adds the log file.
#pragma once
#include <spdlog/logger.h>

#include <filesystem>
#include <memory>
#include <string_view>

namespace av::log {

// The logger of one target; created on first use, level Info.
std::shared_ptr<spdlog::logger> target(std::string_view name);

// Adds a sink to every existing and future target (the log file, a test capture).
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

}  // namespace av::log
