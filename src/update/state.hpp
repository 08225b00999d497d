// The managed update state `Updates`: what the updater was built with, its lock-guarded fields,
// the three notes in the storage folder, and the event that tells the page and the tray.
#pragma once
#include "base/unique_fd.hpp"
#include "update/records.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace av {
class App;
}

namespace spdlog {
class logger;
}

namespace av::update {

// The package kind the packager wrote into the program (build setting AV_PACKAGE_KIND).
enum class PackageKind { None, Deb, Rpm, AppImage, Msi, Nsis };
PackageKind built_package_kind();

// What decides whether this installation updates itself.
struct InstallFacts {
    bool portable = false;
    PackageKind package = PackageKind::None;
    std::optional<std::filesystem::path> executable;  // nothing when it cannot be found
};
// The running program's facts.
InstallFacts current_install_facts();

// The feed target ("linux-x86_64-deb"), or why this installation cannot update itself.
std::variant<std::string, InstallKind> detect_install_kind(const InstallFacts& facts);

// One release the feed offers.
struct Release {
    std::string version;
    std::optional<std::string> notes;
    std::string url;
    std::string signature;
};

// A downloaded and verified package, in a file no name leads to (gone with the last owner).
struct PendingUpdate {
    Release release;
    UniqueFd package;
    std::uint64_t size = 0;
};

struct UpdaterConfig {
    std::vector<std::string> endpoints;  // https URLs of the manifest
    std::string pubkey;                  // base64 text of the minisign public-key file
    InstallFacts facts;
    std::string current_version;

    std::chrono::milliseconds first_wait{5000};
    std::chrono::milliseconds tick{60000};
    std::chrono::milliseconds check_limit{60000};
    std::chrono::milliseconds download_limit{7200000};
    std::chrono::milliseconds progress_gap{300};

    // Replaces the package at `target` (AppImage) or hands it to the package manager (deb).
    std::vector<std::string> deb_install_command{"pkexec", "dpkg", "-i"};
    // Ends this process and starts the updated program; the default execs it in place.
    std::function<void(const std::filesystem::path& program)> restart;
    // Extra trusted roots for the feed (tests).
    std::optional<std::filesystem::path> extra_ca_file;
    // Environment lookups for APPIMAGE (tests replace it).
    std::function<std::optional<std::string>(const char*)> env;
};
// The build's settings and the running program's facts.
UpdaterConfig default_updater_config();

class Updates {
public:
    Updates(std::filesystem::path data_dir, UpdaterConfig config, UpdateSettings settings,
            std::optional<Installed> installed);

    const std::filesystem::path& data_dir() const { return data_dir_; }
    const UpdaterConfig& config() const { return config_; }
    const std::string& current_version() const { return config_.current_version; }
    const std::optional<InstallKind>& manual() const { return manual_; }

    // Counts the backup destinations and transfers that are running now; set once at start-up by
    // the wiring. Without it nothing counts as running.
    void set_idle_check(std::function<IdleCheck()> idle);
    std::function<IdleCheck()> idle_check() const;

    // Fields under the updates lock: held only to copy or assign.
    struct Fields {
        std::optional<std::int64_t> last_checked;
        UpdateStatus phase = UpdateStatus::idle();
        std::shared_ptr<const PendingUpdate> pending;
        std::optional<Installed> installed;
        std::optional<std::string> notified_version;
        std::uint64_t failures = 0;
        UpdateSettings settings;
        bool install_when_idle = false;
        bool install_failed = false;
    };
    template <typename F>
    auto with_fields(F&& fn) {
        std::lock_guard lock(mutex_);
        return fn(fields_);
    }

    // A feed check and its download run.
    std::atomic<bool> busy{false};

private:
    std::filesystem::path data_dir_;
    UpdaterConfig config_;
    std::optional<InstallKind> manual_;
    mutable std::mutex idle_mutex_;
    std::function<IdleCheck()> idle_;
    std::mutex mutex_;
    Fields fields_;
};

// The log target of the updater, and its log.
inline constexpr std::string_view kUpdateLogTarget = "ambrel_data_lib::updates";
std::shared_ptr<spdlog::logger> update_log();

// Removes a file the updater made; a file already gone or not removable is left to the next start.
void remove_quietly(const std::filesystem::path& path);

inline constexpr const char* kSettingsFile = "updates.json";
inline constexpr const char* kInstalledFile = "update-installed.json";
inline constexpr const char* kRestartFile = "update-restart.json";

// At start-up; never fails.
std::shared_ptr<Updates> load_update_state(const std::filesystem::path& data_dir, UpdaterConfig config);

// Whether to start hidden, from a fresh restart note of this version; the note is deleted.
std::optional<bool> take_restart_note(const std::filesystem::path& data_dir, std::string_view running_version);

UpdateState current_update_status(Updates& updates);
void set_update_phase(Updates& updates, App& app, UpdateStatus phase);
void fail_update(Updates& updates, App& app, const std::string& message);
void emit_update_status(Updates& updates, App& app);

// The window was hidden into the tray and not shown since.
bool main_window_hidden(App& app);

}  // namespace av::update
