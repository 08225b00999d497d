// The dump step of a database run: one dump file per database in a private local folder, made by
// the engine's own tool (SQL Server: by the server itself, into a shared folder), one database after the other.
#pragma once
#include "backup/engines/cancel.hpp"
#include "backup/plans/records.hpp"
#include "backup/sources/databases/checks.hpp"
#include "platform/runtime/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace av::sources {

struct DumpFile {
    std::string database;  // "all" for a MongoDB dump of every database
    std::filesystem::path path;
    std::string extension;  // "dump", "sql.gz", "archive.gz", "bak"
    std::uint64_t size = 0;
    // The name of its file and of its folder at a destination (`dump_file_stems`).
    std::string stem;
};

struct DumpReport {
    std::filesystem::path folder;
    std::vector<DumpFile> dumps;
    std::string tool;
    std::optional<std::chrono::steady_clock::time_point> started;
    // One text per database that could not be dumped ("Dumping x failed: ..."), in order.
    std::vector<std::string> failures;
};

// One file stem per database, also its folder at the destination: `distinct_entry_folders` with
// `safe_file_stem`, the destination's remembered stems kept.
std::vector<std::string> dump_file_stems(const std::vector<std::string>& names,
                                         const plans::EntryFolders& remembered = {});

// The names of a list, each once, blank entries left out; no name is changed.
std::vector<std::string> listed_databases(const std::vector<std::string>& names);

// Called with "Dumping {name}" before each database.
using DumpProgress = std::function<void(const std::string& label)>;

struct DumpLimits {
    std::chrono::milliseconds per_database{std::chrono::hours(12)};
    CheckLimits check;
};

// What one dump step is given. `password` is the source's secret; the dump folder is emptied and
// made again (SQL Server's backups go to its shared folder instead); option files go to `temp_dir`.
struct DumpRequest {
    plans::DatabaseSource source;
    std::optional<std::string> password;
    std::filesystem::path dump_folder;
    std::filesystem::path temp_dir;
    std::optional<std::filesystem::path> tools_dir;
    DumpProgress progress;
    std::optional<backup::CancelSignal> cancel;
    DumpLimits limits;
    // The stems the destination's earlier runs gave (`dump_file_stems`).
    plans::EntryFolders stems;
};

// A database that cannot be dumped is named in `failures` and the others are dumped all the same.
// AppError (Sync or IoError) when no database could be dumped (the first failure), when the run
// is cancelled, or when the step itself cannot go on (no tool, no folder, a tool that cannot start).
rt::awaitable<DumpReport> dump_databases(DumpRequest request);

// "Dumped {n} database(s) ({size}, {tool}) in {time}."
std::string dump_summary_message(const DumpReport& report);

}  // namespace av::sources
