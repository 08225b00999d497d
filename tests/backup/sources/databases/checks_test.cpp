// The database server check against real PostgreSQL and MariaDB servers, and a listener that
// never answers.
#include "backup/sources/databases/checks.hpp"
#include "base/error.hpp"
#include "database_peers.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

namespace av::sources {
namespace {
namespace fs = std::filesystem;
using plans::DatabaseCheck;
using plans::DatabaseSource;
using plans::DatabaseTls;

// Runs the database server check from start to end and compares the version, database list, dump
// tool and warning it reports, or the text it fails with. The tests take a source and password
// from a server peer, change the TLS mode, password or limits, and pass them to check, or to
// check_error when a failure is expected. The PostgreSQL answer parser is also fed text directly,
// for cases a live server would not readily give. The peers are shared, so databases created here
// outlast the test that made them.
DatabaseCheck check(const DatabaseSource& source, std::optional<std::string> password, CheckLimits limits = {}) {
    // A fresh folder for each call; it is removed only after block_on has returned, so the check
    // can use it throughout.
    test::TempDir dir;
    return rt::block_on(check_database_server(source, std::move(password), std::nullopt, dir / "sync-run", limits));
}

// Turns a failure into its detail text. A check that unexpectedly succeeds gives "no error", which
// then shows up in the failed comparison.
std::string check_error(const DatabaseSource& source, std::optional<std::string> password, CheckLimits limits = {}) {
    try {
        check(source, std::move(password), limits);
    } catch (const AppError& e) {
        return e.detail();
    }
    return "no error";
}

// Accepts connections (the kernel does) and never says a word.
class SilentListener {
public:
    // Port 0 is left in addr, so the kernel picks a free one at bind, and getsockname reads it
    // back for port(). The backlog lets clients complete their connection although accept is never
    // called.
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 8);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~SilentListener() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

TEST(PostgresCheck, ListsDatabasesAndTheDumpTool) {
    auto& pg = test::PostgresPeer::shared();
    // Each database is dropped before it is created, so the test can run again on a server that
    // still holds them.
    pg.sql(
        "drop database if exists check_sales; create database check_sales; drop database if exists check_hr; "
        "create database check_hr; drop database if exists \"check report \"; create database \"check report \"");
    for (auto tls : {DatabaseTls::Prefer, DatabaseTls::Require, DatabaseTls::Off}) {
        auto source = pg.source();
        source.tls = tls;
        auto result = check(source, pg.password());
        EXPECT_TRUE(result.version.starts_with("PostgreSQL 15.")) << result.version;
        // The server's own version text goes on with " on " and the build platform; that part must
        // be cut off.
        EXPECT_EQ(result.version.find(" on "), std::string::npos);
        // Exactly as the server names them: the blank at the end is part of the name.
        for (auto name : {"check_hr", "check_sales", "postgres", "check report "})
            EXPECT_NE(std::find(result.databases.begin(), result.databases.end(), name), result.databases.end())
                << name;
        for (auto name : {"template0", "template1"})
            EXPECT_EQ(std::find(result.databases.begin(), result.databases.end(), name), result.databases.end());
        EXPECT_TRUE(std::is_sorted(result.databases.begin(), result.databases.end()));
        EXPECT_TRUE(result.tool.starts_with("pg_dump 15.")) << result.tool;
        EXPECT_FALSE(result.warning);
    }
    auto error = check_error(pg.source(), std::string("wrong"));
    EXPECT_TRUE(error.starts_with("Connecting to PostgreSQL failed: ")) << error;
    EXPECT_NE(error.find("password authentication failed"), std::string::npos) << error;
    // The password tried here is the word "wrong", so this shows that the error does not repeat
    // the password.
    EXPECT_EQ(error.find("wrong"), std::string::npos);
}

TEST(PostgresCheck, AnOldPgDumpIsReplacedOrExplained) {
    auto& pg = test::PostgresPeer::shared();
    test::TempDir tools;
    fs::create_directories(tools / "bin");
    std::ofstream(tools / "bin/pg_dump") << "#!/bin/sh\necho 'pg_dump (PostgreSQL) 14.10'\n";
    // The script needs the execute bit, or it could not be run to tell its version.
    fs::permissions(tools / "bin/pg_dump", fs::perms::owner_all);
    ::setenv("AMBREL_DBTOOLS_DIR", tools.path().c_str(), 1);
    auto result = check(pg.source(), pg.password());
    ::unsetenv("AMBREL_DBTOOLS_DIR");
    // The system's pg_dump 15 is found and named instead.
    EXPECT_TRUE(result.tool.starts_with("pg_dump 15.")) << result.tool;
    EXPECT_FALSE(result.warning);

    DatabaseCheck old;
    // Names come in hexadecimal: " a ", "b" and "x\ny"; a line that is no hexadecimal is left out.
    read_postgres_answer(
        "\n\nPostgreSQL 16.2 (Ubuntu 16.2-1) on x86_64-pc-linux-gnu, compiled by gcc\n206120\n\n62\n780a79\nzz\n", old);
    // The version ends before the bracketed package details: "PostgreSQL 16.2 (Ubuntu 16.2-1) on
    // ..." becomes "PostgreSQL 16.2".
    EXPECT_EQ(old.version, "PostgreSQL 16.2");
    EXPECT_EQ(old.databases, (std::vector<std::string>{" a ", "b", "x\ny"}));
    DatabaseCheck empty;
    read_postgres_answer("", empty);
    EXPECT_EQ(empty.version, "");
    EXPECT_TRUE(empty.databases.empty());
}

TEST(MysqlCheck, MariadbWithAndWithoutTls) {
    auto& tls = test::MariadbPeer::with_tls();
    auto& plain = test::MariadbPeer::without_tls();
    tls.sql("CREATE DATABASE IF NOT EXISTS check_shop; CREATE DATABASE IF NOT EXISTS check_blog");
    for (auto mode : {DatabaseTls::Require, DatabaseTls::Prefer, DatabaseTls::Off}) {
        auto source = tls.source();
        source.tls = mode;
        auto result = check(source, tls.password());
        EXPECT_TRUE(result.version.starts_with("MariaDB 10.11.")) << result.version;
        // The whole list is compared, so the server's system schemas must be left out and the
        // names must come sorted, although check_shop was created first.
        EXPECT_EQ(result.databases, (std::vector<std::string>{"check_blog", "check_shop"}));
        EXPECT_TRUE(result.tool.starts_with("mysqldump ")) << result.tool;
        EXPECT_FALSE(result.warning);
    }
    // "prefer" falls back to a plain connection when the server offers no TLS; "require" does not.
    auto source = plain.source();
    source.tls = DatabaseTls::Prefer;
    auto result = check(source, plain.password());
    std::string error;
    EXPECT_TRUE(result.version.starts_with("MariaDB 10.11."));
    EXPECT_TRUE(result.databases.empty());
    // Same server without TLS as above; only the mode changes, so the failure comes from the
    // refusal to fall back.
    source.tls = DatabaseTls::Require;
    error = check_error(source, plain.password());
    EXPECT_TRUE(error.starts_with("Connecting to MySQL failed: ")) << error;
    // A refused login is not tried again without TLS.
    source = tls.source();
    source.tls = DatabaseTls::Prefer;
    // The server's own "Access denied" must come through, which shows that the login was answered
    // and its reason kept.
    error = check_error(source, std::string("wrong"));
    EXPECT_TRUE(error.starts_with("Connecting to MySQL failed: Access denied for user")) << error;
}

TEST(MysqlCheck, ASilentServerRunsOutOfTime) {
    SilentListener silent;
    DatabaseSource source;
    source.engine = plans::DatabaseEngine::Mysql;
    source.host = "127.0.0.1";
    source.port = silent.port();
    source.user = "u";
    source.tls = DatabaseTls::Prefer;
    CheckLimits limits;
    // Below one second on purpose: the test stays quick, and the message has to round 300 ms up to
    // "1 seconds" rather than down to 0.
    limits.mysql.connect = std::chrono::milliseconds(300);
    EXPECT_EQ(check_error(source, std::string("pw"), limits), "Connecting to MySQL failed: no answer within 1 seconds");
}

// SQL Server needs no tool: the check goes straight to its client (tests/backup/sources/sqlserver).
TEST(DatabaseCheck, SqlServerGoesToItsClient) {
    DatabaseSource source;
    source.engine = plans::DatabaseEngine::Sqlserver;
    // Blanks and a protocol prefix with no host behind it count as no address, so the check ends
    // with this message without needing a server.
    source.host = " tcp: ";
    EXPECT_EQ(check_error(source, std::nullopt), "Enter the address of the SQL Server.");
}

}  // namespace
}  // namespace av::sources
