/*
 * Covers the decisions made while the program starts and when its main window is hidden, closed or
 * launched again. The startup checks receive their inputs as arguments or through a fake
 * environment lookup, except the WebKit default, which changes the real environment. The window
 * tests run against a recording shell and three flags, tray_exists, hidden_to_tray and quitting,
 * which are shared by the whole process and reset around each test.
 */
#include "app/startup.hpp"
#include "app/app.hpp"
#include "app/main_window.hpp"
#include "app/shell_flags.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

namespace av {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

struct StartHiddenCase {
    const char* name;
    // Has three states: without a value the arguments and quick upload decide, while true or false
    // settles the matter and overrules both.
    std::optional<bool> note_hidden;
    std::vector<std::string> args;
    bool quick_upload_destination;
    bool expected;
};

TEST(ShouldStartHidden, FollowsNoteThenArgumentThenQuickUpload) {
    const std::string program = "/opt/ambrel-data";
    // The first argument is the program path, as in argv. Near misses such as "--hidden=1",
    // "--Hidden" and a leading space must not count, so the match is on the whole argument.
    const StartHiddenCase cases[] = {
        {"plain start", std::nullopt, {program}, false, false},
        {"--hidden", std::nullopt, {program, "--hidden"}, false, true},
        {"--hidden among others", std::nullopt, {program, "--verbose", "--hidden"}, false, true},
        {"only exact --hidden counts", std::nullopt, {program, "--hidden=1", "--Hidden", " --hidden"}, false, false},
        {"quick upload with a destination", std::nullopt, {program}, true, true},
        {"note says hidden", true, {program}, false, true},
        {"note says shown wins over --hidden", false, {program, "--hidden"}, false, false},
        {"note says shown wins over quick upload", false, {program}, true, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(should_start_hidden(c.note_hidden, c.args, c.quick_upload_destination), c.expected) << c.name;
}

EnvLookup env_of(std::map<std::string, std::string> vars) {
    // Captures the map by value, so the lookup stays valid after the caller's temporary map is
    // gone. A missing name gives nullopt and an empty variable gives an empty string, a difference
    // the bus tests depend on.
    return [vars](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

TEST(SessionBusAvailable, AddressOrRuntimeBusEntry) {
    TempDir with_bus, without_bus;
    // A plain file is enough, because only the existence of an entry named "bus" is asked for, not
    // a working socket.
    std::ofstream(with_bus.path() / "bus").put('x');

    EXPECT_TRUE(session_bus_available(env_of({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nowhere"}})));
    EXPECT_TRUE(session_bus_available(env_of({{"DBUS_SESSION_BUS_ADDRESS", ""}}))) << "any value counts";
    EXPECT_TRUE(session_bus_available(env_of({{"XDG_RUNTIME_DIR", with_bus.path().string()}})));
    EXPECT_FALSE(session_bus_available(env_of({{"XDG_RUNTIME_DIR", without_bus.path().string()}})));
    // An empty runtime folder counts as none, unlike an empty bus address, which is accepted
    // above.
    EXPECT_FALSE(session_bus_available(env_of({{"XDG_RUNTIME_DIR", ""}})));
    EXPECT_FALSE(session_bus_available(env_of({})));
}

TEST(SessionBusAvailable, FollowsLinksAndAcceptsAnyKindOfEntry) {
    TempDir runtime, target;
    fs::create_directory(target.path() / "socket-folder");
    fs::create_symlink(target.path() / "socket-folder", runtime.path() / "bus");
    EXPECT_TRUE(session_bus_available(env_of({{"XDG_RUNTIME_DIR", runtime.path().string()}})));

    // The link itself stays in the runtime folder, but its target is gone, so a check that did not
    // follow links would wrongly say yes.
    fs::remove_all(target.path() / "socket-folder");
    EXPECT_FALSE(session_bus_available(env_of({{"XDG_RUNTIME_DIR", runtime.path().string()}})))
        << "a link to nothing is no bus";
}

TEST(WebKitRendererDefault, SetOnlyWhenAbsent) {
    const char* name = "WEBKIT_DISABLE_DMABUF_RENDERER";
    // The empty string is among the kept values: being set is what counts, not having content.
    for (const char* kept : {"0", "", "yes"}) {
        ::setenv(name, kept, 1);
        apply_webkit_renderer_default();
        EXPECT_STREQ(std::getenv(name), kept);
    }
    ::unsetenv(name);
    apply_webkit_renderer_default();
    EXPECT_STREQ(std::getenv(name), "1");
}

// Records what the back end asked of the window.
class RecordingShell : public WindowShell {
public:
    void emit(std::string_view, const Json&) override {}
    void hide_main_window() override { calls.push_back("hide"); }
    void reveal_main_window() override { calls.push_back("reveal"); }
    std::vector<std::string> calls;
};

class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override { reset_flags(); }
    void TearDown() override { reset_flags(); }
    // Run before and after each test, so neither a flag left by other code nor one set here can
    // change a result.
    static void reset_flags() {
        tray_exists = false;
        hidden_to_tray = false;
        quitting = false;
    }
    // Declared before app, whose initialiser uses it. The test keeps its own pointer so that it
    // can read the recorded calls afterwards.
    std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
    App app{shell};
};

TEST_F(MainWindowTest, HideSetsFlagAndRevealClearsIt) {
    hide_main_window(app);
    EXPECT_TRUE(hidden_to_tray);
    reveal_main_window(app);
    EXPECT_FALSE(hidden_to_tray);
    EXPECT_EQ(shell->calls, (std::vector<std::string>{"hide", "reveal"}));
}

TEST_F(MainWindowTest, CloseHidesOnlyWithTrayAndNotQuitting) {
    EXPECT_FALSE(on_main_window_close_request(app)) << "no tray: the window closes";
    EXPECT_TRUE(shell->calls.empty());

    tray_exists = true;
    // True means the request was dealt with by hiding and the window stays; false lets it close.
    EXPECT_TRUE(on_main_window_close_request(app));
    EXPECT_TRUE(hidden_to_tray);
    EXPECT_EQ(shell->calls, (std::vector<std::string>{"hide"}));

    quitting = true;
    // The step before left this set, so it is cleared by hand. The last check then shows that a
    // close while quitting does not hide the window again.
    hidden_to_tray = false;
    EXPECT_FALSE(on_main_window_close_request(app)) << "the tray's quit action closes for real";
    EXPECT_FALSE(hidden_to_tray);
}

TEST_F(MainWindowTest, SecondLaunchRevealsTheWindow) {
    // Starts from the hidden state, so the test shows that a second launch both clears the flag
    // and asks the shell to reveal the window.
    hidden_to_tray = true;
    on_second_launch(app, {"/opt/ambrel-data"}, "/home/user");
    EXPECT_FALSE(hidden_to_tray);
    EXPECT_EQ(shell->calls, (std::vector<std::string>{"reveal"}));
}

}  // namespace
}  // namespace av
