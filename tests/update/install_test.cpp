/*
 * Checks what happens to a downloaded package: it replaces the AppImage or goes to the Debian
 * install command, and the program then restarts. ready_app() first takes an app through a real
 * check and download, and install() runs the installation and turns the thrown restart into a
 * value. The later tests reach the same step from the tray, from the update loop and through the
 * registered commands. hidden_to_tray is shared by the whole process, so the fixture resets it
 * around each test.
 */
#include "update/install.hpp"
#include "app/shell_flags.hpp"
#include "base/clock.hpp"
#include "commands/update/update_commands.hpp"
#include "update/loop.hpp"
#include "update_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <future>

namespace av::update {
namespace {

namespace fs = std::filesystem;
using test::feed_key;
using test::SigningKey;
using test::UpdateApp;
using test::UpdateFeed;

// Ends the install where the real program would exec the new one.
struct Restarted {
    fs::path program;
};

struct Installing : ::testing::Test {
    // Reset both before and after, so that neither an earlier test nor this one can make a later
    // app look hidden.
    Installing() { hidden_to_tray = false; }
    ~Installing() override { hidden_to_tray = false; }

    // An app whose feed offers 1.1.0 with `package`, checked and downloaded.
    std::unique_ptr<UpdateApp> ready_app(PackageKind kind = PackageKind::AppImage, const UpdateApp::Tweak& tweak = {}) {
        auto app = std::make_unique<UpdateApp>(feed, feed_key(), kind, [&](UpdaterConfig& config) {
            // Throwing ends the install at the point where the real call would not return, and
            // carries the program path out to the test. The tweak runs after this line, so a test
            // can still replace it.
            config.restart = [](const fs::path& program) { throw Restarted{program}; };
            if (tweak) tweak(config);
        });
        // The feed must offer the target that belongs to the package kind; otherwise the check
        // finds no package and the app never becomes ready.
        auto target = kind == PackageKind::Deb ? "linux-x86_64-deb" : "linux-x86_64-appimage";
        feed.serve(feed.manifest_for("1.1.0", package, feed_key().sign(package), target), package);
        rt::block_on(check_and_download(app->updates(), *app->app));
        EXPECT_EQ(current_update_status(app->updates()).phase.phase(), UpdateStatus::Phase::Ready);
        return app;
    }

    // Runs an install; the restart it ends in, or its failure message.
    std::variant<Restarted, std::optional<std::string>> install(UpdateApp& app, bool hidden) {
        // Restarted can only come from the exception. A normal return is the function's own
        // answer, whose text is the failure message.
        try {
            return rt::block_on(install_ready_update(*app.app, hidden));
        } catch (const Restarted& r) {
            return r;
        }
    }

