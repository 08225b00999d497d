/*
 * Checks how updater state is read from small JSON files in a data folder, how an install is
 * classified, how statuses are written as JSON and what a phase change sets off. The loading tests
 * put a file in a temporary folder first, then go through load_update_state and
 * current_update_status, because the state is built from what is on disk at load time. Restart
 * notes skip that path: take_restart_note reads the folder directly. The version 1.2.0 set by
 * config_for is the running version that the notes are compared with.
 */
#include "base/clock.hpp"
#include "command_call.hpp"
#include "temp_dir.hpp"
#include "update/state.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace av::update {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

UpdaterConfig config_for(PackageKind kind, bool portable = false) {
    UpdaterConfig config;
    // Filled by position: the portable flag, the package kind, then the install path.
    config.facts = {portable, kind, fs::path("/opt/ambervault/ambrel-data")};
    config.current_version = "1.2.0";
    return config;
}

TEST(UpdateRecords, SettingsFileReadsMissingKeysAsTrue) {
    struct Case {
        const char* text;  // nullptr: no file
        bool automatic, background;
    };
    // The two settings are judged separately when the file can be read: in the second case only
    // automatic turns false. A file that cannot be read as a whole gives true for both.
    const Case cases[] = {
        {nullptr, true, true},
        {R"({"automatic":false})", false, true},
        {R"({"automatic":false,"install_in_background":false,"extra":1})", false, false},
        {R"({"automatic":false,"automatic":false})", true, true},  // a repeated key: unreadable
        {R"({"automatic":"no"})", true, true},
        {"not json", true, true},
    };
    for (const auto& c : cases) {
        // A fresh folder for each case keeps one case's file from being read by the next.
        TempDir dir;
        if (c.text) write(dir / "updates.json", c.text);
        auto updates = load_update_state(dir.path(), config_for(PackageKind::Deb));
        auto state = current_update_status(*updates);
        EXPECT_EQ(state.settings.automatic, c.automatic) << (c.text ? c.text : "(none)");
        EXPECT_EQ(state.settings.install_in_background, c.background) << (c.text ? c.text : "(none)");
    }
}

TEST(UpdateRecords, InstalledNoteIsKeptOnlyForTheRunningVersion) {
    TempDir dir;
    write(dir / "update-installed.json", R"({"version":"1.2.0","notes":"New things"})");
    // The loaded state is a temporary that ends with this statement; kept is a separate value and
    // stays usable.
    auto kept = current_update_status(*load_update_state(dir.path(), config_for(PackageKind::Deb)));
    ASSERT_TRUE(kept.installed);
    EXPECT_EQ(kept.installed->notes, "New things");
    EXPECT_TRUE(fs::exists(dir / "update-installed.json"));

    // Three notes that must be refused: another version, broken JSON and a missing version.
    // Loading also has to delete each file, which is why the loop writes it again every time.
    for (const char* text : {R"({"version":"1.1.0"})", "{", R"({"notes":"x"})"}) {
        write(dir / "update-installed.json", text);
        auto state = current_update_status(*load_update_state(dir.path(), config_for(PackageKind::Deb)));
        EXPECT_FALSE(state.installed) << text;
        EXPECT_FALSE(fs::exists(dir / "update-installed.json")) << text;
    }
}

TEST(UpdateRecords, RestartNoteCountsOnlyWhenFreshAndOfThisVersion) {
    struct Case {
        std::int64_t age;
        const char* version;
        bool hidden;
        std::optional<bool> expected;
    };
    // The note is accepted at 890 seconds and refused at 900. A negative age is a note dated in
    // the future. The expected value carries the hidden flag, so false (accepted, not hidden)
    // differs from nullopt (no usable note).
    const Case cases[] = {
        {890, "1.2.0", true, true},         {0, "1.2.0", false, false},        {900, "1.2.0", true, std::nullopt},
        {-10, "1.2.0", true, std::nullopt}, {10, "1.1.0", true, std::nullopt},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // The age is taken from the current time, so the 890 case leaves a slow run up to ten
        // seconds before it reaches the refused age of 900.
        write(dir / "update-restart.json",
              json::compact(to_json(RestartNote{unix_now_secs() - c.age, c.version, c.hidden})));
        EXPECT_EQ(take_restart_note(dir.path(), "1.2.0"), c.expected) << c.age << " " << c.version;
        // Taking the note removes the file whether or not the note was accepted.
        EXPECT_FALSE(fs::exists(dir / "update-restart.json"));
    }
    TempDir dir;
    write(dir / "update-restart.json", "garbage");
    EXPECT_EQ(take_restart_note(dir.path(), "1.2.0"), std::nullopt);
    EXPECT_FALSE(fs::exists(dir / "update-restart.json"));
}

