// pg_dump older than the server, with fake pg_dump scripts: the advice when no other pg_dump is
// there, and the one retry with another pg_dump found on the system.
#include "backup/sources/databases/dumps.hpp"
#include "backup/sources/databases/tools.hpp"
#include "base/error.hpp"
#include "dump_runs_fixture.hpp"

#include <cstdlib>

namespace av::test {
namespace {
namespace fs = std::filesystem;

// A pg_dump too old for a 16.1 server: no second one on the system gives the advice; a second
// one that fails as well is run once and its words are reported.
TEST(PgDumpAdvice, APgDumpOlderThanTheServerIsExplained) {
    TempDir dir;
    auto old_tool = [&](const std::string& name) {
        return "[ \"$1\" = --version ] && { echo 'pg_dump (PostgreSQL) 14.10'; exit 0; }\n"
               "echo " +
               name + " >> '" + (dir / "runs").string() +
               "'\n"
               "echo 'pg_dump: error: aborting because of server version mismatch' >&2\n"
               "echo 'pg_dump: detail: server version: 16.1; pg_dump version: 14.10 (" +
               name + ")' >&2\nexit 1";
    };
    write_script(dir / "system/pg_dump", old_tool("system"));
    write_script(dir / "tools/bin/pg_dump", old_tool("bundled"));
    // The system search sees only the folder "system" on PATH.
    const std::string path = std::getenv("PATH");
    ::setenv("PATH", (dir / "system").c_str(), 1);
    plans::DatabaseSource source;
    source.engine = plans::DatabaseEngine::Postgres;
    source.host = "127.0.0.1";
    source.port = 9;
    source.user = "backup";
    source.databases = {"shop"};
    const std::string advice = " " + sources::pg_version_advice(16);
    struct Case {
        std::optional<fs::path> tools;
        std::vector<std::string> runs;
        std::string error;
    };
    const std::vector<Case> cases = {
        {std::nullopt,
         {"system"},
         "Dumping shop failed: pg_dump: detail: server version: 16.1; pg_dump version: 14.10 (system)" + advice},
        {dir / "tools",
         {"bundled", "system"},
         "Dumping shop failed: pg_dump: detail: server version: 16.1; pg_dump version: 14.10 (system)" + advice},
    };
    for (const auto& c : cases) {
        fs::remove(dir / "runs");
        std::string error;
        try {
            rt::block_on(sources::dump_databases({.source = source,
                                                  .dump_folder = dir / "staging",
                                                  .temp_dir = dir / "sync-run",
                                                  .tools_dir = c.tools}));
        } catch (const AppError& e) {
            error = e.detail();
        }
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(lines_of(dir / "runs"), c.runs);
    }
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_NE(advice.find("install the PostgreSQL 16 client on this computer (Ubuntu, Debian: postgresql-client-16 "),
              std::string::npos)
        << advice;
}

}  // namespace
}  // namespace av::test
