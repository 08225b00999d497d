// restic as the engines run it: locating it, the invocation of one repository, the run loop
// (followed standard output, error lines, cancel, time limit), failure texts, repository creation
// and opening, retention options, backup messages and the snapshot list.
#pragma once
#include "backup/engines/cancel.hpp"
#include "backup/engines/engine_process.hpp"
#include "backup/engines/run_files.hpp"
#include "backup/plans/records.hpp"
#include "base/json.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace av::backup {

struct ResticInvocation {
    std::filesystem::path program;
    std::filesystem::path cache_dir;  // "backup-cache"
    std::string repository;
    std::vector<std::string> options;  // before the subcommand
    EnvPairs env;
    std::vector<RunFileHandle> keep_alive;
};

struct ResticOutput {
    std::string stdout_text;
    std::vector<std::string> tail;
    std::optional<int> exit_code;
    bool success = false;
    bool cancelled = false;
};

inline constexpr int kResticPartialBackup = 3;
inline constexpr int kResticNoRepository = 10;
inline constexpr int kResticLocked = 11;
inline constexpr int kResticWrongPassword = 12;

std::optional<std::filesystem::path> locate_restic();
// Throws AppError (Sync) when no restic is found.
std::filesystem::path require_restic();

ResticInvocation restic_env(std::filesystem::path program, const std::filesystem::path& storage_dir,
                            std::string repository, std::vector<std::string> options, std::string_view password,
                            EnvPairs extra_env, std::vector<RunFileHandle> keep_alive);

process::Command restic_command(const ResticInvocation& invocation, std::vector<std::string> args);

struct ResticRun {
    std::vector<std::string> args;
    std::optional<std::chrono::steady_clock::duration> time_limit;
    std::optional<CancelSignal> cancel;
    bool collect_stdout = true;
    // Each line of standard output that is a JSON object.
    std::function<void(const Json&)> on_message;
};

// Throws AppError: IoError when the cache folder cannot be made, Sync when restic cannot start.
rt::awaitable<ResticOutput> run_restic(const ResticInvocation& invocation, ResticRun run);
rt::awaitable<ResticOutput> run_restic(const ResticInvocation& invocation, std::vector<std::string> args,
                                       std::optional<std::chrono::steady_clock::duration> time_limit);

std::optional<std::string> clean_restic_error_line(std::string_view line);
std::string describe_restic_failure(const ResticOutput& output, std::string_view step);

rt::awaitable<void> create_restic_repository(const ResticInvocation& invocation);
// True when the repository opens with the password, false when there is none.
rt::awaitable<bool> open_restic_repository(const ResticInvocation& invocation);

// What opening the repository found. Only a refused password is `WrongKey`: every other failure
// (in use, unreachable, no access) throws the text of the step "Opening the encrypted backup".
enum class RepositoryAccess { Opens, Missing, WrongKey };
rt::awaitable<RepositoryAccess> probe_restic_repository(const ResticInvocation& invocation);

std::vector<std::string> restic_retention_flags(const plans::Retention& retention);

struct BackupProgress {
    std::vector<std::string> new_paths;
    std::vector<std::string> modified_paths;
    // Folders restic found new or changed ("/a/b/"), the source's parent folders among them.
    std::vector<std::string> changed_folders;
    std::optional<Json> summary;
    std::uint64_t bytes_done = 0;
    std::uint64_t total_bytes = 0;
    std::uint64_t files_done = 0;
    std::uint64_t total_files = 0;
};

inline constexpr std::size_t kMaxReportedPaths = 2000;

// True for a "status" message.
bool apply_backup_message(BackupProgress& progress, const Json& message);
std::optional<std::string> summary_snapshot_id(const BackupProgress& progress);
std::uint64_t summary_count(const BackupProgress& progress, std::string_view key);
// An unsigned 64-bit member, 0 when missing or not such a number.
std::uint64_t json_count(const Json& object, std::string_view key);

// The snapshots that "forget --json" removed: the lengths of the "remove" arrays of its groups.
// Reads only restic's JSON: a line of other output around it is passed over.
std::uint64_t count_removed_snapshots(std::string_view forget_output);
// True when the forget left no data unused, so a prune would have nothing to remove: every
// snapshot that "forget --json" removed has the tree of one it kept, or is `repeated` (the parent
// of a new snapshot that holds the same source folder, when given). False when the output is not
// restic's JSON or a removed snapshot names no tree.
bool forget_left_no_data_unused(std::string_view forget_output, std::string_view repeated = {});

std::string restic_snapshot_path(std::string_view path);

struct SnapshotSummary {
    std::uint64_t total_files_processed = 0;
    std::uint64_t total_bytes_processed = 0;
    std::uint64_t data_added = 0;
};

struct Snapshot {
    std::string id;
    std::string short_id;
    std::string time;
    std::string hostname;
    std::vector<std::string> paths;
    std::optional<std::vector<std::string>> tags;
    std::optional<SnapshotSummary> summary;
};

// A snapshot id as the engine takes it on a command line: 4 to 64 hexadecimal digits (a prefix of
// the full id).
bool is_snapshot_id(std::string_view id);

// Throws AppError (SerializationError) naming the missing or mistyped field.
Snapshot snapshot_from_json(const Json& value);
Json snapshot_to_json(const Snapshot& snapshot);
// restic's "snapshots --json" array, newest first (by instant: the engine writes local times).
std::vector<Snapshot> parse_snapshot_list(std::string_view text);

}  // namespace av::backup
