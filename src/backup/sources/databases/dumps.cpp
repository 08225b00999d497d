#include "backup/sources/databases/dumps.hpp"

#include "backup/engines/markers.hpp"
#include "backup/plans/entry_folders.hpp"
#include "backup/sources/databases/connections.hpp"
#include "backup/sources/databases/sqlserver_backup.hpp"
#include "backup/sources/databases/tools.hpp"
#include "base/error.hpp"
#include "base/private_folder.hpp"
#include "base/text.hpp"
#include "platform/runtime/attempt.hpp"

#include <functional>
#include <set>

namespace av::sources {
namespace fs = std::filesystem;
using plans::DatabaseEngine;

namespace {

std::uint64_t size_of(const fs::path& path) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

// The text after the first "server version:" of a pg_dump message, up to a second one.
std::optional<std::string> reported_server_version(const ToolRun& run) {
    static constexpr std::string_view kMarker = "server version:";
    for (const auto& message : run.messages) {
        auto at = message.find(kMarker);
        if (at == std::string::npos) continue;
        auto rest = message.substr(at + kMarker.size());
        return rest.substr(0, rest.find(kMarker));
    }
    return std::nullopt;
}

bool has_message(const ToolRun& run, std::string_view text) {
    for (const auto& m : run.messages)
        if (m.find(text) != std::string::npos) return true;
    return false;
}

process::Command tool_command(const fs::path& tool, const ToolConnection& connection, bool with_env,
                              const std::vector<std::string>& args) {
    auto cmd = db_tool_command(tool);
    if (with_env) cmd.env.set = connection.env;
    cmd.args = connection.args;
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    return cmd;
}

// "Could not start the database tool: ..." is the same for every database: the step cannot go on.
bool tool_cannot_start(const AppError& e) { return e.text().starts_with("Could not start the database tool"); }

bool cancelled(const DumpRequest& request) { return request.cancel && request.cancel->fired(); }

// One database of the step.
struct DumpTarget {
    std::string name;   // as the tool or server gets it; empty for every MongoDB database
    std::string label;  // as the texts and the report name it: "all" for that empty name
    std::string stem;
    fs::path file;
};

// How one engine dumps a database into its target's file: the file's size, or AppError.
struct EngineDump {
    fs::path folder;
    std::string extension;
    // The start of a cancelled database's text.
    std::string cancelled_step = "Dumping";
    // What a failed tool leaves is no dump; SQL Server's files are the server's own.
    bool removes_failed_files = true;
    std::function<rt::awaitable<std::uint64_t>(const DumpTarget&)> dump;
};

// Every database in turn. A failed one is named in the report's failures and the next one is
// dumped all the same; only a cancel, a tool that cannot start or no dump at all ends the step.
rt::awaitable<void> dump_each(const DumpRequest& request, const std::vector<std::string>& databases,
                              const EngineDump& engine, DumpReport& report) {
    report.folder = engine.folder;
    std::vector<std::string> labels;
    for (const auto& db : databases) labels.push_back(db.empty() ? std::string("all") : db);
    const auto stems = dump_file_stems(labels, request.stems);
    for (std::size_t i = 0; i < databases.size(); ++i) {
        const DumpTarget target{databases[i], labels[i], stems[i], engine.folder / (stems[i] + "." + engine.extension)};
        if (request.progress) request.progress("Dumping " + target.label);
        // Never start another dump once the run is cancelled.
        if (cancelled(request)) throw AppError::sync(engine.cancelled_step + " " + target.label + " was cancelled.");
        auto made = co_await rt::attempt<AppError>(engine.dump(target));
        if (made) {
            report.dumps.push_back({target.label, target.file, engine.extension, *made, target.stem});
            continue;
        }
        if (cancelled(request) || tool_cannot_start(made.failure())) throw made.failure();
        if (engine.removes_failed_files)
            co_await rt::run_blocking([&] {
                std::error_code ec;
                fs::remove(target.file, ec);
            });
        report.failures.push_back(made.failure().text());
    }
    // Nothing dumped: the first failure says why (a wrong password fails every database alike).
    if (report.dumps.empty() && !report.failures.empty()) throw AppError::sync(report.failures.front());
}

// The source's names, trimmed; when it names none, the server's, exactly as it lists them
// ("report " is not "report"). MongoDB's one dump of every database has the empty name.
rt::awaitable<std::vector<std::string>> databases_to_dump(const DumpRequest& request) {
    std::vector<std::string> typed;
    for (const auto& name : request.source.databases) typed.emplace_back(trim_white_space(name));
    auto databases = listed_databases(typed);
    if (!databases.empty()) co_return databases;
    if (request.source.engine == DatabaseEngine::Mongodb) co_return std::vector<std::string>(1);
    auto check = co_await check_database_server(request.source, request.password, request.tools_dir, request.temp_dir,
                                                request.limits.check);
    databases = listed_databases(check.databases);
    if (databases.empty()) throw AppError::sync("The server has no database to back up.");
    co_return databases;
}

// What the dumps made by a tool of this computer share. The connection's password file lives as
// long as this value.
struct ToolDumps {
    const DumpRequest& request;
    fs::path tool;  // a second pg_dump may take the first one's place
    bool mariadb = false;
    ToolConnection connection;

