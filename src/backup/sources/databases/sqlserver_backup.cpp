/*
 * Produces one database's .bak file on the server and reports it under the path this computer
 * uses. The folder step comes first: it pairs the server's name of a work folder with the local
 * name of the same place and empties it. The backup step then connects, runs the statement, and
 * repeats it without compression if the server refuses that. Last, it looks the file up through
 * the local folder, which also shows whether both names lead to the same place. Failures leave as
 * AppError with a text for the user.
 */
#include "backup/sources/databases/sqlserver_backup.hpp"

#include "backup/engines/markers.hpp"
#include "backup/sources/databases/tools.hpp"
#include "base/error.hpp"
#include "base/private_folder.hpp"
#include "base/text.hpp"

#include <system_error>

namespace av::sources {
namespace fs = std::filesystem;

namespace {

// Writes each c twice, which is how T-SQL escapes the closing character inside a quoted name or
// string: with ']' the name a]b becomes a]]b, so it cannot end the brackets early.
std::string doubled(std::string_view text, char c) {
    std::string out;
    for (char ch : text) {
        out += ch;
        if (ch == c) out += c;
    }
    return out;
}

// "12 hours", or the seconds of a shorter limit.
std::string limit_text(std::chrono::milliseconds limit) {
    // Hours are used only when the limit is a whole number of them. 90 minutes fails the remainder
    // test and is given as 5400 seconds.
    if (limit >= std::chrono::hours(1) && limit % std::chrono::hours(1) == std::chrono::milliseconds(0))
        return std::to_string(std::chrono::duration_cast<std::chrono::hours>(limit).count()) + " hours";
    // Adding 999 rounds up, so 1500 ms reads as 2 seconds and a limit of 1 ms does not read as 0.
    return std::to_string((limit.count() + 999) / 1000) + " seconds";
}

// An edition without backup compression (Express, Web) says so with error 1844.
bool compression_refused(const SqlServerFailure& failure) {
    if (failure.kind != SqlServerFailure::Kind::Server) return false;
    // The whole list is searched, since the refusal need not be the first error the server sends.
    for (const auto& error : failure.errors)
        if (error.number == 1844 || error.message.find("COMPRESSION") != std::string::npos) return true;
    return false;
}

}  // namespace

std::string backup_statement(std::string_view database, std::string_view server_file, bool compression) {
    // Each value is escaped for its own quoting: the name sits in brackets, so ] is doubled, and
    // the path sits in a string, so the single quote is doubled.
    return "BACKUP DATABASE [" + doubled(database, ']') + "] TO DISK = N'" + doubled(server_file, '\'') + "' WITH " +
           (compression ? "COPY_ONLY, COMPRESSION, CHECKSUM, INIT, FORMAT" : "COPY_ONLY, CHECKSUM, INIT, FORMAT");
}

std::string server_path_join(std::string_view folder, std::string_view name) {
    // Decided before the trailing separators are cut: the folder "/" is trimmed to nothing, and
    // only this flag still makes the result "/name" and not "\name".
    const bool unix_style = folder.starts_with('/');
    while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) folder.remove_suffix(1);
    return std::string(folder) + (unix_style ? "/" : "\\") + std::string(name);
}

SqlServerFolders prepare_sql_server_folders(const plans::DatabaseSource& source, const fs::path& dump_folder) {
    const auto work = dump_work_folder_name(dump_folder);
    const auto server_folder = trim_white_space(source.server_folder);
    auto local = trim_white_space(source.local_folder);
    if (local.empty()) local = server_folder;
    // A plan saved before Windows paths were refused here: never a folder below the working folder.
    if (!local.starts_with('/'))
        throw AppError::sync("SQL Server writes its backups to " + std::string(server_folder) +
                             ": edit the plan and enter the same folder as this computer sees it.");
    // Both paths end in the same work name, so a file the server writes into one shows up in the
    // other, provided the two base folders are the same place.
    SqlServerFolders folders{server_path_join(server_folder, work), fs::path(std::string(local)) / work};
    try {
        make_empty_private_folder(folders.local_work);
    } catch (const AppError& e) {
        throw AppError::sync("Could not prepare " + folders.local_work.string() + ": " + e.text() +
                             ". This computer needs write access to the SQL Server backup folder.");
    }
    return folders;
}

rt::awaitable<SqlServerBackup> backup_sql_server_database(const plans::DatabaseSource& source,
                                                          const std::string& password, const std::string& database,
                                                          const std::string& file_stem, const SqlServerFolders& folders,
                                                          std::optional<backup::CancelSignal> cancel,
                                                          const SqlServerOptions& options) {
    auto connection = co_await connect_sql_server(source, password, options);
    const auto file_name = file_stem + ".bak";
    const auto server_file = server_path_join(folders.server_work, file_name);
    // Starts with compression and is cleared at most once, so the loop below runs the statement no
    // more than twice.
    bool compression = true;
    for (;;) {
        auto outcome = co_await run_sql_server_statement(
            *connection, backup_statement(database, server_file, compression), options.backup, cancel);
        if (outcome.end == StatementEnd::Cancelled) throw AppError::sync("Backing up " + database + " was cancelled.");
        if (outcome.end == StatementEnd::TimedOut)
            throw AppError::sync("Backing up " + database + " did not finish within " + limit_text(options.backup) +
                                 ".");
        if (!outcome.failure) break;
        // The test of the flag keeps a second refusal from looping: without compression, the same
        // error is reported as a plain failure.
        if (compression && compression_refused(*outcome.failure)) {
            compression = false;
            continue;
        }
        throw AppError::sync("Backing up " + database + " failed: " + sql_server_error_text(*outcome.failure));
    }
    co_await close_sql_server_connection(*connection);

    const auto local_file = folders.local_work / file_name;
    std::error_code ec;
    // The size is read through the local path only after the server has finished the statement. An
    // error here therefore points to the folder pair, not to the backup itself.
    const auto size = fs::file_size(local_file, ec);
    if (ec)
        throw AppError::sync("SQL Server wrote the backup of " + database + ", but this computer cannot read " +
                             local_file.string() + ". Check that both folders are the same.");
    co_return SqlServerBackup{local_file, size};
}

}  // namespace av::sources
