/*
 * Converts the updater's records to JSON and back, both for the notes kept on disk and for the
 * snapshot sent to the page. Reading is strict in two ways: the installed and restart records come
 * back as nothing when a field is wrong, while settings throw and leave the fallback to the
 * caller. When writing, an absent optional becomes null instead of a missing key, so the set of
 * keys for a given record or phase stays the same.
 */
#include "update/records.hpp"

#include "base/command_args.hpp"

#include <stdexcept>

namespace av::update {
namespace {

template <typename T>
Json optional_json(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// A strictly parsed object, or nothing (unreadable text, repeated key, not an object).
std::optional<Json> object_of(std::string_view text) {
    auto value = json::try_parse_strict(text);
    if (!value || !value->is_object()) return std::nullopt;
    return value;
}

// A missing key and an explicit null both mean nothing. Any other non-string throws, which
// parse_installed turns into a rejected record.
std::optional<std::string> optional_text(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw std::invalid_argument(key);
    return it->get<std::string>();
}

}  // namespace

Json to_json(const UpdateSettings& settings) {
    return Json{{"automatic", settings.automatic}, {"install_in_background", settings.install_in_background}};
}

// Starts from the struct's defaults and overwrites only the keys that are present: {"automatic":
// false} leaves install_in_background true. A null is not a boolean and throws like any other
// wrong type.
UpdateSettings settings_from_json(const Json& value) {
    if (!value.is_object()) throw_invalid_type(value, "struct UpdateSettings");
    UpdateSettings settings;
    auto flag = [&](const char* key, bool& out) {
        auto it = value.find(key);
        if (it == value.end()) return;
        if (!it->is_boolean()) throw_invalid_type(*it, "a boolean");
        out = it->get<bool>();
    };
    flag("automatic", settings.automatic);
    flag("install_in_background", settings.install_in_background);
    return settings;
}

// The factories are the only way to fill the fields of a phase; those that do not belong to it
// keep their empty or zero defaults.
UpdateStatus UpdateStatus::downloading(std::string version, std::uint64_t downloaded,
                                       std::optional<std::uint64_t> total) {
    UpdateStatus s(Phase::Downloading);
    s.version_ = std::move(version);
    s.downloaded_ = downloaded;
    s.total_ = total;
    return s;
}

UpdateStatus UpdateStatus::ready(std::string version, std::optional<std::string> notes) {
    UpdateStatus s(Phase::Ready);
    s.version_ = std::move(version);
    s.notes_ = std::move(notes);
    return s;
}

UpdateStatus UpdateStatus::installing(std::string version) {
    UpdateStatus s(Phase::Installing);
    s.version_ = std::move(version);
    return s;
}

UpdateStatus UpdateStatus::failed(std::string message) {
    UpdateStatus s(Phase::Failed);
    s.message_ = std::move(message);
    return s;
}

// Sends only the fields that belong to the phase. downloading("1.2.0", 5, nullopt) gives state
// "downloading", version "1.2.0", downloaded 5 and total null.
Json UpdateStatus::to_json() const {
    switch (phase_) {
    case Phase::Idle: return Json{{"state", "idle"}};
    case Phase::Checking: return Json{{"state", "checking"}};
    case Phase::UpToDate: return Json{{"state", "up_to_date"}};
    case Phase::Downloading:
        return Json{{"state", "downloading"},
                    {"version", version_},
                    {"downloaded", downloaded_},
                    {"total", optional_json(total_)}};
    case Phase::Ready: return Json{{"state", "ready"}, {"version", version_}, {"notes", optional_json(notes_)}};
    case Phase::Installing: return Json{{"state", "installing"}, {"version", version_}};
    case Phase::Failed: return Json{{"state", "failed"}, {"message", message_}};
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can point out a phase added later without a case.
    return Json{{"state", "idle"}};
}

// These texts are what the page receives in "manual", so changing one changes that interface.
std::string_view install_kind_text(InstallKind kind) {
    switch (kind) {
    case InstallKind::Portable: return "portable";
    case InstallKind::Package: return "package";
    case InstallKind::Translocated: return "translocated";
    case InstallKind::Development: return "development";
    }
    return "development";
}

Json to_json(const Installed& installed) {
    return Json{{"version", installed.version}, {"notes", optional_json(installed.notes)}};
}

// The version is required and the notes are optional, but notes of a wrong type reject the whole
// record, not just the notes.
std::optional<Installed> parse_installed(std::string_view text) {
    auto value = object_of(text);
    if (!value) return std::nullopt;
    try {
        auto version = value->find("version");
        if (version == value->end() || !version->is_string()) return std::nullopt;
        return Installed{version->get<std::string>(), optional_text(*value, "notes")};
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
}

Json to_json(const RestartNote& note) {
    return Json{{"at", note.at}, {"version", note.version}, {"hidden", note.hidden}};
}

// Needs all three fields with their exact types; a partly valid note counts as no note. Whether it
// is recent and fits the running version is decided by take_restart_note.
std::optional<RestartNote> parse_restart_note(std::string_view text) {
    auto value = object_of(text);
    if (!value) return std::nullopt;
    auto at = value->find("at");
    auto version = value->find("version");
    auto hidden = value->find("hidden");
    if (at == value->end() || !at->is_number_integer() || version == value->end() || !version->is_string() ||
        hidden == value->end() || !hidden->is_boolean())
        return std::nullopt;
    // Non-negative numbers are held as unsigned 64-bit, so 9223372036854775808 passes the integer
    // test but would turn negative when read as int64. Such a note is rejected.
    if (at->is_number_unsigned() && at->get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return std::nullopt;
    return RestartNote{at->get<std::int64_t>(), version->get<std::string>(), hidden->get<bool>()};
}

Json to_json(const IdleCheck& check) { return Json{{"backups", check.backups}, {"transfers", check.transfers}}; }

// A null "manual" means the installation can update itself; otherwise the kind travels as its
// text, not as an enum number. A null "last_checked" means no check time is recorded.
Json to_json(const UpdateState& state) {
    return Json{{"current_version", state.current_version},
                {"phase", state.phase.to_json()},
                {"manual", state.manual ? Json(std::string(install_kind_text(*state.manual))) : Json(nullptr)},
                {"last_checked", optional_json(state.last_checked)},
                {"settings", to_json(state.settings)},
                {"install_when_idle", state.install_when_idle},
                {"installed", state.installed ? to_json(*state.installed) : Json(nullptr)}};
}

}  // namespace av::update