TEST(UpdateRecords, InstallKindAndFeedTarget) {
    using Result = std::variant<std::string, InstallKind>;
    struct Case {
        InstallFacts facts;
        Result expected;
    };
    // A string is the feed target of an install that can be updated; an InstallKind tells why
    // there is none. The first case shows that the portable flag outranks the package kind, since
    // the same Deb facts without it give a target.
    const Case cases[] = {
        {{true, PackageKind::Deb, fs::path("/usr/bin/x")}, InstallKind::Portable},
        {{false, PackageKind::None, fs::path("/usr/bin/x")}, InstallKind::Development},
        {{false, PackageKind::AppImage, fs::path("/private/AppTranslocation/x")}, InstallKind::Translocated},
        {{false, PackageKind::Rpm, fs::path("/usr/bin/x")}, InstallKind::Package},
        {{false, PackageKind::Deb, fs::path("/usr/bin/x")}, std::string("linux-x86_64-deb")},
        {{false, PackageKind::AppImage, std::nullopt}, std::string("linux-x86_64-appimage")},
    };
    for (const auto& c : cases) EXPECT_EQ(detect_install_kind(c.facts), c.expected);
}

TEST(UpdateRecords, SnapshotJsonKeepsItsKeyOrder) {
    TempDir dir;
    auto updates = load_update_state(dir.path(), config_for(PackageKind::None));
    // Text is compared, not parsed values, so a changed key order or a dropped null fails the
    // test.
    EXPECT_EQ(
        json::compact(to_json(current_update_status(*updates))),
        R"({"current_version":"1.2.0","phase":{"state":"idle"},"manual":"development","last_checked":null,)"
        R"("settings":{"automatic":true,"install_in_background":true},"install_when_idle":false,"installed":null})");
    // An unknown total is written as null, not left out.
    EXPECT_EQ(json::compact(UpdateStatus::downloading("2.0.0", 5, std::nullopt).to_json()),
              R"({"state":"downloading","version":"2.0.0","downloaded":5,"total":null})");
    EXPECT_EQ(json::compact(UpdateStatus::ready("2.0.0", "n").to_json()),
              R"({"state":"ready","version":"2.0.0","notes":"n"})");
}

TEST(UpdateRecords, PhaseChangesCountFailuresTellTheTrayAndThePage) {
    TempDir dir;
    auto shell = std::make_shared<test::RecordingShell>();
    App app(shell);
    auto updates = load_update_state(dir.path(), config_for(PackageKind::Deb));
    // Each failure adds one to the count, and the ready phase below sets it back to zero.
    for (int i = 0; i < 3; ++i) fail_update(*updates, app, "boom");
    EXPECT_EQ(updates->with_fields([](Updates::Fields& f) { return f.failures; }), 3u);
    set_update_phase(*updates, app, UpdateStatus::ready("1.3.0", std::nullopt));
    EXPECT_EQ(updates->with_fields([](Updates::Fields& f) { return f.failures; }), 0u);
    set_update_phase(*updates, app, UpdateStatus::up_to_date());
    auto tray = shell->tray_versions();
    // Three failures, one ready and one up_to_date make five calls, at indexes 0 to 4. The
    // assertion stops the test before a shorter list is indexed.
    ASSERT_EQ(tray.size(), 5u);
    EXPECT_EQ(tray[3], "1.3.0");
    EXPECT_EQ(tray[4], std::nullopt);
    auto events = shell->snapshot();
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[0].first, "update://changed");
    EXPECT_EQ(events[0].second["phase"], (Json{{"state", "failed"}, {"message", "boom"}}));
    EXPECT_EQ(events[4].second["phase"]["state"], "up_to_date");
}

}  // namespace
}  // namespace av::update
