// Desktop options, start at login and the file managers' upload entries, in a private home: what
// a first start writes, what a pin adds, what switching off removes, and that the entries' command
// lines hand awkward paths to the program unchanged (read by GLib's own launcher and by sh).
#include "sync_fixture.hpp"

#include "base/temp_file.hpp"
#include "log_capture.hpp"
#include "sync/desktop_integration.hpp"
#include "sync/quick_upload.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>

namespace av::test {
namespace {
namespace fs = std::filesystem;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::vector<std::string> split_nul(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\0', start);
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

int run_shell(const std::string& command) {
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class DesktopIntegrationTest : public SyncTest {
protected:
    DesktopIntegrationTest() { add_profile("p1", "", "  Work  "); }

    fs::path scripts() const { return data_home / "nautilus" / "scripts" / "Upload with Ambervault"; }
    fs::path service_menu() const { return data_home / "kio" / "servicemenus" / "ambrel-data-upload.desktop"; }
    fs::path autostart() const { return config_home / "autostart" / "Ambervault.desktop"; }
    std::vector<std::string> script_names() const {
        std::vector<std::string> names;
        if (fs::exists(scripts()))
            for (const auto& e : fs::directory_iterator(scripts())) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    void first_start() {
        spawn_desktop_integration_defaults(app);
        ASSERT_TRUE(eventually([&] { return fs::exists(service_menu()); }));
    }

    // A program that writes the arguments it gets, NUL-separated, to "{itself}.args".
    fs::path recorder(const fs::path& folder) {
        fs::create_directories(folder);
        auto path = folder / "rec";
        std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$0.args.tmp\"\n"
                               "mv \"$0.args.tmp\" \"$0.args\"\n";
        fs::permissions(path, fs::perms(0755));
        return path;
    }
};

TEST_F(DesktopIntegrationTest, TheFirstStartWritesSettingsLoginEntryAndFileManagerEntries) {
    first_start();
    EXPECT_EQ(Json::parse(read_file(storage / "desktop-integration.json")),
              (Json{{"context_menu", true}, {"start_at_login", true}, {"configured", true}}));
    ASSERT_TRUE(eventually([&] { return fs::exists(autostart()); }));
    auto login = read_file(autostart());
    EXPECT_NE(login.find(" --hidden\n"), std::string::npos) << login;

    EXPECT_EQ(script_names(), (std::vector<std::string>{"Choose destination…"}));
    EXPECT_EQ(fs::status(scripts() / "Choose destination…").permissions() & fs::perms::all, fs::perms(0755));
    auto kde = lines_of(read_file(service_menu()));
    ASSERT_EQ(kde.size(), 12u);
    EXPECT_EQ(std::vector<std::string>(kde.begin(), kde.begin() + 7),
              (std::vector<std::string>{
                  "[Desktop Entry]", "Type=Service", "MimeType=all/all;", "X-KDE-ServiceTypes=KonqPopupMenu/Plugin",
                  "X-KDE-Submenu=Upload with Ambervault", "Icon=ambrel-data", "Actions=upload0;"}));
    EXPECT_EQ(kde[9], "Name=Choose destination…");
    EXPECT_EQ(kde[11].find(" --dest"), std::string::npos);
    EXPECT_TRUE(kde[11].ends_with(" --upload -- %F")) << kde[11];

    // A pin adds its entry first, labelled by profile, bucket and folders.
    ok("pin_destination", {{"profileId", "p1"}, {"bucket", "photos"}, {"prefix", "2024/a:b/"}});
    EXPECT_EQ(script_names(), (std::vector<std::string>{"Choose destination…", "Work › photos › 2024 › a_b"}));
    kde = lines_of(read_file(service_menu()));
    EXPECT_EQ(kde[6], "Actions=upload0;upload1;");
    EXPECT_EQ(kde[9], "Name=Work › photos › 2024 › a_b");

    // Switched off: every entry and the login entry go; a legacy folder goes with them.
    fs::create_directories(data_home / "nautilus" / "scripts" / "Upload to Ambrel S3");
    auto answer = ok("set_desktop_integration", {{"contextMenu", false}, {"startAtLogin", false}});
    EXPECT_EQ(answer, (Json{{"context_menu", false},
                            {"start_at_login", false},
                            {"configured", true},
                            {"platform", "linux"},
                            {"translocated", false}}));
    EXPECT_FALSE(fs::exists(autostart()));
    EXPECT_FALSE(fs::exists(service_menu()));
    EXPECT_TRUE(fs::is_empty(data_home / "nautilus" / "scripts"));
    EXPECT_EQ(ok("get_desktop_integration"), answer);
}

TEST_F(DesktopIntegrationTest, ALanguageChangeRenamesTheEntries) {
    first_start();
    const auto vietnamese_scripts = data_home / "nautilus" / "scripts" / "Tải lên bằng Ambervault";
    ok("set_ui_language", {{"language", "vi"}});
    std::shared_ptr<void> back_to_english(nullptr, [this](void*) { call("set_ui_language", {{"language", "en"}}); });
    EXPECT_FALSE(fs::exists(scripts()));
    EXPECT_TRUE(fs::exists(vietnamese_scripts));
    EXPECT_NE(read_file(service_menu()).find("X-KDE-Submenu=Tải lên bằng Ambervault\n"), std::string::npos);

    ok("set_ui_language", {{"language", "en"}});
    EXPECT_TRUE(fs::exists(scripts()));
    EXPECT_FALSE(fs::exists(vietnamese_scripts));
}

TEST_F(DesktopIntegrationTest, StoredChoicesPortableModeAndLegacyEntries) {
    // A file with only "configured" reads as all on and is not rewritten.
    create_temp_file_beside(storage / "desktop-integration.json", "{\"configured\": true}");
    auto desktop = load_desktop_settings(storage);
    EXPECT_TRUE(desktop->settings().context_menu && desktop->settings().start_at_login &&
                desktop->settings().configured);
    for (auto text : {"not json", "{\"context_menu\": 1}", "[]"}) {
        create_temp_file_beside(dir / "other" / "desktop-integration.json", text);
        auto s = load_desktop_settings(dir / "other")->settings();
        EXPECT_TRUE(s.context_menu && s.start_at_login && !s.configured) << text;
    }

    // Legacy login entries go even when start at login is off.
    fs::create_directories(config_home / "autostart");
    std::ofstream(config_home / "autostart" / "Ambrel Data.desktop") << "[Desktop Entry]\n";
    std::ofstream(config_home / "autostart" / "Ambrel S3 Client.desktop") << "[Desktop Entry]\n";
    ok("set_desktop_integration", {{"contextMenu", true}, {"startAtLogin", false}});
    first_start();
    EXPECT_TRUE(eventually([&] { return !fs::exists(config_home / "autostart" / "Ambrel Data.desktop"); }));
    EXPECT_FALSE(fs::exists(config_home / "autostart" / "Ambrel S3 Client.desktop"));
    EXPECT_FALSE(fs::exists(autostart()));

    // Portable mode stores the wish but writes no login entry.
    ::setenv("AMBREL_DATA_PORTABLE", "1", 1);
    auto answer = ok("set_desktop_integration", {{"contextMenu", true}, {"startAtLogin", true}});
    ::unsetenv("AMBREL_DATA_PORTABLE");
    EXPECT_EQ(answer["start_at_login"], true);
    EXPECT_FALSE(fs::exists(autostart()));
}

TEST_F(DesktopIntegrationTest, LabelsAndActions) {
    PinnedDestination pin{"0123456789ab", "p", "photos", "2024/summer/", 1};
    EXPECT_EQ(make_titled_item(" Work ", "photos", "2024/summer/"), "Work › photos › 2024 › summer");
    EXPECT_EQ(make_titled_item("a/b", "c\"d", "x*y?/z|\x01/"), "a_b › c_d › x_y_ › z__");
    auto actions = build_upload_actions({{"Work", pin}});
    ASSERT_EQ(actions.size(), 2u);
    EXPECT_EQ(actions[0].dest, "0123456789ab");
    EXPECT_EQ(actions[1].label, "Choose destination…");
    EXPECT_FALSE(actions[1].dest);
    // A pin of a deleted profile is left out of the entries.
    LogCapture log;
    quick->with_pinned([](PinnedList& list) { upsert_pinned_destination(list, "gone", "b", "", 5); });
    rt::block_on(apply_file_manager_integration(app));
    EXPECT_EQ(script_names(), (std::vector<std::string>{"Choose destination…"}));
    EXPECT_TRUE(log.contains("of a removed profile"));
    // An empty APPIMAGE is the running program.
    ::setenv("APPIMAGE", "", 1);
    EXPECT_EQ(upload_executable(), fs::read_symlink("/proc/self/exe"));
    ::setenv("APPIMAGE", "/opt/x.AppImage", 1);
    EXPECT_EQ(upload_executable(), "/opt/x.AppImage");
    ::unsetenv("APPIMAGE");
}

// The program's own path and the files hold spaces, quotes, "$", backslashes and a backquote (the
// files a "%" too):
// GLib's launcher reading the KDE Exec line, and sh running the Nautilus script, must both hand
// them over unchanged.
TEST_F(DesktopIntegrationTest, EntryCommandLinesKeepAwkwardPathsIntact) {
    // No "%" in the program's folder: GLib looks the program up before it undoes the "%%".
    const std::string awkward = "we ird \"q\" 's' $HOME `b` \\n";
    auto program = recorder(dir / awkward);
    auto f1 = write_file("one two \"three\" $x %f.txt");
    auto f2 = write_file("back\\slash 'quote'.txt");
    std::vector<UploadAction> actions{{"Work › b", "0123456789ab"}, {"Choose destination…", std::nullopt}};

    // KDE: the action's Exec value in an application entry that GLib launches with the two files.
    auto kde = lines_of(kde_service_menu_text(program, actions));
    auto exec = kde[11];
    ASSERT_TRUE(exec.starts_with("Exec=")) << exec;
    auto entry = dir / "launch.desktop";
    std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=t\n" << exec << "\n";
    fs::remove(program.string() + ".args");
    ASSERT_EQ(run_shell("gio launch '" + entry.string() + "' '" + f1.string() + "' \"" + f2.string() + "\" 2>&1"), 0)
        << exec;
    ASSERT_TRUE(eventually([&] { return fs::exists(program.string() + ".args"); }, std::chrono::seconds(20)));
    EXPECT_EQ(split_nul(read_file(program.string() + ".args")),
              (std::vector<std::string>{"--upload", "--dest", "0123456789ab", "--", f1.string(), f2.string()}));

    // Nautilus: the script run by sh with the two files.
    auto script = dir / "script";
    std::ofstream(script) << nautilus_script_text(program, actions[0]);
    fs::remove(program.string() + ".args");
    ASSERT_EQ(run_shell("sh '" + script.string() + "' '" + f1.string() + "' \"" + f2.string() + "\""), 0);
    EXPECT_EQ(split_nul(read_file(program.string() + ".args")),
              (std::vector<std::string>{"--upload", "--dest", "0123456789ab", "--", f1.string(), f2.string()}));
    EXPECT_EQ(nautilus_script_text("/opt/it's", actions[1]), "#!/bin/sh\nexec '/opt/it'\\''s' --upload -- \"$@\"\n");
    // The Desktop Entry rules in one line: "%" doubled, quoted, then the string escapes.
    EXPECT_EQ(escape_desktop_string(quote_exec_argument(R"(/a b/%F\"$`)")), R"("/a b/%%F\\\\\\"\\$\\`")");
}

// Nautilus runs a script in the selected files' folder with their bare names: a file named like an
// option must reach the launch as a file, and must not choose another destination.
TEST_F(DesktopIntegrationTest, FileNamesThatLookLikeOptionsStayFiles) {
    auto program = recorder(dir / "bin");
    const auto folder = dir / "selected";
    fs::create_directories(folder);
    const std::vector<std::string> names = {"--dest=ffffffffffff", "-v.txt", "--upload"};
    for (const auto& name : names) std::ofstream(folder / name) << "x";
    auto script = dir / "script";
    std::ofstream(script) << nautilus_script_text(program, {"Work › b", "0123456789ab"});
    std::string command = "cd '" + folder.string() + "' && sh '" + script.string() + "'";
    for (const auto& name : names) command += " '" + name + "'";
    ASSERT_EQ(run_shell(command), 0);
    auto args = split_nul(read_file(program.string() + ".args"));
    args.insert(args.begin(), program.string());
    auto launch = parse_quick_upload_args(args, folder.string());
    ASSERT_TRUE(launch);
    EXPECT_EQ(launch->destination, "0123456789ab");
    std::vector<std::string> expected;
    for (const auto& name : names) expected.push_back((folder / name).string());
    EXPECT_EQ(launch->files, expected);
}

// A label too long for a file name leaves out that one script; the other entries stay, and the
// failure is reported instead of answering as if all were written.
TEST_F(DesktopIntegrationTest, AnEntryThatCannotBeWrittenCostsNoOtherEntry) {
    first_start();
    ok("pin_destination", {{"profileId", "p1"}, {"bucket", "photos"}, {"prefix", ""}});
    const std::string long_bucket(300, 'b');
    LogCapture logs;
    ok("pin_destination", {{"profileId", "p1"}, {"bucket", long_bucket}, {"prefix", ""}});
    EXPECT_EQ(script_names(), (std::vector<std::string>{"Choose destination…", "Work › photos"}));
    EXPECT_EQ(lines_of(read_file(service_menu()))[6], "Actions=upload0;upload1;upload2;");
    EXPECT_TRUE(
        logs.contains("Could not update the file manager menu: IO error: These file-manager entries could "
                      "not be written and were left out: Work › " +
                      long_bucket));
    auto answer = call("set_desktop_integration", {{"contextMenu", true}, {"startAtLogin", true}});
    EXPECT_FALSE(answer.ok);
    auto failure = answer.value.get<std::string>();
    EXPECT_TRUE(
        failure.starts_with("IO error: These file-manager entries could not be written and were left out: "
                            "Work › " +
                            long_bucket))
        << failure;
    EXPECT_EQ(script_names(), (std::vector<std::string>{"Choose destination…", "Work › photos"}));
    // Nothing is left of the work folders.
    for (const auto& entry : fs::directory_iterator(data_home / "nautilus" / "scripts"))
        EXPECT_EQ(entry.path().filename(), "Upload with Ambervault");
}

}  // namespace
}  // namespace av::test
