/*
 * Checks how the interface language is chosen, saved and used for native texts, and how the help
 * menu opens the guide. The system locale gives a default, a saved code in the language folder
 * overrides it, and the result is kept in the process-wide flag ui_vietnamese, which the
 * translation functions read. Because that flag and the folder outlive a single test, the fixtures
 * reset them around each case. A recording shell shows which window calls a switch or a menu
 * choice made.
 */
#include "command_call.hpp"
#include "fake_env.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"

#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "app/help_menu.hpp"
#include "app/i18n.hpp"
#include "base/error.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace av {
namespace {
namespace fs = std::filesystem;

struct LocaleCase {
    std::map<std::string, std::string> vars;
    const char* language;
};

TEST(SystemLanguageTest, ReadsTheLocaleInPrecedenceOrder) {
    // LC_ALL comes before LC_MESSAGES and LANG, and the first one that is not empty decides alone:
    // LC_MESSAGES=C with LANG=vi_VN gives en. Only the part before the region, encoding or
    // modifier counts, trimmed and in either case, and it must be exactly vi, so vie and video do
    // not match.
    for (const auto& c : std::vector<LocaleCase>{
             {{}, "en"},
             {{{"LANG", "vi_VN.UTF-8"}}, "vi"},
             {{{"LANG", "VI"}}, "vi"},
             {{{"LANG", "vi@latin"}}, "vi"},
             {{{"LANG", " vi-VN "}}, "vi"},
             {{{"LANG", "vi"}}, "vi"},
             {{{"LANG", "vie"}}, "en"},
             {{{"LANG", "video"}}, "en"},
             {{{"LANG", ""}}, "en"},
             {{{"LANG", "en_US.UTF-8"}}, "en"},
             {{{"LC_ALL", "vi_VN.UTF-8"}, {"LANG", "en_US.UTF-8"}}, "vi"},
             {{{"LC_ALL", "en_US.UTF-8"}, {"LC_MESSAGES", "vi_VN"}}, "en"},
             {{{"LC_ALL", ""}, {"LC_MESSAGES", "vi_VN"}, {"LANG", "en_US"}}, "vi"},
             {{{"LC_MESSAGES", "C"}, {"LANG", "vi_VN"}}, "en"},
         }) {
        EXPECT_EQ(system_language(test::FakeEnv{c.vars}.lookup()), c.language) << testing::PrintToString(c.vars);
    }
}

class NativeTextTest : public ::testing::Test {
protected:
    // The flag is shared by the whole process, so it is put back to English for the next test.
    void TearDown() override { ui_vietnamese = false; }
};

TEST_F(NativeTextTest, TranslatesKnownTextsExactlyWhileVietnamese) {
    EXPECT_EQ(translate_text("Help"), "Help");
    ui_vietnamese = true;
    EXPECT_EQ(translate_text("Help"), "Trợ giúp");
    EXPECT_EQ(translate_text("Ambervault Guide"), "Hướng dẫn sử dụng Ambervault");
    EXPECT_EQ(translate_text("Choose destination…"), "Chọn nơi tải lên…");
    // The lookup is exact: another case or a trailing blank finds no translation and the text
    // comes back as it was.
    EXPECT_EQ(translate_text("help"), "help");
    EXPECT_EQ(translate_text("Help "), "Help ");
}

TEST_F(NativeTextTest, FillsTemplatesAfterTranslating) {
    // The template is looked up with its placeholders still in it and filled afterwards; a text
    // already filled would not be found in the table.
    std::string row29 = "Could not install version {version}: {error}";
    EXPECT_EQ(translate_template(row29, {{"version", "1.4.0"}, {"error", "disk full"}}),
              "Could not install version 1.4.0: disk full");
    ui_vietnamese = true;
    EXPECT_EQ(translate_template(row29, {{"version", "1.4.0"}, {"error", "disk full"}}),
              "Không cài được phiên bản 1.4.0: disk full");
    EXPECT_EQ(translate_template("Ambervault — {count} transfers left · {percent}% · {rate}",
                                 {{"count", "3"}, {"percent", "40"}, {"rate", "2 MB/s"}}),
              "Ambervault — còn 3 lượt truyền · 40% · 2 MB/s");
    // A template without a translation is still filled.
    EXPECT_EQ(translate_template("{count} items moved", {{"count", "2"}}), "2 items moved");
    // Placeholders are filled one after another over the whole text: name first puts in {other},
    // which the next step turns into x. A value that holds its own placeholder is not filled
    // again, so the line below ends with its text unchanged.
    EXPECT_EQ(translate_template("\"{name}\" and {other}", {{"name", "{other}"}, {"other", "x"}}), "\"x\" and x");
    EXPECT_EQ(translate_template("{count} of {count}", {{"count", "{count}"}}), "{count} of {count}");
}

// The language folder is fixed once per process, so every case here loads the same folder first.
class InterfaceLanguageTest : public ::testing::Test {
protected:
    static const fs::path& language_dir() {
        // Static, so the folder lives as long as the process, like the choice of folder it serves.
        static test::TempDir dir;
        return dir.path();
    }

