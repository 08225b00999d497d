// What a database tool is told about the server: connection arguments, environment pairs and, for
// the password, a private file that lives as long as the connection value. No password is ever
// put on a command line or into the tool's environment.
#pragma once
#include "backup/engines/run_files.hpp"
#include "backup/plans/records.hpp"
#include "platform/runtime/runtime.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace av::sources {

struct ToolConnection {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    // The password file (PGPASSFILE, mysqldump's extra defaults, mongodump's config); removed with
    // the last copy of this value.
    backup::RunFileHandle option_file;
};

// The connection settings of `source` for the tool at `tool`, with its password file in
// `temp_dir`. Throws AppError (IoError) when the file cannot be written, AppError (Sync) for a
// password that no option file can hold.
rt::awaitable<ToolConnection> tool_connection(const plans::DatabaseSource& source,
                                              const std::optional<std::string>& password,
                                              const std::filesystem::path& tool, const std::filesystem::path& temp_dir);

// The same, with the MariaDB question already answered (no tool is run).
ToolConnection tool_connection_for(const plans::DatabaseSource& source, const std::optional<std::string>& password,
                                   bool mariadb_tool, const std::filesystem::path& temp_dir);

// A double-quoted value for a MySQL option file: backslash, double quote, line
// feed and carriage return escaped, so a value can never start a line of its own.
std::string quote_option_value(std::string_view text);

// The content of the MySQL "[client]" option file.
std::string mysql_option_file(const plans::DatabaseSource& source, std::string_view password, bool mariadb_tool);

// A YAML double-quoted scalar (mongodump's config): backslash and double quote escaped, and every
// character YAML does not take as it is (control characters, line and paragraph separators, byte
// order marks) written as an escape, so that any password reads back exactly.
std::string yaml_quoted(std::string_view text);

// A libpq connection-string value in single quotes ("dbname='a b'"), for names handed to pg_dump.
std::string conninfo_value(std::string_view text);

}  // namespace av::sources
