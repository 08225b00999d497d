// The database client programs (pg_dump, psql, mysqldump, mongodump): where they are found, the
// clean environment they start with, and the runner that takes their output and error lines under
// a time limit and the run's cancel signal. Dumps and server checks start tools only through here.
#pragma once
#include "backup/engines/cancel.hpp"
#include "backup/plans/records.hpp"
#include "platform/process/process.hpp"
#include "platform/runtime/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace av::sources {

using plans::DatabaseEngine;

struct EngineTools {
    const char* dump_tool;  // nullptr for SQL Server
    const char* check_tool;
    const char* display_name;
    const char* folder_name;  // below a tools folder; nullptr for SQL Server
};
const EngineTools& engine_tools(DatabaseEngine engine);
// The last sentence of the "not installed" text.
std::string install_hint(DatabaseEngine engine);

// The dump tool of the engine, or its check tool with `for_check`: first in the folder named by
// AMBREL_DBTOOLS_DIR, then in `tools_dir` (each at bin/T, F/bin/T, F/T, the first non-empty file
// deciding for its folder and used only when it starts), then on the system. AppError (Sync) when
// none is found, and for SQL Server, which needs no tool.
rt::awaitable<std::filesystem::path> find_database_tool(const std::optional<std::filesystem::path>& tools_dir,
                                                        DatabaseEngine engine, bool for_check);

// The tool on PATH, then for "postgresql" in the newest /usr/lib/postgresql/N/bin and
// /usr/pgsql-N/bin (newest by version number). Nothing found is probed.
std::optional<std::filesystem::path> find_system_tool(std::string_view folder_name, std::string_view tool);
// `parent/<prefix><version>/bin/<tool>` of the newest version that has it ("16" before "9.6").
std::optional<std::filesystem::path> find_in_version_folders(const std::filesystem::path& parent,
                                                             std::string_view prefix, std::string_view tool);

// A command for the tool with every inherited PG*, MYSQL*, SQLCMD* and MONGO* variable removed
// (any of them could point the tool at another server or user).
process::Command db_tool_command(const std::filesystem::path& tool);

// Made with constructors, not as an aggregate: it is passed as a temporary inside co_await
// expressions, where g++ 12 destroys an aggregate temporary twice.
struct ToolOutput {
    enum class Kind { Memory, File, GzipFile };
    Kind kind = Kind::Memory;
    std::filesystem::path path;  // File and GzipFile: created 0600, truncated
    ToolOutput() = default;
    ToolOutput(Kind k, std::filesystem::path p) : kind(k), path(std::move(p)) {}
    static ToolOutput memory() { return {}; }
    static ToolOutput file(std::filesystem::path p) { return {Kind::File, std::move(p)}; }
    static ToolOutput gzip(std::filesystem::path p) { return {Kind::GzipFile, std::move(p)}; }
};

struct ToolRun {
    std::string stdout_text;  // Memory only (invalid UTF-8 replaced)
    std::vector<std::string> messages;
    std::uint64_t bytes_written = 0;  // before compression
    bool ok = false;
    bool cancelled = false;
};

inline constexpr std::size_t kMemoryOutputLimit = 4 * 1024 * 1024;

// Runs the tool. A tool that fails is not an error: read `ok`, `cancelled` and `messages`. Only a
// tool that cannot be started throws AppError (Sync) "Could not start the database tool: ...".
rt::awaitable<ToolRun> run_db_tool(process::Command command, std::chrono::steady_clock::duration limit,
                                   ToolOutput output, std::optional<backup::CancelSignal> cancel);

// "{what} was cancelled.", "{what} failed: {last message}" or "{what} failed.".
std::string tool_failure_text(const ToolRun& run, std::string_view what);

// "pg_dump 16.2": the file name and the first dotted number of `--version`.
rt::awaitable<std::string> probe_tool_version(const std::filesystem::path& tool);
rt::awaitable<bool> is_mariadb_tool(const std::filesystem::path& tool);
// Pure parts of the two, for the tests.
std::string tool_version_text(std::string_view name, std::string_view output);

std::optional<std::uint32_t> parse_major_version(std::string_view text);
std::string pg_version_advice(std::optional<std::uint32_t> server_major);

// A standard-error line of a tool as kept for the user, or nothing for chatter.
std::optional<std::string> classify_tool_line(std::string_view line);

// An empty file only this user can read, for a tool that writes its own output file.
void create_private_file(const std::filesystem::path& path);
// Removes such a folder; a failure is logged.
void remove_dump_folder(const std::filesystem::path& folder);
std::string dump_work_folder_name(const std::filesystem::path& dump_folder);

}  // namespace av::sources
