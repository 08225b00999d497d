/*
 * Asks a database server for its version and databases, then finds out which version the dump tool
 * has. PostgreSQL and MongoDB are reached by running a command line tool through run_check_tool,
 * MySQL through check_mysql_server, and SQL Server is handed over whole to check_sql_server. One
 * DatabaseCheck is filled on the way: check_pg_dump_age can compare the two versions only after
 * both have been stored in it.
 */
#include "backup/sources/databases/checks.hpp"

#include "backup/sources/databases/connections.hpp"
#include "backup/sources/databases/tools.hpp"
#include "base/encoding.hpp"
#include "base/error.hpp"
#include "base/text.hpp"

namespace av::sources {
namespace fs = std::filesystem;
using plans::DatabaseCheck;
using plans::DatabaseEngine;

namespace {

// Runs a check tool (psql, mongodump) with the source's connection and `args`; its output.
rt::awaitable<std::string> run_check_tool(const plans::DatabaseSource& source,
                                          const std::optional<std::string>& password, const fs::path& tool,
                                          const fs::path& temp_dir, std::vector<std::string> args,
                                          std::string_view step, std::chrono::milliseconds limit) {
    // This value owns the password file, and the tool only gets its path, so it has to stay alive
    // until run_db_tool has returned.
    auto connection = co_await tool_connection(source, password, tool, temp_dir);
    auto cmd = db_tool_command(tool);
    cmd.env.set = connection.env;
    cmd.args = connection.args;
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    auto run = co_await run_db_tool(std::move(cmd), limit, ToolOutput::memory(), std::nullopt);
    if (!run.ok) throw AppError::sync(tool_failure_text(run, step));
    co_return std::move(run.stdout_text);
}

// A pg_dump older than the server: another one on the system, or advice.
rt::awaitable<void> check_pg_dump_age(DatabaseCheck& check, const fs::path& pg_dump) {
    auto server = parse_major_version(check.version);
    auto tool = parse_major_version(check.tool);
    // Only major versions count, and one that cannot be read ends the comparison without a
    // warning. Server 16 with tool 16 or 17 is fine; server 16 with tool 14 goes on to look for
    // another copy.
    if (!server || !tool || *tool >= *server) co_return;
    auto other = find_system_tool("postgresql", "pg_dump");
    if (!other || *other == pg_dump) {
        check.warning = pg_version_advice(server);
        co_return;
    }
    auto other_text = co_await probe_tool_version(*other);
    auto other_major = parse_major_version(other_text);
    // With server 16 and a first tool of 14, a second pg_dump of 17 takes over check.tool and no
    // warning is set; one of 15 leaves the 14 in place and sets the warning.
    if (other_major && *other_major < *server)
        check.warning = pg_version_advice(server);
    else
        check.tool = std::move(other_text);
}

}  // namespace

// Takes the lines it has looked at out of `lines`, blank ones included, so the next call goes on
// where this one stopped. The result is a copy and does not depend on the buffer the views point
// into.
std::optional<std::string> first_nonblank_line(std::vector<std::string_view>& lines) {
    while (!lines.empty()) {
        auto line = trim_white_space(lines.front());
        lines.erase(lines.begin());
        if (!line.empty()) return std::string(line);
    }
    return std::nullopt;
}

void read_postgres_answer(std::string_view output, DatabaseCheck& check) {
    auto lines = split_lines(output);
    std::string version = first_nonblank_line(lines).value_or("");
    // "PostgreSQL 16.2 (Debian 16.2-1) on x86_64" loses its platform first and its package note
    // second, leaving "PostgreSQL 16.2". A text without these marks stays whole, since substr up
    // to npos keeps everything.
    version = version.substr(0, version.find(" on "));
    version = version.substr(0, version.find(" ("));
    check.version = std::move(version);
    // Two digits make one byte: "6d79" gives 6*16+13 = 109 and 7*16+9 = 121, the name "my". A row
    // of odd length or with a character that is no hex digit is dropped whole, and the rows after
    // it are still read.
    while (auto hex = first_nonblank_line(lines)) {
        std::string name;
        bool ok = hex->size() % 2 == 0;
        for (std::size_t i = 0; ok && i < hex->size(); i += 2) {
            int high = hex_digit_value((*hex)[i]), low = hex_digit_value((*hex)[i + 1]);
            ok = high >= 0 && low >= 0;
            name += static_cast<char>(high * 16 + low);
        }
        if (ok && !name.empty()) check.databases.push_back(std::move(name));
    }
}

rt::awaitable<DatabaseCheck> check_database_server(const plans::DatabaseSource& source,
                                                   std::optional<std::string> password,
                                                   std::optional<fs::path> tools_dir, fs::path temp_dir,
                                                   CheckLimits limits) {
    DatabaseCheck check;
    // Leaves before any tool is looked up, so the SQL Server case in the switch below is never
    // reached.
    if (source.engine == DatabaseEngine::Sqlserver)
        co_return co_await check_sql_server(source, password.value_or(""), limits.sqlserver);

    const auto dump_tool = co_await find_database_tool(tools_dir, source.engine, false);
    switch (source.engine) {
    case DatabaseEngine::Postgres: {
        auto psql = co_await find_database_tool(tools_dir, source.engine, true);
        // -X skips the user's psqlrc, and -A with -t prints bare rows without padding, headers or
        // a row count. The version query has to come first, because read_postgres_answer takes the
        // first row as the version.
        std::vector<std::string> args{
            "-d", "postgres", "-X", "-A", "-t", "-c", "select version()", "-c",
            // Hex digits: a name with blanks at its ends or a line break in it comes back exactly.
            "select encode(convert_to(datname, 'UTF8'), 'hex') from pg_database where datallowconn and not "
            "datistemplate order by datname"};
        auto out = co_await run_check_tool(source, password, psql, temp_dir, std::move(args),
                                           "Connecting to PostgreSQL", limits.tool_run);
        read_postgres_answer(out, check);
        break;
    }
    case DatabaseEngine::Mongodb: {
        auto mongodump = co_await find_database_tool(tools_dir, source.engine, true);
        std::vector<std::string> args{"--db",      "admin",  "--collection", "ambrel_data_connection_check",
                                      "--archive", "--quiet"};
        // Dumping one collection serves as the connection test. The output is not used: a failure
        // shows itself by the exception run_check_tool throws.
        co_await run_check_tool(source, password, mongodump, temp_dir, std::move(args), "Connecting to MongoDB",
                                limits.tool_run);
        check.version = "MongoDB";
        break;
    }
    case DatabaseEngine::Mysql: {
        auto info = co_await check_mysql_server(source, password.value_or(""), limits.mysql);
        check.version = std::move(info.version);
        check.databases = std::move(info.databases);
        break;
    }
    case DatabaseEngine::Sqlserver: break;
    }
    // Has to follow the switch, which stored the server's version, and come before the age check,
    // which reads check.tool.
    check.tool = co_await probe_tool_version(dump_tool);
    if (source.engine == DatabaseEngine::Postgres) co_await check_pg_dump_age(check, dump_tool);
    co_return check;
}

}  // namespace av::sources
