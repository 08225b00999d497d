// The FreeTDS client past the login, against the double's scripted server: the check's rows, the
// Express edition's refusal of COMPRESSION, an attention for a cancel or a time limit.
#include "backup/sources/databases/checks.hpp"
#include "backup/sources/databases/dumps.hpp"
#include "backup/sources/databases/sqlserver_freetds.hpp"
#include "error_text.hpp"
#include "eventually.hpp"
#include "tds_double.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace av::sources {
namespace {
namespace fs = std::filesystem;
using plans::DatabaseEngine;
using plans::DatabaseSource;

// State for one test: a source that points at the scripted "server" listener with TLS off, and
// limits that a test may change before it calls dump(). GoogleTest builds a new fixture for each
// test, so such changes do not carry over.
struct ScriptedServer : ::testing::Test {
    test::TempDir dir;
    DatabaseSource source;
    DumpLimits limits;

    ScriptedServer() {
        auto& tds = test::TdsDouble::shared();
        // Drops what earlier tests left in the shared log, so batches() starts from this test's
        // statements.
        tds.take_records();
        source.engine = DatabaseEngine::Sqlserver;
        source.host = "127.0.0.1";
        source.port = tds.port("server");
        source.user = "backup";
        source.tls = plans::DatabaseTls::Off;
        // The server's folder is the test's own temporary folder, so the backup that the double
        // writes can be found and measured from here.
        source.server_folder = dir.path().string();
        limits.check.sqlserver.client = freetds_sql_server_client();
    }

    DumpReport dump(std::optional<backup::CancelSignal> cancel = std::nullopt) {
        return rt::block_on(dump_databases({.source = source,
                                            .password = "pw",
                                            .dump_folder = dir / "staging/dst-1",
                                            .temp_dir = dir / "sync-run",
                                            .cancel = std::move(cancel),
                                            .limits = limits}));
    }

    // Empties the whole log and returns just the BACKUP statements, so a second call gives only
    // what was sent since the first.
    static std::vector<std::string> batches() {
        std::vector<std::string> out;
        for (const auto& r : test::TdsDouble::shared().take_records())
            if (r.contains("batch") && r.at("batch").get<std::string>().starts_with("BACKUP"))
                out.push_back(r.at("batch"));
        return out;
    }
};

TEST_F(ScriptedServer, CheckReadsTheRows) {
    auto check =
        rt::block_on(check_database_server(source, std::nullopt, std::nullopt, dir / "sync-run", limits.check));
    EXPECT_EQ(check.version, "SQL Server 2022 Express Edition (16.0.1000.6)");
    EXPECT_EQ(check.databases, (std::vector<std::string>{"crm", "sales"}));
}

TEST_F(ScriptedServer, ExpressEditionIsAskedAgainWithoutCompression) {
    source.databases = {"sales"};
    auto report = dump();
    ASSERT_EQ(report.dumps.size(), 1u);
    // The backup lies below server_folder, not below the staging folder passed as dump_folder;
    // both paths end in the same "dst-1".
    EXPECT_EQ(report.dumps[0].path, dir / "ambrel-data-dst-1/sales.bak");
    EXPECT_GT(report.dumps[0].size, 0u);
    auto sent = batches();
    // The first statement asks for COMPRESSION and is refused; the second repeats the backup
    // without it and yields the file checked above.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_NE(sent[0].find("WITH COPY_ONLY, COMPRESSION, CHECKSUM"), std::string::npos);
    EXPECT_TRUE(sent[1].ends_with("WITH COPY_ONLY, CHECKSUM, INIT, FORMAT"));
}

TEST_F(ScriptedServer, CancelAndTimeLimitStopTheStatement) {
    source.databases = {"slow"};
    backup::CancelSource cancel;
    std::vector<std::string> sent;
    // Cancels once the BACKUP statement is on record, so the signal meets a running statement and
    // not the connection. It is set even if the wait gives up, so that dump() still gets its
    // cancel.
    std::thread canceller([&] {
        EXPECT_TRUE(test::eventually([&] {
            auto more = batches();
            sent.insert(sent.end(), more.begin(), more.end());
            return !sent.empty();
        }));
        cancel.set(true);
    });
    EXPECT_EQ(test::error_of([&] { dump(cancel.signal()); }), "Backing up slow was cancelled.");
    // The thread uses locals of this test and reads the shared log, so it must end before the
    // second dump starts.
    canceller.join();

    // 300 milliseconds are reported as "1 seconds": the text gives whole seconds and does not sink
    // to 0.
    limits.check.sqlserver.backup = std::chrono::milliseconds(300);
    EXPECT_EQ(test::error_of([&] { dump(); }), "Backing up slow did not finish within 1 seconds.");
}

}  // namespace
}  // namespace av::sources
