// The first launch: which quick upload it carries and whether the window starts hidden in the tray.
#include "desktop/first_launch.hpp"

#include <gtest/gtest.h>

namespace av {
namespace {

TEST(FirstLaunch, OnlyAnUploadThatNamesItsDestinationStartsHidden) {
    struct Case {
        const char* name;
        std::optional<bool> restart_hidden;
        std::vector<std::string> args;
        bool tray_usable;
        bool hidden;
        std::optional<std::string> destination;  // of the upload, when there is one
        bool upload;
    };
    const Case cases[] = {
        {"plain start", std::nullopt, {"av"}, true, false, std::nullopt, false},
        {"at login", std::nullopt, {"av", "--hidden"}, true, true, std::nullopt, false},
        // "Choose destination…" in the file manager: the window shows the choice.
        {"to choose", std::nullopt, {"av", "--upload", "a.txt"}, true, false, std::nullopt, true},
        {"gone file", std::nullopt, {"av", "--upload", "/gone/x"}, true, false, std::nullopt, true},
        {"to a pin", std::nullopt, {"av", "--upload", "--dest", "pin-1", "a.txt"}, true, true, "pin-1", true},
        {"no tray", std::nullopt, {"av", "--upload", "--dest=pin-1", "a.txt"}, false, false, "pin-1", true},
        {"empty pin", std::nullopt, {"av", "--upload", "--dest=", "a.txt"}, true, false, std::nullopt, true},
        // An update's restart keeps how the program ran and carries no launch.
        {"restart shown", false, {"av", "--hidden", "--upload", "--dest", "p", "a"}, true, false, std::nullopt, false},
        {"restart hidden", true, {"av"}, true, true, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto launch = read_first_launch(c.restart_hidden, c.args, "/home/me", c.tray_usable);
        EXPECT_EQ(launch.start_hidden, c.hidden);
        ASSERT_EQ(launch.upload.has_value(), c.upload);
        if (launch.upload) EXPECT_EQ(launch.upload->destination, c.destination);
    }
}

}  // namespace
}  // namespace av