    std::shared_ptr<test::RecordingShell> shell = std::make_shared<test::RecordingShell>();
    App app{shell};

    void SetUp() override {
        // remove_all and not remove, because the save failure test leaves a folder with contents
        // under this name.
        fs::remove_all(language_dir() / "ui-language");
        load_ui_language(language_dir(), english_locale.lookup());
    }
    void TearDown() override { ui_vietnamese = false; }

    void set(const std::string& language) { rt::block_on(set_interface_language(app, language)); }

    test::FakeEnv english_locale{{{"LANG", "en_US.UTF-8"}}};
    test::FakeEnv vietnamese_locale{{{"LANG", "vi_VN.UTF-8"}}};
};

TEST_F(InterfaceLanguageTest, SavedChoiceWinsOverTheSystemLanguage) {
    struct Case {
        const char* content;  // nullptr: no file
        const test::FakeEnv& locale;
        bool vietnamese;
    };
    // The saved code is trimmed but its case must be exact. "VI" and "french" are therefore no
    // choice at all, and the system locale decides as if there were no file.
    for (const auto& c : std::vector<Case>{
             {nullptr, english_locale, false},
             {nullptr, vietnamese_locale, true},
             {"vi\n", english_locale, true},
             {"  en ", vietnamese_locale, false},
             {"VI", english_locale, false},
             {"VI", vietnamese_locale, true},
             {"french", vietnamese_locale, true},
         }) {
        fs::remove_all(language_dir() / "ui-language");
        if (c.content) std::ofstream(language_dir() / "ui-language") << c.content;
        load_ui_language(language_dir(), c.locale.lookup());
        EXPECT_EQ(ui_vietnamese.load(), c.vietnamese) << (c.content ? c.content : "(no file)");
    }
}

TEST_F(InterfaceLanguageTest, SwitchSavesTheCodeAndRebuildsTheHelpMenu) {
    set("vi");
    EXPECT_TRUE(ui_vietnamese.load());
    EXPECT_EQ(test::read_file(language_dir() / "ui-language"), "vi");
    EXPECT_EQ(shell->calls(), std::vector<std::string>{"help menu Trợ giúp | Hướng dẫn sử dụng Ambervault"});

    set("en");
    EXPECT_EQ(test::read_file(language_dir() / "ui-language"), "en");
    EXPECT_EQ(shell->calls().back(), "help menu Help | Ambervault Guide");
}

TEST_F(InterfaceLanguageTest, SameLanguageWritesAndRebuildsNothing) {
    set("en");
    // SetUp already loaded English without a file, so a write by this switch would show as a new
    // one.
    EXPECT_FALSE(fs::exists(language_dir() / "ui-language"));
    EXPECT_TRUE(shell->calls().empty());
}

TEST_F(InterfaceLanguageTest, UnknownCodesAreRefusedUnchanged) {
    // Stricter than the saved file and the locale: neither blanks nor another case are accepted.
    for (const char* code : {"VI", " vi", "fr", ""}) {
        try {
            set(code);
            ADD_FAILURE() << "accepted \"" << code << "\"";
        } catch (const TextError& e) {
            EXPECT_EQ(e.text(), std::string("Unknown language: ") + code);
        }
    }
    EXPECT_FALSE(ui_vietnamese.load());
    EXPECT_FALSE(fs::exists(language_dir() / "ui-language"));
    EXPECT_TRUE(shell->calls().empty());
}

TEST_F(InterfaceLanguageTest, ChoiceGoesToTheFirstLoadedFolder) {
    test::TempDir other;
    // The second load may read another folder, but saving still goes to the one loaded first.
    load_ui_language(other.path(), english_locale.lookup());
    set("vi");
    EXPECT_EQ(test::read_file(language_dir() / "ui-language"), "vi");
    EXPECT_FALSE(fs::exists(other / "ui-language"));
}

TEST_F(InterfaceLanguageTest, SaveFailureOnlyWarns) {
    // A folder with contents stands where the file should go, so the write fails whoever runs the
    // test.
    fs::create_directories(language_dir() / "ui-language" / "blocked");
    test::LogCapture log;
    set("vi");
    // The switch holds for this run although it could not be saved.
    EXPECT_TRUE(ui_vietnamese.load());
    EXPECT_TRUE(
        log.contains("[warning] [ambrel_data_lib::i18n] Could not save the interface language: Is a directory"));
    EXPECT_EQ(shell->calls().size(), 1u) << "the menu is still rebuilt";
}

TEST(HelpMenuTest, GuideRevealsTheWindowThenTellsThePage) {
    auto shell = std::make_shared<test::RecordingShell>();
    App app{shell};
    open_guide(app);
    // The window is revealed before the event goes out, so the page is in view when it opens the
    // guide.
    EXPECT_EQ(shell->calls(), (std::vector<std::string>{"reveal", "emit open-guide null"}));

    // A failing emit is logged and does not leave open_guide as an exception.
    shell->fail_emits(true);
    test::LogCapture log;
    open_guide(app);
    EXPECT_TRUE(log.contains("[warning] [ambrel_data_lib::help_menu] Could not open the guide: the page is gone"));
}

}  // namespace
}  // namespace av
