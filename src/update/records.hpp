// The updater's records: the user's switches, the phase, the notes that survive a restart, what
// keeps an install waiting, and the snapshot the page receives.
#pragma once
#include "base/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace av::update {

struct UpdateSettings {
    bool automatic = true;
    bool install_in_background = true;
};
Json to_json(const UpdateSettings& settings);
// A missing key is true, unknown keys are ignored; anything else throws DecodeFailure.
UpdateSettings settings_from_json(const Json& value);

class UpdateStatus {
public:
    enum class Phase { Idle, Checking, UpToDate, Downloading, Ready, Installing, Failed };

    static UpdateStatus idle() { return UpdateStatus(Phase::Idle); }
    static UpdateStatus checking() { return UpdateStatus(Phase::Checking); }
    static UpdateStatus up_to_date() { return UpdateStatus(Phase::UpToDate); }
    static UpdateStatus downloading(std::string version, std::uint64_t downloaded, std::optional<std::uint64_t> total);
    static UpdateStatus ready(std::string version, std::optional<std::string> notes);
    static UpdateStatus installing(std::string version);
    static UpdateStatus failed(std::string message);

    Phase phase() const noexcept { return phase_; }
    const std::string& version() const noexcept { return version_; }
    const std::optional<std::string>& notes() const noexcept { return notes_; }
    const std::string& message() const noexcept { return message_; }
    std::uint64_t downloaded() const noexcept { return downloaded_; }
    const std::optional<std::uint64_t>& total() const noexcept { return total_; }

    // {"state": "...", then the variant's fields}.
    Json to_json() const;

private:
    explicit UpdateStatus(Phase phase) : phase_(phase) {}
    Phase phase_;
    std::string version_;
    std::uint64_t downloaded_ = 0;
    std::optional<std::uint64_t> total_;
    std::optional<std::string> notes_;
    std::string message_;
};

// Why this installation cannot update itself.
enum class InstallKind { Portable, Package, Translocated, Development };
std::string_view install_kind_text(InstallKind kind);

// "update-installed.json": what the last install put in place.
struct Installed {
    std::string version;
    std::optional<std::string> notes;
};
Json to_json(const Installed& installed);
// Nothing when the text is not such a record.
std::optional<Installed> parse_installed(std::string_view text);

// "update-restart.json": how the restarted program appears.
struct RestartNote {
    std::int64_t at = 0;
    std::string version;
    bool hidden = false;
};
Json to_json(const RestartNote& note);
std::optional<RestartNote> parse_restart_note(std::string_view text);

// What keeps an install waiting.
struct IdleCheck {
    std::uint64_t backups = 0;
    std::uint64_t transfers = 0;
    bool idle() const { return backups == 0 && transfers == 0; }
};
Json to_json(const IdleCheck& check);

// The snapshot the page receives.
struct UpdateState {
    std::string current_version;
    UpdateStatus phase = UpdateStatus::idle();
    std::optional<InstallKind> manual;
    std::optional<std::int64_t> last_checked;
    UpdateSettings settings;
    bool install_when_idle = false;
    std::optional<Installed> installed;
};
Json to_json(const UpdateState& state);

}  // namespace av::update
