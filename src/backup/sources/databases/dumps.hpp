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
};

struct DumpReport {
    std::filesystem::path folder;
    std::vector<DumpFile> dumps;
    std::string tool;
    std::optional<std::chrono::steady_clock::time_point> started;
};

// Called with "Dumping {name}" before each database.
using DumpProgress = std::function<void(const std::string& label)>;

struct DumpLimits {
    std::chrono::milliseconds per_database{std::chrono::hours(12)};
    CheckLimits check;
};

// AppError (Sync or IoError) for the first failure; the dumps made before it stay in the folder.
rt::awaitable<DumpReport> dump_databases(plans::DatabaseSource source, std::optional<std::string> password,
                                         std::filesystem::path dump_folder, std::filesystem::path temp_dir,
                                         std::optional<std::filesystem::path> tools_dir, DumpProgress progress,
                                         std::optional<backup::CancelSignal> cancel, DumpLimits limits = {});

// "Dumped {n} database(s) ({size}, {tool}) in {time}."
std::string dump_summary_message(const DumpReport& report);

}  // namespace av::sources
