// The MySQL / MariaDB server check over the protocol (libmariadb, non-blocking calls so that each
// step keeps its own time limit).
#pragma once
#include "backup/plans/records.hpp"
#include "platform/runtime/runtime.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace av::sources {

struct MysqlLimits {
    std::chrono::milliseconds connect{30'000};  // each attempt
    std::chrono::milliseconds queries{30'000};  // both queries together
};

struct MysqlServerInfo {
    std::string version;  // "MariaDB 10.11.6"
    std::vector<std::string> databases;
};

// Connects with the source's TLS candidates in turn, asks the version and the databases (system
// schemas left out). AppError (Sync) "Connecting to MySQL failed: ...", "MySQL did not answer in
// time." or "MySQL: ...".
rt::awaitable<MysqlServerInfo> check_mysql_server(const plans::DatabaseSource& source, std::string password,
                                                  MysqlLimits limits = {});

// "10.6.16-MariaDB-0ubuntu0.22.04.1" -> "MariaDB 10.6.16"; "8.0.36-0ubuntu0.22.04.1" -> "MySQL 8.0.36".
std::string mysql_server_name(std::string_view text);

}  // namespace av::sources
