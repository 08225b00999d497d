/*
 * Checks that the page may call a host function only when the function, the page's origin and the
 * window all fit; each row is one call with its expected answer.
 */
#include "app/app_config.hpp"

#include <gtest/gtest.h>

namespace av {
namespace {

TEST(HostFunctions, OnlyListedFunctionsForOurOwnPageInTheMainWindow) {
    struct Case {
        std::string function;
        std::string origin;
        std::string window;
        bool allowed;
    };
    const Case cases[] = {
        {"dialog.open", "ambervault://localhost", "main", true},
        {"clipboard.write_text", "ambervault://localhost", "main", true},
        {"shell.open", "ambervault://localhost", "main", true},
        {"dialog.open", "https://example.com", "main", false},
        {"dialog.open", "ambervault://localhost.example", "main", false},
        {"dialog.open", "ambervault://localhost", "preview", false},
        // Changing the window and the back end's own work are not the page's to ask the host for.
        {"window.set_title", "ambervault://localhost", "main", false},
        {"clipboard.clear", "ambervault://localhost", "main", false},
        {"updater.install", "ambervault://localhost", "main", false},
        {"", "ambervault://localhost", "main", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function + " " + c.origin + " " + c.window);
        EXPECT_EQ(config::host_function_allowed(c.function, c.origin, c.window), c.allowed);
    }
}

}  // namespace
}  // namespace av
