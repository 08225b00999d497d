// The database server check: what the plan editor shows about a database source (server version,
// databases, the dump tool and a warning when it is too old), and the database list of a dump
// step whose source names none.
#pragma once
#include "backup/plans/records.hpp"
#include "backup/sources/databases/mysql_check.hpp"
#include "backup/sources/databases/sqlserver.hpp"
#include "platform/runtime/runtime.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace av::sources {

struct CheckLimits {
    std::chrono::milliseconds tool_run{60'000};  // psql, mongodump
    MysqlLimits mysql;
    SqlServerOptions sqlserver;
};

// AppError (Sync) with the step's own text on every failure.
rt::awaitable<plans::DatabaseCheck> check_database_server(const plans::DatabaseSource& source,
                                                          std::optional<std::string> password,
                                                          std::optional<std::filesystem::path> tools_dir,
                                                          std::filesystem::path temp_dir, CheckLimits limits = {});

// The next line that is not blank, trimmed.
std::optional<std::string> first_nonblank_line(std::vector<std::string_view>& lines);

// psql's answer to the two queries: the version row, then one database per row, its name in
// hexadecimal UTF-8.
void read_postgres_answer(std::string_view output, plans::DatabaseCheck& check);

}  // namespace av::sources
