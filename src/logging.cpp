/*
 * Keeps one process-wide table of named loggers and the sinks they share. A new logger copies the
 * current sink list, and a sink change is applied to the loggers already made as well, so old and
 * new targets write to the same places.
 */
#include "logging.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace av::log {
namespace {

struct Registry {
    std::mutex mutex;
    std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks{std::make_shared<spdlog::sinks::stderr_color_sink_mt>()};
    // std::less<> lets target() look up a string_view without building a string.
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

std::shared_ptr<spdlog::logger> target(std::string_view name) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.loggers.find(name);
    if (it != r.loggers.end()) return it->second;
    auto logger = std::make_shared<spdlog::logger>(std::string(name), r.sinks.begin(), r.sinks.end());
    logger->set_level(spdlog::level::info);
    logger->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%l] [%n] %v");
    r.loggers.emplace(std::string(name), logger);
    return logger;
}

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // A logger's set_pattern reaches only the sinks it holds then, so a later sink gets the
    // pattern here.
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

}  // namespace av::log
