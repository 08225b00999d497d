/*
 * Calls the shell commands by name through a registry, as a front end would, and checks the JSON
 * they answer with. The fixture registers the commands for each test, and call passes the App, the
 * registry and the arguments to the shared test helper. Its answer carries a success flag, a value
 * that is the result or the error text, and the thread that was used.
 */
#include "command_call.hpp"
#include "temp_dir.hpp"

#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "app/i18n.hpp"
#include "commands/app/shell_commands.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace av {
namespace {
namespace fs = std::filesystem;

class ShellCommandsTest : public ::testing::Test {
protected:
    App app{std::make_shared<test::RecordingShell>()};
    CommandRegistry registry;

    void SetUp() override { register_shell_commands(registry); }
    // The language flag outlives the fixture, so it is reset here to keep one test's choice from
    // reaching the next.
    void TearDown() override { ui_vietnamese = false; }

    test::CommandAnswer call(const std::string& name, Json args) {
        return test::call_command(app, registry, name, std::move(args));
    }
};

TEST_F(ShellCommandsTest, SystemLanguageAnswersTheLocaleRule) {
    auto answer = call("get_system_language", Json::object());
    EXPECT_TRUE(answer.ok);
    // Compared with the function itself and not a fixed language, so the result does not depend on
    // the machine's locale.
    EXPECT_EQ(answer.value, Json(system_language()));
}

TEST_F(ShellCommandsTest, SetUiLanguageAnswersNullOrTheRefusal) {
    auto answer = call("set_ui_language", Json{{"language", "vi"}});
    EXPECT_TRUE(answer.ok);
    EXPECT_TRUE(answer.value.is_null());
    EXPECT_TRUE(ui_vietnamese.load());

    // Language codes are case-sensitive: "vi" is accepted and "VI" is refused.
    answer = call("set_ui_language", Json{{"language", "VI"}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, Json("Unknown language: VI"));

    answer = call("set_ui_language", Json::object());
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(
        answer.value,
        Json("invalid args `language` for command `set_ui_language`: command set_ui_language missing required key "
             "language"));
}

TEST_F(ShellCommandsTest, LogFileInfoHasItsFourFieldsInOrder) {
    auto answer = call("get_log_file_info", Json::object());
    ASSERT_TRUE(answer.ok) << answer.value;
    std::vector<std::string> keys;
    for (const auto& [key, _] : answer.value.items()) keys.push_back(key);
    // The order of the keys counts too, since two vectors are equal only if they match position by
    // position.
    EXPECT_EQ(keys, (std::vector<std::string>{"log_file_path", "log_dir_path", "panic_log_path", "panic_log_exists"}));
}

TEST_F(ShellCommandsTest, CsvExportRunsOffTheCallingThread) {
    test::TempDir dir;
    auto answer = call("docs_save_csv", Json{{"path", (dir / "out.csv").string()}, {"text", "a,b\n"}});
    EXPECT_TRUE(answer.ok) << answer.value;
    EXPECT_TRUE(answer.value.is_null());
    EXPECT_NE(answer.thread, std::this_thread::get_id());
    EXPECT_EQ(test::read_file(dir / "out.csv"), "a,b\n");

    // Ends in .csv but is a bare relative name, and is refused for that; the accepted path above
    // was absolute.
    answer = call("docs_save_csv", Json{{"path", "out.csv"}, {"text", "a,b\n"}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, Json("Configuration error: Choose a .csv file to save to."));
}

}  // namespace
}  // namespace av