    rt::awaitable<ToolRun> run(const fs::path& program, const std::vector<std::string>& args, ToolOutput output) const {
        const bool with_env = request.source.engine == DatabaseEngine::Postgres;
        return run_db_tool(tool_command(program, connection, with_env, args), request.limits.per_database,
                           std::move(output), request.cancel);
    }
};

// pg_dump's custom format. When the server finds pg_dump too old, another pg_dump of the system
// is tried, and one that works dumps this and every later database.
rt::awaitable<std::uint64_t> dump_postgres(ToolDumps& tools, DumpReport& report, const DumpTarget& target) {
    // The name goes inside a quoted connection-string value: "=" or a URI in it cannot point
    // pg_dump (and the password) at another server.
    const std::vector<std::string> args{"-Fc", "-f", target.file.string(),
                                        "--dbname=dbname=" + conninfo_value(target.name)};
    co_await rt::run_blocking([&] { create_private_file(target.file); });
    auto result = co_await tools.run(tools.tool, args, ToolOutput::memory());
    if (!result.ok && has_message(result, "server version mismatch")) {
        if (auto other = find_system_tool("postgresql", "pg_dump"); other && *other != tools.tool) {
            auto second = co_await tools.run(*other, args, ToolOutput::memory());
            if (second.ok) {
                tools.tool = *other;
                report.tool = co_await probe_tool_version(tools.tool);
            }
            result = std::move(second);
        }
    }
    if (result.ok) co_return size_of(target.file);
    auto text = tool_failure_text(result, "Dumping " + target.label);
    if (!result.cancelled)
        if (auto server = reported_server_version(result))
            text += " " + pg_version_advice(parse_major_version(*server));
    throw AppError::sync(std::move(text));
}

// mysqldump's SQL, gzip-compressed on its way to the file.
rt::awaitable<std::uint64_t> dump_mysql(const ToolDumps& tools, const DumpTarget& target) {
    std::vector<std::string> args{"--single-transaction", "--quick",         "--routines", "--triggers", "--events",
                                  "--hex-blob",           "--no-tablespaces"};
    if (!tools.mariadb) args.insert(args.end(), {"--column-statistics=0", "--set-gtid-purged=OFF"});
    // After "--" a name that begins with "-" is a name, not an option.
    args.insert(args.end(), {"--databases", "--", target.name});
    auto result = co_await tools.run(tools.tool, args, ToolOutput::gzip(target.file));
    if (!result.ok) throw AppError::sync(tool_failure_text(result, "Dumping " + target.label));
    co_return size_of(target.file);
}

// A gzip-compressed mongodump archive of one database, or of every one for the empty name.
rt::awaitable<std::uint64_t> dump_mongodb(const ToolDumps& tools, const DumpTarget& target) {
    std::vector<std::string> args{"--archive=" + target.file.string(), "--gzip", "--quiet"};
    if (!target.name.empty()) args.push_back("--db=" + target.name);
    co_await rt::run_blocking([&] { create_private_file(target.file); });
    auto result = co_await tools.run(tools.tool, args, ToolOutput::memory());
    if (!result.ok) throw AppError::sync(tool_failure_text(result, "Dumping " + target.label));
    co_return size_of(target.file);
}

// PostgreSQL, MySQL and MongoDB: one run of the engine's tool per database, in the emptied dump folder.
rt::awaitable<void> dump_with_tool(const DumpRequest& request, fs::path tool, const std::vector<std::string>& databases,
                                   DumpReport& report) {
    const auto& source = request.source;
    const bool mariadb = source.engine == DatabaseEngine::Mysql && co_await is_mariadb_tool(tool);
    auto connection = co_await rt::run_blocking(
        [&] { return tool_connection_for(source, request.password, mariadb, request.temp_dir); });
    report.tool = co_await probe_tool_version(tool);
    co_await rt::run_blocking([&] { make_empty_private_folder(request.dump_folder); });

    ToolDumps tools{request, std::move(tool), mariadb, std::move(connection)};
    EngineDump engine{.folder = request.dump_folder};
    switch (source.engine) {
    case DatabaseEngine::Postgres:
        engine.extension = "dump";
        engine.dump = [&](const DumpTarget& target) { return dump_postgres(tools, report, target); };
        break;
    case DatabaseEngine::Mysql:
        engine.extension = "sql.gz";
        engine.dump = [&](const DumpTarget& target) { return dump_mysql(tools, target); };
        break;
    case DatabaseEngine::Mongodb:
        engine.extension = "archive.gz";
        engine.dump = [&](const DumpTarget& target) { return dump_mongodb(tools, target); };
        break;
    case DatabaseEngine::Sqlserver: co_return;
    }
    co_await dump_each(request, databases, engine, report);
}

rt::awaitable<std::uint64_t> back_up_sql_server(const DumpRequest& request, const SqlServerFolders& folders,
                                                const DumpTarget& target) {
    const auto password = request.password.value_or("");
    const auto made = co_await backup_sql_server_database(request.source, password, target.name, target.stem, folders,
                                                          request.cancel, request.limits.check.sqlserver);
    co_return made.size;
}

// SQL Server writes each database's .bak itself, into the folder it shares with this computer.
rt::awaitable<void> dump_with_sql_server(const DumpRequest& request, const std::vector<std::string>& databases,
                                         DumpReport& report) {
    const auto folders =
        co_await rt::run_blocking([&] { return prepare_sql_server_folders(request.source, request.dump_folder); });
    EngineDump engine{.folder = folders.local_work,
                      .extension = "bak",
                      .cancelled_step = "Backing up",
                      .removes_failed_files = false,
                      .dump = [&](const DumpTarget& target) { return back_up_sql_server(request, folders, target); }};
    co_await dump_each(request, databases, engine, report);
}

}  // namespace

std::vector<std::string> dump_file_stems(const std::vector<std::string>& names, const plans::EntryFolders& remembered) {
    return plans::distinct_entry_folders(names, backup::safe_file_stem, remembered);
}

std::vector<std::string> listed_databases(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& name : names)
        if (!trim_white_space(name).empty() && seen.insert(name).second) out.push_back(name);
    return out;
}

rt::awaitable<DumpReport> dump_databases(DumpRequest request) {
    DumpReport report;
    report.started = std::chrono::steady_clock::now();
    fs::path tool;
    const bool sql_server = request.source.engine == DatabaseEngine::Sqlserver;
    if (!sql_server) tool = co_await find_database_tool(request.tools_dir, request.source.engine, false);
    const auto databases = co_await databases_to_dump(request);
    if (sql_server)
        co_await dump_with_sql_server(request, databases, report);
    else
        co_await dump_with_tool(request, std::move(tool), databases, report);
    co_return report;
}

std::string dump_summary_message(const DumpReport& report) {
    std::uint64_t total = 0;
    for (const auto& d : report.dumps) total += d.size;
    std::uint64_t seconds = 0;
    if (report.started)
        seconds = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - *report.started)
                .count());
    const std::string time = seconds < 120 ? std::to_string(seconds) + " s" : std::to_string(seconds / 60) + " min";
    const std::string inside = report.tool.empty() ? format_size(total) : format_size(total) + ", " + report.tool;
    return "Dumped " + std::to_string(report.dumps.size()) + " database(s) (" + inside + ") in " + time + ".";
}

}  // namespace av::sources
