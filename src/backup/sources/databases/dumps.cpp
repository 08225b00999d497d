#include "backup/sources/databases/dumps.hpp"

#include "backup/engines/markers.hpp"
#include "backup/sources/databases/connections.hpp"
#include "backup/sources/databases/sqlserver_backup.hpp"
#include "backup/sources/databases/tools.hpp"
#include "base/error.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"

#include <map>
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

}  // namespace

std::vector<std::string> dump_file_stems(const std::vector<std::string>& names) {
    std::vector<std::string> stems;
    std::map<std::string, int> uses;
    for (const auto& name : names) ++uses[stems.emplace_back(backup::safe_file_stem(name))];
    for (std::size_t i = 0; i < names.size(); ++i)
        if (uses[stems[i]] > 1 && names[i] != stems[i]) stems[i] += "-" + sha256_hex(names[i]).substr(0, 8);
    return stems;
}

std::vector<std::string> listed_databases(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& name : names)
        if (!trim_white_space(name).empty() && seen.insert(name).second) out.push_back(name);
    return out;
}

rt::awaitable<DumpReport> dump_databases(plans::DatabaseSource source, std::optional<std::string> password,
                                         fs::path dump_folder, fs::path temp_dir, std::optional<fs::path> tools_dir,
                                         DumpProgress progress, std::optional<backup::CancelSignal> cancel,
                                         DumpLimits limits) {
    DumpReport report;
    report.started = std::chrono::steady_clock::now();
    report.folder = dump_folder;
    fs::path tool;
    if (source.engine != DatabaseEngine::Sqlserver) tool = co_await find_database_tool(tools_dir, source.engine, false);

    std::vector<std::string> typed;
    for (const auto& name : source.databases) typed.emplace_back(trim_white_space(name));
    std::vector<std::string> databases = listed_databases(typed);
    if (databases.empty() && source.engine != DatabaseEngine::Mongodb) {
        auto check = co_await check_database_server(source, password, tools_dir, temp_dir, limits.check);
        // Exactly as the server lists them: "report " is not "report".
        databases = listed_databases(check.databases);
        if (databases.empty()) throw AppError::sync("The server has no database to back up.");
    }
    if (source.engine == DatabaseEngine::Sqlserver)
        co_return co_await dump_sql_server_databases(source, password.value_or(""), std::move(databases), dump_folder,
                                                     std::move(report), progress, cancel, limits.check.sqlserver);

    const bool mariadb = source.engine == DatabaseEngine::Mysql && co_await is_mariadb_tool(tool);
    const auto connection =
        co_await rt::run_blocking([&] { return tool_connection_for(source, password, mariadb, temp_dir); });
    report.tool = co_await probe_tool_version(tool);
    co_await rt::run_blocking([&] { reset_dump_folder(dump_folder); });

    auto run = [&](const fs::path& program, const std::vector<std::string>& args, ToolOutput output) {
        return run_db_tool(tool_command(program, connection, source.engine == DatabaseEngine::Postgres, args),
                           limits.per_database, std::move(output), cancel);
    };

    if (source.engine == DatabaseEngine::Mongodb && databases.empty()) databases.emplace_back();
    std::vector<std::string> labels;
    for (const auto& db : databases) labels.push_back(db.empty() ? std::string("all") : db);
    const auto stems = dump_file_stems(labels);
    for (std::size_t i = 0; i < databases.size(); ++i) {
        const auto& db = databases[i];
        const auto& label = labels[i];
        const auto& stem = stems[i];
        if (progress) progress("Dumping " + label);
        // Never start another tool once the run is cancelled.
        if (cancel && cancel->fired()) throw AppError::sync("Dumping " + label + " was cancelled.");
        const std::string step = "Dumping " + label;
        fs::path file;
        std::optional<std::string> failure;
        try {
            switch (source.engine) {
            case DatabaseEngine::Postgres: {
                file = dump_folder / (stem + ".dump");
                // The name goes inside a quoted connection-string value: "=" or a URI in it cannot point
                // pg_dump (and the password) at another server.
                const std::vector<std::string> args{"-Fc", "-f", file.string(),
                                                    "--dbname=dbname=" + conninfo_value(db)};
                co_await rt::run_blocking([&] { create_private_file(file); });
                auto result = co_await run(tool, args, ToolOutput::memory());
                if (!result.ok && has_message(result, "server version mismatch")) {
                    if (auto other = find_system_tool("postgresql", "pg_dump"); other && *other != tool) {
                        auto second = co_await run(*other, args, ToolOutput::memory());
                        if (second.ok) {
                            tool = *other;
                            report.tool = co_await probe_tool_version(tool);
                        }
                        result = std::move(second);
                    }
                }
                if (!result.ok) {
                    auto text = tool_failure_text(result, step);
                    if (!result.cancelled)
                        if (auto server = reported_server_version(result))
                            text += " " + pg_version_advice(parse_major_version(*server));
                    throw AppError::sync(std::move(text));
                }
                report.dumps.push_back({label, file, "dump", size_of(file), stem});
                break;
            }
            case DatabaseEngine::Mysql: {
                file = dump_folder / (stem + ".sql.gz");
                std::vector<std::string> args{"--single-transaction", "--quick",  "--routines",
                                              "--triggers",           "--events", "--hex-blob",
                                              "--no-tablespaces"};
                if (!mariadb) args.insert(args.end(), {"--column-statistics=0", "--set-gtid-purged=OFF"});
                // After "--" a name that begins with "-" is a name, not an option.
                args.insert(args.end(), {"--databases", "--", db});
                auto result = co_await run(tool, args, ToolOutput::gzip(file));
                if (!result.ok) throw AppError::sync(tool_failure_text(result, step));
                report.dumps.push_back({label, file, "sql.gz", size_of(file), stem});
                break;
            }
            case DatabaseEngine::Mongodb: {
                file = dump_folder / (stem + ".archive.gz");
                std::vector<std::string> args{"--archive=" + file.string(), "--gzip", "--quiet"};
                if (!db.empty()) args.push_back("--db=" + db);
                co_await rt::run_blocking([&] { create_private_file(file); });
                auto result = co_await run(tool, args, ToolOutput::memory());
                if (!result.ok) throw AppError::sync(tool_failure_text(result, step));
                report.dumps.push_back({label, file, "archive.gz", size_of(file), stem});
                break;
            }
            case DatabaseEngine::Sqlserver: break;
            }
        } catch (const AppError& e) {
            if ((cancel && cancel->fired()) || tool_cannot_start(e)) throw;
            failure = e.text();
        }
        if (failure) {
            // What the tool left of this database is no dump.
            co_await rt::run_blocking([&] {
                std::error_code ec;
                if (!file.empty()) fs::remove(file, ec);
            });
            report.failures.push_back(std::move(*failure));
        }
    }
    // Nothing dumped: the first failure says why (a wrong password fails every database alike).
    if (report.dumps.empty() && !report.failures.empty()) throw AppError::sync(report.failures.front());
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