    UpdateFeed feed;
    std::string package = "#!/bin/sh\necho new version\n";
};

TEST_F(Installing, AppImageIsReplacedBesideItselfAndNotesAreWritten) {
    auto app = ready_app();
    auto image = app->install_dir / "Ambervault.AppImage";
    std::ofstream(image) << "old";
    auto outcome = install(*app, true);
    ASSERT_TRUE(std::holds_alternative<Restarted>(outcome));
    EXPECT_EQ(std::get<Restarted>(outcome).program, image);
    EXPECT_EQ(test::read_file(image), package);
    struct stat st {};
    ASSERT_EQ(::stat(image.c_str(), &st), 0);
    // The old file was written by a plain stream, without execute permission, so the new one must
    // be given its mode explicitly.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // One entry in the folder means that no temporary file was left beside the image.
    EXPECT_EQ(std::distance(fs::directory_iterator(app->install_dir.path()), fs::directory_iterator()), 1);

    // Both notes are already on disk when the restart is called, as the next start has to find
    // them. The hidden flag passed to install() is carried over in the restart note.
    auto installed = parse_installed(test::read_file(app->data / "update-installed.json"));
    ASSERT_TRUE(installed);
    EXPECT_EQ(installed->version, "1.1.0");
    auto note = parse_restart_note(test::read_file(app->data / "update-restart.json"));
    ASSERT_TRUE(note);
    EXPECT_TRUE(note->hidden);
    // Nothing runs after the restart, so the phase stays at installing.
    EXPECT_EQ(current_update_status(app->updates()).phase.to_json(),
              (Json{{"state", "installing"}, {"version", "1.1.0"}}));
}

TEST_F(Installing, FailedInstallLeavesNoTraceAndTheRunningVersion) {
    auto app = ready_app(PackageKind::AppImage, [](UpdaterConfig& config) {
        // Every variable answers with a path in a folder that does not exist, so the image cannot
        // be written there.
        config.env = [](const char*) -> std::optional<std::string> {
            return "/nonexistent-folder/Ambervault.AppImage";
        };
    });
    auto outcome = install(*app, false);
    ASSERT_TRUE(std::holds_alternative<std::optional<std::string>>(outcome));
    auto message = std::get<std::optional<std::string>>(outcome);
    ASSERT_TRUE(message);
    EXPECT_TRUE(message->starts_with("Could not install version 1.1.0: ")) << *message;
    auto state = current_update_status(app->updates());
    EXPECT_EQ(state.phase.phase(), UpdateStatus::Phase::Failed);
    EXPECT_EQ(state.phase.message(), *message);
    // Notes left after a failure would tell the next start about an update that never took place.
    EXPECT_FALSE(fs::exists(app->data / "update-installed.json"));
    EXPECT_FALSE(fs::exists(app->data / "update-restart.json"));
    // The pending package is dropped together with the failure, which is why a second install
    // finds nothing ready.
    EXPECT_TRUE(app->updates().with_fields([](Updates::Fields& f) { return !f.pending && f.install_failed; }));
    // No update is ready any more.
    EXPECT_EQ(std::get<std::optional<std::string>>(install(*app, false)), "No update is ready to install.");
}

TEST_F(Installing, DebGoesToThePackageManager) {
    test::TempDir tools;
    auto stub = tools / "fake-dpkg";
    auto seen = tools / "seen";
    // The stub copies its first argument to a known place, which shows that the command receives a
    // readable path to the package. The file needs the execute permission set below before it can
    // be run.
    std::ofstream(stub) << "#!/bin/sh\ncp \"$1\" " << seen.string() << "\n";
    fs::permissions(stub, fs::perms::owner_all);
    auto app =
        ready_app(PackageKind::Deb, [&](UpdaterConfig& config) { config.deb_install_command = {stub.string()}; });
    auto outcome = install(*app, false);
    ASSERT_TRUE(std::holds_alternative<Restarted>(outcome));
    EXPECT_EQ(test::read_file(seen), package);
    EXPECT_FALSE(parse_restart_note(test::read_file(app->data / "update-restart.json"))->hidden);

    // Opening the stream again empties the script but keeps its permissions. The command's error
    // output becomes the reason in the message.
    std::ofstream(stub) << "#!/bin/sh\necho 'dpkg: error: broken package' >&2\nexit 2\n";
    auto failing =
        ready_app(PackageKind::Deb, [&](UpdaterConfig& config) { config.deb_install_command = {stub.string()}; });
    EXPECT_EQ(std::get<std::optional<std::string>>(install(*failing, false)),
              "Could not install version 1.1.0: dpkg: error: broken package");
}

TEST_F(Installing, TrayInstallWaitsForRunningWork) {
    auto app = ready_app();
    // One count above zero is enough to make the app busy.
    app->updates().set_idle_check([] { return IdleCheck{0, 1}; });
    rt::block_on(install_from_tray(*app->app));
    auto calls = app->shell->calls();
    // Instead of installing, the tray action shows the window and asks for confirmation, and the
    // update stays ready.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "reveal"), calls.end());
    EXPECT_EQ(app->shell->snapshot().back().first, "update://confirm");
    EXPECT_EQ(current_update_status(app->updates()).phase.phase(), UpdateStatus::Phase::Ready);
}

TEST_F(Installing, LoopInstallsOnTheSecondIdleTickWhileHidden) {
    auto app = ready_app();
    // Atomic because the loop may run on another thread than the test.
    std::atomic<int> idle_passes{0};
    std::promise<int> restarted_after;
    app->updates().set_idle_check([&] {
        ++idle_passes;
        return IdleCheck{};
    });
    // The loop's restart ends it; the pass count at that moment is what counts.
    auto restart_at = std::make_shared<std::promise<int>>();
    // The future is taken before the loop starts. The promise is shared with the restart callback,
    // so it lives as long as the app's configuration.
    auto seen = restart_at->get_future();
    UpdateFeed quiet;
    UpdateApp looping(quiet, feed_key(), PackageKind::AppImage, [&](UpdaterConfig& config) {
        config.first_wait = std::chrono::milliseconds(1);
        config.tick = std::chrono::milliseconds(20);
        config.restart = [restart_at, &idle_passes](const fs::path&) {
            restart_at->set_value(idle_passes.load());
            throw Restarted{};
        };
    });
    // The looping app uses the counting idle check of the first app, and below it takes over that
    // app's downloaded package.
    looping.updates().set_idle_check(app->updates().idle_check());
    auto pending = app->updates().with_fields([](Updates::Fields& f) { return f.pending; });
    // Setting last_checked to now keeps a new check from being due, so the loop has only the
    // install to deal with.
    looping.updates().with_fields([&](Updates::Fields& f) {
        f.pending = pending;
        f.phase = UpdateStatus::ready("1.1.0", std::nullopt);
        f.last_checked = unix_now_secs();
    });
    std::ofstream(looping.install_dir / "Ambervault.AppImage") << "old";
    // Set last, when the package and the old image are in place, because the loop may only install
    // silently while the window is hidden.
    hidden_to_tray = true;
    rt::spawn(run_update_loop(*looping.app), "test update loop");
    ASSERT_EQ(seen.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // The value is the count at the moment of the restart: the first idle pass only notes the
    // state, and the second starts the install.
    EXPECT_EQ(seen.get(), 2);
    EXPECT_EQ(test::read_file(looping.install_dir / "Ambervault.AppImage"), package);
}

TEST_F(Installing, HiddenDebAnnouncesTheReadyVersionOnce) {
    auto app = ready_app(PackageKind::Deb);
    // Repeated calls for the same version must not repeat the notification.
    for (int i = 0; i < 3; ++i) notify_update_ready(*app->app, app->updates(), "1.1.0");
    auto shown = app->shell->notifications();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].first, "Ambervault 1.1.0 is ready");
    EXPECT_EQ(shown[0].second, "Open Ambervault and restart it to finish updating.");
    // A Debian package is not installed silently, which is why the user is told to restart.
    EXPECT_FALSE(can_install_silently(app->updates()));
}

// Registers the update commands in its own registry, so the tests go through the same names and
// JSON arguments as a caller of the commands.
class UpdateCommands : public Installing {
protected:
    UpdateCommands() { register_update_commands(registry); }
    test::CommandAnswer call(UpdateApp& app, const std::string& name, Json args = Json::object()) {
        return test::call_command(*app.app, registry, name, std::move(args));
    }
    CommandRegistry registry;
};

TEST_F(UpdateCommands, SettingsAreSavedWithMissingKeysTrue) {
    UpdateApp app(feed, feed_key());
    // Only one of the two keys is sent; the other is filled in as true, both in the answer and in
    // the file.
    auto answer = call(app, "update_save_settings", {{"settings", {{"automatic", false}}}});
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value["settings"], (Json{{"automatic", false}, {"install_in_background", true}}));
    EXPECT_EQ(test::read_file(app.data / "updates.json"),
              "{\n  \"automatic\": false,\n  \"install_in_background\": true\n}");
    auto bad = call(app, "update_save_settings", {{"settings", {{"automatic", "no"}}}});
    EXPECT_FALSE(bad.ok);
    EXPECT_NE(bad.value.get<std::string>().find("expected a boolean"), std::string::npos) << bad.value;
    // The refused save must leave the earlier setting as it was.
    EXPECT_FALSE(call(app, "update_status").value["settings"]["automatic"].get<bool>());
}

