// rclone as the engines run it: locating it, the remote definitions a run carries, the one run
// loop (per-run configuration file, clean environment, error lines, cancel, time limit) and the
// small operations several callers share.
#pragma once
#include "backup/engines/cancel.hpp"
#include "backup/engines/engine_process.hpp"
#include "backup/engines/log_line.hpp"
#include "backup/engines/run_files.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace av::backup {

struct RcloneEngine {
    std::filesystem::path program;
    std::filesystem::path run_dir;    // "sync-run": per-run configuration and other private files
    std::filesystem::path cache_dir;  // "sync-cache": only handed to rclone
    // A run without a time limit of its own whose statistics stop moving for this long (a
    // destination that stopped answering, which rclone would retry for hours) is ended.
    std::chrono::steady_clock::duration stall_limit = std::chrono::minutes(10);
};

// The remotes of one run: RCLONE_CONFIG_ pairs, configuration-file sections (signed-in cloud
// drives) and the files that must exist while rclone runs with them.
struct EngineRemote {
    EnvPairs env;
    std::string config;
    std::vector<RunFileHandle> temp_files;
};

// Appends RCLONE_CONFIG_<REMOTE>_<KEY> = value; only a-z are upper-cased.
void push_config_line(EngineRemote& remote, std::string_view remote_name, std::string_view key, std::string_view value);

// `base` followed by `extra`: its pairs after base's, its configuration text and a line feed, its files.
EngineRemote merge_remote_config(EngineRemote base, EngineRemote extra);

std::optional<std::filesystem::path> resolve_rclone_binary();
// Throws AppError (Sync) when no rclone is found.
RcloneEngine locate_rclone(const std::filesystem::path& storage_dir);

// The per-run configuration file "run-XXXXXX.conf" in the run folder. Throws AppError (IoError).
RunFileHandle write_rclone_run_config(const RcloneEngine& engine, std::string_view config);

struct RcloneInvocation {
    std::vector<std::string> args;
    EnvPairs env;
    std::string config;
};

struct RcloneOutput {
    std::string stdout_bytes;
    std::vector<std::string> tail;
    std::string config_after;
    std::optional<int> exit_code;
    bool success = false;
    bool cancelled = false;
};

using LogLineHandler = std::function<void(const LogLine&)>;

struct RcloneRun {
    RcloneInvocation invocation;
    std::optional<std::string> input;
    std::optional<CancelSignal> cancel;
    std::optional<std::chrono::steady_clock::duration> time_limit;
    LogLineHandler on_line;
    // What rclone creates on a local disk is private to this user (files 0600, folders 0700).
    bool private_files = false;
};

// Starts rclone once and waits for it. Throws AppError only when the configuration file cannot be
// written, the program cannot be started (Sync), or its input or wait fails.
rt::awaitable<RcloneOutput> run_rclone(const RcloneEngine& engine, RcloneRun run);

struct SavedToken {
    std::string section;
    std::string key;
    std::string token;
};

// What operations on remotes are handed: the engine, the remotes, saved sign-in tokens with the
// callback that stores a renewed one, and the run's cancel signal.
struct RcloneContext {
    RcloneEngine engine;
    EngineRemote remote;
    std::vector<SavedToken> tokens;
    std::function<void(const std::string& key, const std::string& token)> on_token;
    std::optional<CancelSignal> cancel;
    // See `RcloneRun::private_files`.
    bool private_files = false;
};

// A run with the context's remotes and cancel signal, followed by the pick-up of renewed tokens.
rt::awaitable<RcloneOutput> run_rclone_for(RcloneContext& context, std::vector<std::string> args,
                                           std::optional<std::chrono::steady_clock::duration> time_limit,
                                           LogLineHandler on_line = {});

// The error-line rules of the loop.
std::string clean_engine_error_line(std::string_view line);
void handle_rclone_error_stream_line(std::vector<std::string>& tail, std::string_view line,
                                     const LogLineHandler& on_line);

std::string describe_engine_failure(const RcloneOutput& output, std::string_view step);
bool is_not_found_message(const RcloneOutput& output);

std::optional<std::string> config_value(std::string_view text, std::string_view section, std::string_view key);
std::string replace_config_value(std::string_view text, std::string_view section, std::string_view key,
                                 std::string_view value);
std::optional<std::string> refreshed_token_from_config(std::string_view after, std::string_view section,
                                                       std::string_view saved);

std::string format_location_message(std::string_view base, std::string_view name);
// "src:", "dst:" or "ambrelcrypt:" paths as users read them: "/" and the path.
std::string strip_remote_name(std::string_view path);

// rclone's obscured form of the password. Throws AppError (Sync).
rt::awaitable<std::string> obscure_password(const RcloneEngine& engine, std::string_view password);

// Every file below `path` with its size, and whether the folder was not there at all (taken for an
// empty one when `missing_is_empty`); nothing when cancelled. Throws AppError (Sync).
struct FileListing {
    std::map<std::string, std::uint64_t> files;
    bool missing = false;
};
rt::awaitable<std::optional<FileListing>> rclone_list_folder(RcloneContext& context, std::string path,
                                                             std::vector<std::string> extra_args,
                                                             bool missing_is_empty);
// The files of `rclone_list_folder`.
rt::awaitable<std::optional<std::map<std::string, std::uint64_t>>> rclone_list_files(
    RcloneContext& context, std::string path, std::vector<std::string> extra_args, bool missing_is_empty);
std::map<std::string, std::uint64_t> parse_lsf_listing(std::string_view listing);
// The folder names of an "lsf --dirs-only" listing, in its order, without their trailing "/".
std::vector<std::string> parse_lsf_folders(std::string_view listing);

// The SSH connections per SFTP remote of a command that only reads. rclone opens one per checker
// (and more) unless told, and each is a login that costs about as much as hashing 30 small files
// over it: a listing or a dry run keeps to one, a check of `checked_files` files takes one per 32
// of them, up to 4 (more checked no faster on loopback). Each such command holds one connection
// at a time for each operation, so a limit below its checkers only queues them. Nothing for an
// rclone older than 1.67, which lacks the flag.
rt::awaitable<std::vector<std::string>> reading_connection_args(const RcloneEngine& engine,
                                                                std::size_t checked_files = 0);

std::vector<std::string> rclone_transfer_args(std::string source, std::string destination, std::uint32_t bandwidth_kib);

// The flags under which rclone reports each file and its progress as the JSON lines the runner reads.
void push_progress_log_args(std::vector<std::string>& args);
// "--bwlimit <kib>k"; nothing for 0 (no limit).
void push_bandwidth_limit(std::vector<std::string>& args, std::uint32_t kib);

}  // namespace av::backup
