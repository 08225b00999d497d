/*
 * Puts a downloaded package in place of the running program and starts the new one.
 * install_ready_update drives this: it claims the pending update by moving the phase from Ready to
 * Installing, leaves two notes in the data folder, and runs install_package on a blocking thread.
 * Success ends in the restart function, which by default replaces the process; failure goes
 * through install_failed, which takes the notes and the pending package away again. The tray task
 * wraps the same path with an idle check. The remaining functions change single fields of the
 * shared Updates state and return the resulting status.
 */
#include "update/install.hpp"

#include "app/app.hpp"
#include "app/i18n.hpp"
#include "app/main_window.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/logging.hpp"
#include "base/temp_file.hpp"
#include "platform/process/process.hpp"
#include "platform/runtime/attempt.hpp"
#include "update/loop.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace av::update {
namespace fs = std::filesystem;
namespace {

// Copies the verified package to `out`, a block at a time.
void copy_package(const PendingUpdate& update, int out) {
    std::vector<char> block(1 << 20);
    for (std::uint64_t offset = 0; offset < update.size;) {
        // pread takes an explicit offset, so it does not matter that the download left the
        // descriptor's position at the end of the file. A package of 2.5 MiB is read as 1 MiB at
        // offset 0, 1 MiB at 1 MiB and 0.5 MiB at 2 MiB, if no read comes back short.
        auto n = ::pread(update.package.get(), block.data(),
                         std::min<std::uint64_t>(block.size(), update.size - offset), off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw AppError::from_errno(errno);
        // End of file before `size` bytes; without this throw the offset would stop growing and
        // the loop would never end.
        if (n == 0) throw std::runtime_error("the downloaded package is shorter than it was");
        for (std::string_view rest(block.data(), std::size_t(n)); !rest.empty();) {
            auto w = ::write(out, rest.data(), rest.size());
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) throw AppError::from_errno(errno);
            rest.remove_prefix(std::size_t(w));
        }
        offset += std::uint64_t(n);
    }
}

// The new AppImage is written beside the old one and renamed over it, so the file is never
// half-written; the running program keeps its open image until it execs the new one.
fs::path replace_appimage(const fs::path& image, const PendingUpdate& update) {
    // In the image's own folder, because rename works only within one file system. For
    // "App.AppImage" and process 42 the name is ".App.AppImage.update-42".
    auto temp = image.parent_path() / ("." + image.filename().string() + ".update-" + std::to_string(::getpid()));
    int fd = ::open(temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0755);
    if (fd < 0) throw AppError::from_errno(errno);
    try {
        copy_package(update, fd);
        // The mode given to open is reduced by the umask, hence the explicit fchmod. The fsync
        // comes before the rename so that the image's name does not lead to data that has yet to
        // reach the disk.
        if (::fchmod(fd, 0755) != 0 || ::fsync(fd) != 0) throw AppError::from_errno(errno);
    } catch (...) {
        ::close(fd);
        remove_quietly(temp);
        throw;
    }
    ::close(fd);
    if (::rename(temp.c_str(), image.c_str()) != 0) {
        // Saved first, since removing the temporary file can overwrite errno.
        int err = errno;
        remove_quietly(temp);
        throw AppError::from_errno(err);
    }
    return image;
}

// The configured command is the installer and its leading arguments; the package path is appended
// last. A command {"a", "b"} for version 1.2.3 runs "a b <folder>/ambervault-1.2.3.deb".
fs::path install_deb(const Updates& updates, const PendingUpdate& update) {
    const auto& command = updates.config().deb_install_command;
    if (command.empty()) throw std::runtime_error("No package installer is configured.");
    // The package goes to a private temporary folder that the installer can read.
    char folder_template[] = "/tmp/ambervault-update-XXXXXX";
    // mkdtemp replaces the X letters in the array itself and creates the folder for this user
    // only, so the folder has to be opened up by chmod further down.
    if (!::mkdtemp(folder_template)) throw AppError::from_errno(errno);
    fs::path folder = folder_template;
    auto package = folder / ("ambervault-" + update.release.version + ".deb");
    // Removes the folder on each way out, including the exceptions below. The error_code overload
    // keeps a failed removal from throwing out of the destructor.
    struct Cleanup {
        fs::path folder;
        ~Cleanup() {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
    } cleanup{folder};
    {
        UniqueFd out(::open(package.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644));
        if (!out) throw AppError::from_errno(errno);
        copy_package(update, out.get());
        // Some file systems report a failed write only on close, so its result counts too. The
        // descriptor is closed before the installer opens the package.
        if (::fsync(out.get()) != 0 || out.close() != 0) throw AppError::from_errno(errno);
    }
    ::chmod(folder.c_str(), 0755);
    ::chmod(package.c_str(), 0644);
    process::Command run{command.front(), {command.begin() + 1, command.end()}};
    run.args.push_back(package.string());
    // Holds the thread until the installer ends, which suits the blocking worker that
    // install_ready_update uses; do not call this from a thread that runs the coroutines.
    auto output = rt::block_on(process::run(std::move(run)));
    if (!output.status.success()) {
        auto text = output.stderr_text;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        throw std::runtime_error(text.empty() ? "the package installer failed" : text);
    }
    auto program = updates.config().facts.executable;
    if (!program) throw std::runtime_error("the installed program could not be found");
    return *program;
}

// The failure path of an install: no notes left, no package kept, no background retries.
std::string install_failed(Updates& updates, App& app, const std::string& version, const std::string& error) {
    remove_quietly(updates.data_dir() / kInstalledFile);
    remove_quietly(updates.data_dir() / kRestartFile);
    // Dropping `pending` here does not yet free the package: install_ready_update still holds its
    // own pointer, which also keeps the `version` reference valid. The flag makes run_update_loop
    // skip silent installs and at most show a notification.
    updates.with_fields([](Updates::Fields& f) {
        f.pending.reset();
        f.install_failed = true;
    });
    auto message =
        translate_template("Could not install version {version}: {error}", {{"version", version}, {"error", error}});
    fail_update(updates, app, message);
    return message;
}

void exec_in_place(const fs::path& program) {
    // exec discards the process's memory, and with it stdio output that has not been flushed.
    std::fflush(nullptr);
    const char* argv[] = {program.c_str(), nullptr};
    ::execv(program.c_str(), const_cast<char* const*>(argv));
    // Reached only when execv failed, as it does not return on success.
    update_log()->error("Could not start the updated program: {}", os_error_text(errno));
    std::_Exit(1);
}

}  // namespace

// Blocks on file copying and, for a deb, on the installer process, so call it from a blocking
// thread.
fs::path install_package(const Updates& updates, const PendingUpdate& update) {
    switch (updates.config().facts.package) {
    case PackageKind::AppImage: {
        auto image = updates.config().env("APPIMAGE");
        if (!image || image->empty()) throw std::runtime_error("APPIMAGE is not set");
        return replace_appimage(*image, update);
    }
    case PackageKind::Deb: return install_deb(updates, update);
    default: throw std::runtime_error("this kind of installation cannot install updates");
    }
}

rt::awaitable<std::optional<std::string>> install_ready_update(App& app, bool hidden) {
    auto updates = app.state<Updates>();
    std::shared_ptr<const PendingUpdate> pending;
    // Test and claim happen in one with_fields call, so a second request finds the phase
    // Installing, leaves `pending` empty and gets the "No update is ready" text. The copied
    // pointer keeps the package open throughout the install.
    updates->with_fields([&](Updates::Fields& f) {
        if (f.phase.phase() != UpdateStatus::Phase::Ready || !f.pending) return;
        pending = f.pending;
        f.phase = UpdateStatus::installing(pending->release.version);
        f.install_when_idle = false;
    });
    if (!pending) co_return translate_text("No update is ready to install.");
    emit_update_status(*updates, app);
    const auto& release = pending->release;
    update_log()->info("Installing update {}", release.version);
    try {
        // Both notes are written before installing, because a successful restart replaces the
        // process and nothing after it would run. They are not essential: if one cannot be
        // written, the install goes on with a warning.
        create_temp_file_beside(updates->data_dir() / kInstalledFile,
                                json::compact(to_json(Installed{release.version, release.notes})));
    } catch (const std::exception& e) {
        update_log()->warn("Could not remember the update being installed: {}", e.what());
    }
    try {
        create_temp_file_beside(updates->data_dir() / kRestartFile,
                                json::compact(to_json(RestartNote{unix_now_secs(), release.version, hidden})));
    } catch (const std::exception& e) {
        update_log()->warn("Could not note how to start again after the update: {}", e.what());
    }
    // By reference: g++ 12 destroys the by-value captures of a lambda inside co_await twice.
    auto install = [&updates, &pending] { return install_package(*updates, *pending); };
    auto installed = co_await rt::attempt_text<std::exception>(rt::run_blocking(std::move(install)));
    if (!installed) co_return install_failed(*updates, app, release.version, installed.failure());
    const auto& program = *installed;
    update_log()->info("Update {} installed; restarting", release.version);
    auto restart = updates->config().restart ? updates->config().restart : exec_in_place;
    restart(program);
    // Only a configured restart function that returns gets here; the empty result means no
    // failure.
    co_return std::nullopt;
}

rt::awaitable<void> install_from_tray(App& app) {
    auto updates = app.state<Updates>();
    // While work is in progress nothing is installed: the window is brought up and asked to
    // confirm instead. A failing emit is ignored.
    if (!check_idle(*updates).idle()) {
        reveal_main_window(app);
        try {
            app.emit("update://confirm", Json(nullptr));
        } catch (const std::exception&) {}
        co_return;
    }
    auto failure = co_await install_ready_update(app, main_window_hidden(app));
    if (failure) app.shell().show_notification(translate_text("Update not installed"), *failure);
}

void start_tray_install(App& app) { rt::spawn(install_from_tray(app), "tray update install"); }

UpdateState save_update_settings(App& app, const UpdateSettings& settings) {
    auto updates = app.state<Updates>();
    // The file is written first: if that throws, the settings in memory stay as they were and
    // still agree with the disk.
    create_temp_file_beside(updates->data_dir() / kSettingsFile, json::pretty(to_json(settings)));
    updates->with_fields([&](Updates::Fields& f) { f.settings = settings; });
    emit_update_status(*updates, app);
    return current_update_status(*updates);
}

// Kept in memory only. Nothing is installed here; run_update_loop reads the flag on its next
// round, and install_ready_update clears it when it claims the update.
UpdateState set_install_when_idle(App& app, bool enabled) {
    auto updates = app.state<Updates>();
    updates->with_fields([&](Updates::Fields& f) { f.install_when_idle = enabled; });
    emit_update_status(*updates, app);
    return current_update_status(*updates);
}

// Clears both the field and the note that install_ready_update wrote. No status event is emitted,
// so only the caller learns the new state, from the return value.
UpdateState dismiss_installed_update(App& app) {
    auto updates = app.state<Updates>();
    updates->with_fields([](Updates::Fields& f) { f.installed.reset(); });
    remove_quietly(updates->data_dir() / kInstalledFile);
    return current_update_status(*updates);
}

}  // namespace av::update
