/*
 * Hands out named spdlog loggers that all write to one list of sinks. A registry created on first
 * use keeps the sinks and the loggers under one mutex. A new logger copies the current list, so
 * adding or removing a sink changes both the list and each logger made so far. init_log_file adds
 * its rotating file in this way, and loggers obtained earlier write to it too.
 */
#include "base/logging.hpp"

#include "base/error.hpp"
#include "base/identity.hpp"
#include "base/text.hpp"

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace av::log {
namespace {

struct Registry {
    std::mutex mutex;
    std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks{std::make_shared<spdlog::sinks::stderr_color_sink_mt>()};
    // The transparent comparison lets target() look up a string_view without building a string
    // first.
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

Registry& registry() {
    static Registry r;
    return r;
}

spdlog::level::level_enum configured_level() {
    // The environment is read once, at the first call; later changes to the variable have no
    // effect.
    static const auto level = level_named(std::getenv("AMBREL_LOG"));
    return level;
}

}  // namespace

spdlog::level::level_enum level_named(const char* value) {
    if (!value) return spdlog::level::info;
    const std::string lower = ascii_lower(value);
    return lower == "debug" ? spdlog::level::debug : spdlog::level::info;
}

std::shared_ptr<spdlog::logger> target(std::string_view name) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // Lookup and creation happen under the same lock, so two threads asking for one new name get
    // the same logger.
    auto it = r.loggers.find(name);
    if (it != r.loggers.end()) return it->second;
    auto logger = std::make_shared<spdlog::logger>(std::string(name), r.sinks.begin(), r.sinks.end());
    logger->set_level(configured_level());
    // Few lines, and each may be the last before a crash.
    logger->flush_on(spdlog::level::info);
    logger->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%l] [%n] %v");
    r.loggers.emplace(std::string(name), logger);
    return logger;
}

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // Existing loggers set the pattern only on the sinks they had when created, so a later sink
    // must get it here.
    sink->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%l] [%n] %v");
    r.sinks.push_back(sink);
    for (auto& [_, logger] : r.loggers) logger->sinks().push_back(sink);
}

void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    std::erase(r.sinks, sink);
    for (auto& [_, logger] : r.loggers) std::erase(logger->sinks(), sink);
}

std::filesystem::path log_file_path(const std::filesystem::path& log_dir) {
    return log_dir / (std::string(identity::package_name) + ".log");
}

void init_log_file(const std::filesystem::path& log_dir) {
    constexpr std::size_t kMaxFileSize = 5 * 1024 * 1024;
    constexpr std::size_t kOlderFiles = 3;
    std::error_code ec;
    std::filesystem::create_directories(log_dir, ec);
    if (ec) throw AppError::from_error_code(ec);
    std::shared_ptr<spdlog::sinks::sink> sink;
    // The library's exception is translated so that a failed open reaches the caller as an
    // AppError, before any sink has been added.
    try {
        sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(log_file_path(log_dir).string(), kMaxFileSize,
                                                                      kOlderFiles);
    } catch (const spdlog::spdlog_ex& e) {
        throw AppError::io(e.what());
    }
    sink->set_level(configured_level());
    add_sink(std::move(sink));
}

}  // namespace av::log
