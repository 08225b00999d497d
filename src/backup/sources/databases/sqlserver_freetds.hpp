// The SQL Server client on FreeTDS (its ODBC driver through unixODBC). FreeTDS's own headers stay
// inside the .cpp.
#pragma once
#include "backup/sources/databases/sqlserver.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace av::sources {

struct FreetdsOptions {
    // Where the SQL Server Browser listens (UDP), and how long it may take to answer.
    std::uint16_t browser_port = 1434;
    std::chrono::milliseconds browser_limit{10'000};
};

std::shared_ptr<SqlServerClient> freetds_sql_server_client(FreetdsOptions options = {});

// An ODBC connection-string value that stays one value, so that ";" or "=" in a host, a user or a
// password cannot add an attribute of its own: in braces, or bare when it holds a "}" (FreeTDS
// ends a braced value at a "}" and keeps a doubled one doubled). Nothing for a value that holds
// both "}" and ";", or a "}" with a leading "{" or blank: no form passes it unchanged.
std::optional<std::string> odbc_value(std::string_view value);

// The TCP port in a SQL Server Browser answer for one instance ("...;tcp;1433;..."), or 0.
std::uint16_t browser_answer_port(std::string_view answer);

}  // namespace av::sources
