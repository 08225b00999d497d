/*
 * Works out where the program stores its files and creates that folder. Environment lookup and the
 * program's path come in as parameters, and the forms without parameters pass in the real
 * process's values. resolve_storage_dir tries the portable folder first, then the per-user one,
 * and creates the one chosen; the other lookups create nothing. An unknown home folder travels up
 * as an empty optional until resolve_storage_dir turns it into an error.
 */
#include "app/storage_dir.hpp"

#include "base/error.hpp"
#include "base/identity.hpp"
#include "base/text.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace av {
namespace fs = std::filesystem;
namespace {

constexpr std::array<const char*, 2> kPortableVariables = {"AMBREL_DATA_PORTABLE", "AMBREL_S3_CLIENT_PORTABLE"};
constexpr std::array<const char*, 2> kPortableMarkers = {"ambrel-data.portable", "ambrel-s3-client.portable"};

// Case does not matter, so "TRUE" and "Yes" count; other texts, such as "on", leave the switch
// off.
bool switches_portable_on(std::string_view text) {
    const auto value = ascii_lower(text);
    return value == "1" || value == "yes" || value == "true";
}

std::optional<fs::path> home_dir(const EnvLookup& env) {
    // An empty HOME counts as missing and falls through to the account lookup.
    if (auto home = env("HOME"); home && !home->empty()) return fs::path(*home);
    // No HOME: the account's entry, as login shells would set it.
    std::vector<char> buf(16384);
    // The strings of entry point into buf, so the folder is copied into a path before buf goes
    // away.
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r also returns 0 when the user has no entry; found is then null, so both are
    // checked.
    if (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir && *found->pw_dir)
        return fs::path(found->pw_dir);
    return std::nullopt;
}

// An XDG folder variable when it holds an absolute path, else the given folder in the home folder.
std::optional<fs::path> xdg_dir(const EnvLookup& env, const char* variable, const char* home_relative) {
    if (auto value = env(variable)) {
        fs::path p(*value);
        // A relative or empty value is ignored like an absent one: XDG_DATA_HOME=data still gives
        // .local/share in the home folder.
        if (p.is_absolute()) return p;
    }
    auto home = home_dir(env);
    if (!home) return std::nullopt;
    return *home / home_relative;
}

}  // namespace

std::optional<std::string> process_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

std::optional<fs::path> program_path() {
    std::error_code ec;
    auto path = fs::read_symlink("/proc/self/exe", ec);
    if (ec || path.empty()) return std::nullopt;
    return path;
}

std::optional<fs::path> portable_data_dir(const EnvLookup& env, const std::optional<fs::path>& program) {
    bool switched_on = std::any_of(kPortableVariables.begin(), kPortableVariables.end(), [&](const char* name) {
        auto value = env(name);
        return value && switches_portable_on(*value);
    });
    // Without the program's folder there is nothing to put "data" beside, so even a variable that
    // is switched on has no effect.
    if (!program || !program->has_parent_path()) return std::nullopt;
    fs::path folder = program->parent_path();
    bool marked = std::any_of(kPortableMarkers.begin(), kPortableMarkers.end(), [&](const char* marker) {
        // With ec, a marker that cannot be checked counts as absent instead of throwing.
        std::error_code ec;
        return fs::exists(folder / marker, ec);
    });
    if (marked || switched_on) return folder / "data";
    return std::nullopt;
}

std::optional<fs::path> portable_data_dir() { return portable_data_dir(process_env, program_path()); }

std::optional<fs::path> user_config_dir(const EnvLookup& env) { return xdg_dir(env, "XDG_CONFIG_HOME", ".config"); }

std::optional<fs::path> user_data_dir(const EnvLookup& env) { return xdg_dir(env, "XDG_DATA_HOME", ".local/share"); }

std::optional<fs::path> app_data_dir(const EnvLookup& env) {
    auto base = user_data_dir(env);
    if (!base) return std::nullopt;
    return *base / identity::app_id;
}

std::optional<fs::path> app_log_dir(const EnvLookup& env) {
    auto base = app_data_dir(env);
    if (!base) return std::nullopt;
    return *base / "logs";
}

fs::path prepare_storage_dir(const fs::path& dir) {
    std::error_code ec;
    // A folder that already exists is no error, so this can be repeated on every start.
    fs::create_directories(dir, ec);
    if (ec)
        throw AppError::io("Could not create the storage folder " + dir.string() + ": " + os_error_text(ec.value()));
    return dir;
}

fs::path resolve_storage_dir(const EnvLookup& env, const std::optional<fs::path>& program) {
    auto dir = portable_data_dir(env, program);
    if (!dir) dir = app_data_dir(env);
    if (!dir) throw AppError::io("The storage folder could not be determined: the home folder is unknown.");
    return prepare_storage_dir(*dir);
}

fs::path resolve_storage_dir() { return resolve_storage_dir(process_env, program_path()); }

}  // namespace av
