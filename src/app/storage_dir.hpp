// Where the program keeps its files: the storage folder (per-user, or "data" beside the program in
// portable mode) and the per-user application folders that hold the log and "panic.log".
// Each rule comes in two forms: one taking what it reads from the process (for tests), and a thin
// one reading the real process.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace av {

// Reads one environment variable; nothing when it is absent.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The real process's environment.
std::optional<std::string> process_env(const char* name);
// The running program's file; nothing when it cannot be determined.
std::optional<std::filesystem::path> program_path();

// The portable storage folder ("data" beside the program), or nothing when portable mode is off.
// Never creates the folder.
std::optional<std::filesystem::path> portable_data_dir(const EnvLookup& env,
                                                       const std::optional<std::filesystem::path>& program);
std::optional<std::filesystem::path> portable_data_dir();

// The user's configuration and data folders (XDG rules); nothing when the home folder is unknown.
std::optional<std::filesystem::path> user_config_dir(const EnvLookup& env);
std::optional<std::filesystem::path> user_data_dir(const EnvLookup& env);

// The per-user application folder (user data folder joined with the application identifier) and
// its "logs" folder. They do not move in portable mode.
std::optional<std::filesystem::path> app_data_dir(const EnvLookup& env = process_env);
std::optional<std::filesystem::path> app_log_dir(const EnvLookup& env = process_env);

// The storage folder: portable or per-user, created with all missing parents. Throws AppError
// (IoError) when it cannot be determined or created.
std::filesystem::path resolve_storage_dir(const EnvLookup& env, const std::optional<std::filesystem::path>& program);
std::filesystem::path resolve_storage_dir();
// Creates a given storage folder with all missing parents; IoError on failure.
std::filesystem::path prepare_storage_dir(const std::filesystem::path& dir);

}  // namespace av
