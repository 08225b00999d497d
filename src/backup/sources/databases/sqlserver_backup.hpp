// SQL Server backups: the server writes each database's .bak file into a folder it shares with
// this computer, which then reads it from there for the copy step.
#pragma once
#include "backup/engines/cancel.hpp"
#include "backup/plans/records.hpp"
#include "backup/sources/databases/sqlserver.hpp"
#include "platform/runtime/runtime.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace av::sources {

// "BACKUP DATABASE [a]]b] TO DISK = N'...' WITH COPY_ONLY, ...".
std::string backup_statement(std::string_view database, std::string_view server_file, bool compression);
// The server's path rules: "/" after a folder that starts with "/", "\" otherwise.
std::string server_path_join(std::string_view folder, std::string_view name);

struct SqlServerFolders {
    std::string server_work;  // as the server names it
    std::filesystem::path local_work;
};
// The two names of one dump step's work folder; the local one emptied and made again. Blocks.
// AppError (Sync) "Could not prepare {local}: {error}. This computer needs write access to ...".
SqlServerFolders prepare_sql_server_folders(const plans::DatabaseSource& source,
                                            const std::filesystem::path& dump_folder);

struct SqlServerBackup {
    std::filesystem::path file;
    std::uint64_t size = 0;
};
// One database into its .bak file `file_stem`.bak, on a connection of its own; without
// COMPRESSION when the edition refuses it. AppError (Sync) on failure.
rt::awaitable<SqlServerBackup> backup_sql_server_database(const plans::DatabaseSource& source,
                                                          const std::string& password, const std::string& database,
                                                          const std::string& file_stem, const SqlServerFolders& folders,
                                                          std::optional<backup::CancelSignal> cancel,
                                                          const SqlServerOptions& options);

}  // namespace av::sources
