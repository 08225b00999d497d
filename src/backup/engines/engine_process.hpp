// What both engines share when they start: the clean environment, the version each must have,
// and the kept error lines.
#pragma once
#include "backup/engines/cancel.hpp"
#include "platform/process/process.hpp"
#include "platform/runtime/runtime.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace av::backup {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// This process's environment without any variable beginning with "RCLONE_", "RESTIC_" or "AWS_"
// (a profile, repository or configuration named there would change what the engine does), plus
// `pairs` in order.
process::Environment engine_environment(const EnvPairs& pairs);

enum class EngineKind { Rclone, Restic };

// "1.65.0" for rclone, "0.17.1" for restic.
std::string_view minimum_engine_version(EngineKind kind);

// The version number that `<program> version` printed ("1.75.2"), or nothing.
std::optional<std::string> parse_engine_version(EngineKind kind, std::string_view output);
// a < b, comparing dotted numbers ("1.9" < "1.10").
bool version_less(std::string_view a, std::string_view b);

// Why the engine that printed `output` for `<program> version` cannot be used (unknown, or older
// than needed), or nothing when it can.
std::optional<std::string> engine_version_refusal(EngineKind kind, std::string_view output);

// Runs `<program> version` once per program file (its path, size and change time) and refuses an
// older engine with AppError (Sync) naming the version found and the one needed. The version found.
rt::awaitable<std::string> require_engine_version(EngineKind kind, const std::filesystem::path& program);

// Error lines kept of a run: the last 20, oldest first.
inline constexpr std::size_t kTailLines = 20;
void push_tail_line(std::vector<std::string>& tail, std::string text);

// The text after "Could not start <program>: " of a start failure of the process layer.
std::string start_failure_text(const std::string& program, const std::string& detail);

// The first of the candidates that names an existing, non-empty regular file: the variable `env_name`,
// `beside_name` in the folder of the running program, `path_name` in each folder of PATH.
std::optional<std::filesystem::path> find_engine_program(const char* env_name, std::string_view beside_name,
                                                         std::string_view path_name);

// Runs the child; when `cancel` fires first the process group is killed and reaped and the result
// is nothing. A start failure becomes AppError (Sync) "Could not start <label> (<program>): <text>".
rt::awaitable<std::optional<process::Output>> run_engine_child(process::Command command,
                                                               const std::optional<CancelSignal>& cancel,
                                                               std::string_view label);

inline constexpr std::string_view kTimedOutLine = "the operation timed out";

}  // namespace av::backup
