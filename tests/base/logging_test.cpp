/*
 * Checks which log level a setting's text selects: "debug" in either case turns debug lines on,
 * and everything else tried here, a missing value included, stays at info.
 */
#include "base/logging.hpp"

#include <gtest/gtest.h>

namespace av {
namespace {

TEST(LogLevel, OnlyDebugTurnsDebugLinesOn) {
    struct Case {
        const char* value;
        spdlog::level::level_enum level;
    };
    const Case cases[] = {
        {nullptr, spdlog::level::info},  {"", spdlog::level::info},      {"debug", spdlog::level::debug},
        {"DEBUG", spdlog::level::debug}, {"trace", spdlog::level::info}, {"debugx", spdlog::level::info},
    };
    for (const auto& c : cases) EXPECT_EQ(log::level_named(c.value), c.level) << (c.value ? c.value : "(none)");
}

}  // namespace
}  // namespace av