TEST_F(UpdateCommands, InstallWhenIdleDismissAndInstallWithoutUpdate) {
    UpdateApp app(feed, feed_key());
    EXPECT_TRUE(call(app, "update_install_when_idle", {{"enabled", true}}).value["install_when_idle"].get<bool>());
    auto install = call(app, "update_install");
    EXPECT_FALSE(install.ok);
    EXPECT_EQ(install.value, "No update is ready to install.");
    EXPECT_EQ(call(app, "update_busy").value, (Json{{"backups", 0}, {"transfers", 0}}));

    // The installed note exists twice, as a file and in memory, so both are set up here;
    // dismissing has to clear both, or the note would come back at the next start.
    std::ofstream(app.data / "update-installed.json") << R"({"version":"1.0.0","notes":"n"})";
    app.updates().with_fields([](Updates::Fields& f) { f.installed = Installed{"1.0.0", "n"}; });
    EXPECT_EQ(call(app, "update_status").value["installed"], (Json{{"version", "1.0.0"}, {"notes", "n"}}));
    auto events_before = app.shell->snapshot().size();
    auto dismissed = call(app, "update_dismiss_installed");
    EXPECT_TRUE(dismissed.value["installed"].is_null());
    EXPECT_FALSE(fs::exists(app.data / "update-installed.json"));
    // The caller gets the new state in the answer, so dismissing sends no event.
    EXPECT_EQ(app.shell->snapshot().size(), events_before);
}

TEST_F(UpdateCommands, CheckAnswersTheStateAfterTheDownload) {
    UpdateApp app(feed, feed_key());
    feed.serve(feed.manifest_for("1.1.0", package, feed_key().sign(package)), package);
    // The command answers only after the download has ended, so the phase is already ready and not
    // downloading.
    auto answer = call(app, "update_check");
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value["phase"]["state"], "ready");
}

}  // namespace
}  // namespace av::update
