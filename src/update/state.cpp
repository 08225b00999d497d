/*
 * Builds the updater's shared state at start-up and publishes its changes. load_update_state reads
 * the settings and the installed record from the storage folder into an Updates object, and
 * take_restart_note consumes the note left for a restart. From then on a phase change goes through
 * set_update_phase, which edits the fields under the lock, releases it and then sends a fresh
 * snapshot to the tray and the page. The idle callback has a mutex of its own, apart from the one
 * guarding the fields.
 */
#include "update/state.hpp"

#include "app/app.hpp"
#include "app/app_config.hpp"
#include "app/shell_flags.hpp"
#include "app/storage_dir.hpp"
#include "base/clock.hpp"
#include "base/command_args.hpp"
#include "base/logging.hpp"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#ifndef AV_PACKAGE_KIND
#error "AV_PACKAGE_KIND comes from src/update/CMakeLists.txt"
#endif

namespace av::update {
namespace fs = std::filesystem;
namespace {

// Nothing means the file could not be opened or read. An empty file gives an empty string, because
// inserting an empty buffer marks only the output stream as failed.
std::optional<std::string> read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return text.str();
}

std::string_view package_kind_name(PackageKind kind) {
    switch (kind) {
    case PackageKind::Deb: return "deb";
    case PackageKind::AppImage: return "appimage";
    case PackageKind::Msi: return "msi";
    case PackageKind::Nsis: return "nsis";
    default: return "";
    }
}

}  // namespace

std::shared_ptr<spdlog::logger> update_log() { return log::target(kUpdateLogTarget); }

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

// The match is exact and case-sensitive. Any other value becomes None, which detect_install_kind
// reports as a development build.
PackageKind built_package_kind() {
    constexpr std::string_view kind = AV_PACKAGE_KIND;
    if (kind == "deb") return PackageKind::Deb;
    if (kind == "rpm") return PackageKind::Rpm;
    if (kind == "appimage") return PackageKind::AppImage;
    if (kind == "msi") return PackageKind::Msi;
    if (kind == "nsis") return PackageKind::Nsis;
    return PackageKind::None;
}

InstallFacts current_install_facts() {
    return InstallFacts{portable_data_dir().has_value(), built_package_kind(), program_path()};
}

// The order decides when several facts hold: a portable copy of a deb build is Portable, not a deb
// target. None and Rpm return before the last line, so package_kind_name is not asked for a kind
// it has no name for.
std::variant<std::string, InstallKind> detect_install_kind(const InstallFacts& facts) {
    if (facts.portable) return InstallKind::Portable;
    if (facts.package == PackageKind::None) return InstallKind::Development;
    // macOS runs a quarantined app from a temporary read-only path containing this folder name,
    // where it cannot replace itself.
    if (facts.executable && facts.executable->string().find("/AppTranslocation/") != std::string::npos)
        return InstallKind::Translocated;
    if (facts.package == PackageKind::Rpm) return InstallKind::Package;
    return "linux-x86_64-" + std::string(package_kind_name(facts.package));
}

UpdaterConfig default_updater_config() {
    UpdaterConfig config;
    const auto& settings = config::updater_settings();
    config.endpoints = {std::string(settings.endpoint)};
    config.pubkey = std::string(settings.pubkey);
    config.facts = current_install_facts();
    config.current_version = std::string(config::product_info().version);
    config.env = [](const char* name) { return process_env(name); };
    return config;
}

Updates::Updates(fs::path data_dir, UpdaterConfig config, UpdateSettings settings, std::optional<Installed> installed)
    : data_dir_(std::move(data_dir)), config_(std::move(config)) {
    // Stays empty when a feed target came back. It is set only here, so manual() can be read
    // without a lock. The facts come from config_, since the parameter has been moved from.
    if (auto kind = detect_install_kind(config_.facts); auto* why = std::get_if<InstallKind>(&kind)) manual_ = *why;
    // Guarantees a callable lookup, even for a config built without one.
    if (!config_.env) config_.env = [](const char* name) { return process_env(name); };
    fields_.settings = settings;
    fields_.installed = std::move(installed);
}

void Updates::set_idle_check(std::function<IdleCheck()> idle) {
    std::lock_guard lock(idle_mutex_);
    idle_ = std::move(idle);
}

// Hands out a copy, so the caller can run the callback without holding idle_mutex_.
std::function<IdleCheck()> Updates::idle_check() const {
    std::lock_guard lock(idle_mutex_);
    return idle_;
}

// Settings that are missing, unreadable or of a wrong type fall back to the defaults, so a damaged
// file does not stop the start.
std::shared_ptr<Updates> load_update_state(const fs::path& data_dir, UpdaterConfig config) {
    UpdateSettings settings;
    if (auto text = read_text(data_dir / kSettingsFile)) {
        if (auto value = json::try_parse_strict(*text)) {
            try {
                settings = settings_from_json(*value);
            } catch (const DecodeFailure&) {
                settings = {};
            }
        }
    }
    std::optional<Installed> installed;
    if (auto text = read_text(data_dir / kInstalledFile)) installed = parse_installed(*text);
    // The record counts only while the version it names is running. With 1.3.0 recorded and 1.2.0
    // running, it is dropped and its file removed.
    if (!installed || installed->version != config.current_version) {
        installed.reset();
        remove_quietly(data_dir / kInstalledFile);
    }
    return std::make_shared<Updates>(data_dir, std::move(config), settings, std::move(installed));
}

std::optional<bool> take_restart_note(const fs::path& data_dir, std::string_view running_version) {
    auto path = data_dir / kRestartFile;
    auto text = read_text(path);
    // Removed before it is judged, so a malformed or outdated note is not left for the next start.
    remove_quietly(path);
    if (!text) return std::nullopt;
    auto note = parse_restart_note(*text);
    if (!note || note->version != running_version) return std::nullopt;
    // A note from the future wraps to a huge age and so counts as too old.
    auto age = static_cast<std::uint64_t>(unix_now_secs() - note->at);
    // The limit is 15 minutes: a note written at 1000 still counts at 1899 (age 899) but not at
    // 1900.
    if (age >= 900) return std::nullopt;
    return note->hidden;
}

// The changing fields are copied in one locked step, so the snapshot never mixes two phases. The
// version and the manual kind are fixed at construction and need no lock.
UpdateState current_update_status(Updates& updates) {
    UpdateState state;
    updates.with_fields([&](Updates::Fields& f) {
        state.phase = f.phase;
        state.last_checked = f.last_checked;
        state.settings = f.settings;
        state.install_when_idle = f.install_when_idle;
        state.installed = f.installed;
    });
    state.current_version = updates.current_version();
    state.manual = updates.manual();
    return state;
}

void set_update_phase(Updates& updates, App& app, UpdateStatus phase) {
    updates.with_fields([&](Updates::Fields& f) {
        auto p = phase.phase();
        // Counts failures in a row. Checking or Downloading leaves the count alone, so Failed,
        // Checking, Failed gives 2; UpToDate or Ready sets it back to 0.
        if (p == UpdateStatus::Phase::UpToDate || p == UpdateStatus::Phase::Ready) f.failures = 0;
        if (p == UpdateStatus::Phase::Failed) ++f.failures;
        f.phase = std::move(phase);
    });
    // Must stay outside with_fields: taking the snapshot locks the same non-recursive mutex again
    // and would deadlock.
    emit_update_status(updates, app);
}

void fail_update(Updates& updates, App& app, const std::string& message) {
    update_log()->warn("Update failed: {}", message);
    set_update_phase(updates, app, UpdateStatus::failed(message));
}

void emit_update_status(Updates& updates, App& app) {
    auto state = current_update_status(updates);
    std::optional<std::string> ready;
    if (state.phase.phase() == UpdateStatus::Phase::Ready) ready = state.phase.version();
    // Outside the Ready phase this passes nothing, which withdraws a version given earlier.
    app.shell().set_tray_update_version(ready);
    try {
        app.emit("update://changed", to_json(state));
    } catch (const std::exception& e) {
        // A failed send is only logged; the new phase is already stored and stays in force.
        update_log()->warn("Could not send the update state: {}", e.what());
    }
}

bool main_window_hidden(App&) { return hidden_to_tray.load(); }

}  // namespace av::update
