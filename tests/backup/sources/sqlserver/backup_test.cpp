// SQL Server backups and checks above the client, against a scripted client: the statements sent,
// the retry without COMPRESSION, cancel and time limits, the .bak this computer cannot read, and
// the texts of the version and the folders.
#include "backup/sources/databases/checks.hpp"
#include "backup/sources/databases/dumps.hpp"
#include "backup/sources/databases/sqlserver.hpp"
#include "backup/sources/databases/sqlserver_backup.hpp"
#include "backup/sources/databases/sqlserver_freetds.hpp"
#include "error_text.hpp"
#include "eventually.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

namespace av::sources {
namespace {
namespace fs = std::filesystem;
using plans::DatabaseEngine;
using plans::DatabaseSource;
using Kind = SqlServerFailure::Kind;

// What the scripted server does with one batch.
struct Answer {
    // Handed back as they stand when the batch neither hangs nor fails. A hang is looked at first,
    // then the failure, so rows set beside either of them are not returned.
    SqlRows rows;
    // Thrown by run() before the file is written, so a failed BACKUP leaves no .bak behind.
    std::optional<SqlServerFailure> failure;
    bool hang = false;       // until interrupted
    bool write_file = true;  // a BACKUP writes the file its statement names
};

// State shared by a test and the connections it causes to be opened. Statements take answers from
// the front, whichever connection they arrive on. The mutex matters while a dump runs; once dump()
// has returned and helper threads are joined, the tests read the fields directly.
struct Script {
    std::mutex mutex;
    // When this is empty, a batch gets a default Answer: success, no rows, and a written file for
    // a BACKUP. Tests therefore script just the answers that differ, plus placeholders that keep
    // the order.
    std::deque<Answer> answers;
    std::vector<std::string> batches;
    int logins = 0;
    int interrupts = 0;
    int closes = 0;

    // Locked because the cancel test polls it from a second thread while the dump is still adding
    // batches.
    std::size_t batch_count() {
        std::lock_guard lock(mutex);
        return batches.size();
    }
};

// The file a BACKUP statement names ("TO DISK = N'...'"), quotes undoubled.
std::string statement_file(const std::string& batch) {
    // For N'D:\It''s\a.bak' the copy starts two characters further on, after N and the quote, and
    // gives D:\It's\a.bak. A batch without N' gives an empty name.
    auto at = batch.find("N'");
    if (at == std::string::npos) return {};
    std::string out;
    for (auto i = at + 2; i < batch.size(); ++i) {
        if (batch[i] == '\'') {
            // A doubled quote stands for one quote inside the literal, so both characters are
            // consumed. A quote on its own ends the literal, and the WITH clause after it is not
            // read.
            if (i + 1 < batch.size() && batch[i + 1] == '\'') {
                out += '\'';
                ++i;
                continue;
            }
            break;
        }
        out += batch[i];
    }
    return out;
}

// Plays the server for one login. The answers come from the shared script, but the interrupted
// flag belongs to this connection, so stopping one statement does not affect a later login.
class ScriptedConnection final : public SqlServerConnection {
public:
    explicit ScriptedConnection(std::shared_ptr<Script> script) : script_(std::move(script)) {}

    rt::awaitable<SqlRows> run(std::string batch) override {
        Answer answer;
        {
            // The lock ends with this block, before any co_await. interrupt() takes the same
            // mutex, so holding it through a hang would keep the statement from ever being
            // stopped.
            std::lock_guard lock(script_->mutex);
            // Recorded before the answer is acted on, so a hanging statement already counts as
            // sent. The cancel test waits for exactly that.
            script_->batches.push_back(batch);
            if (!script_->answers.empty()) {
                answer = std::move(script_->answers.front());
                script_->answers.pop_front();
            }
        }
        if (answer.hang) {
            // Waiting on a timer gives the executor back between checks, so the code that enforces
            // limits and cancels can run even on the same thread. A sleep here would block it.
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
            while (!interrupted_) {
                timer.expires_after(std::chrono::milliseconds(5));
                co_await timer.async_wait(boost::asio::use_awaitable);
            }
            // The hang ends as the Interrupted kind and not as a server error, which lets the
            // caller turn it into its own cancel or time limit message.
            throw SqlServerFailure(Kind::Interrupted, "the statement was stopped");
        }
        if (answer.failure) throw *answer.failure;
        // The temporary stream closes at the end of this statement, so the file is complete before
        // run() returns. A stream creates no folders: the work folder must already have been made
        // by the code under test, or no file appears.
        if (answer.write_file && batch.starts_with("BACKUP DATABASE"))
            std::ofstream(statement_file(batch)) << "backup of " << batch;
        co_return answer.rows;
    }
    void interrupt() override {
        std::lock_guard lock(script_->mutex);
        ++script_->interrupts;
        interrupted_ = true;
    }
    rt::awaitable<void> close() override {
        std::lock_guard lock(script_->mutex);
        ++script_->closes;
        co_return;
    }

private:
    std::shared_ptr<Script> script_;
    // Atomic because the hang loop reads it without taking the script's mutex.
    std::atomic<bool> interrupted_{false};
};

// Injected in place of a real client through SqlServerOptions. Each login succeeds and yields a
// fresh connection on the same script, so the login count shows how many connections were opened.
// Settings and time limit are ignored.
class ScriptedClient final : public SqlServerClient {
public:
    explicit ScriptedClient(std::shared_ptr<Script> script) : script_(std::move(script)) {}
    rt::awaitable<std::unique_ptr<SqlServerConnection>> login(SqlServerSettings, std::chrono::milliseconds) override {
        {
            std::lock_guard lock(script_->mutex);
            ++script_->logins;
        }
        co_return std::make_unique<ScriptedConnection>(script_);
    }

private:
    std::shared_ptr<Script> script_;
};

// Needs at least one error, since the first message becomes the text of the failure. That text is
// copied out before the vector is moved.
SqlServerFailure server_error(std::vector<SqlServerError> errors) {
    auto text = errors.front().message;
    return {Kind::Server, text, std::move(errors)};
}

// Two errors, as one refused statement can report several. The cause comes first, and the tests
// expect its message and not the closing "terminating abnormally" one.
const SqlServerFailure kExpressRefusal =
    server_error({{1844, "BACKUP DATABASE WITH COMPRESSION is not supported on Express Edition (64-bit)."},
                  {3013, "BACKUP DATABASE is terminating abnormally."}});

// Built anew for each test, so script, folders and progress start empty. Tests change source,
// options and script first and then call dump() or dump_error().
struct Fixture : ::testing::Test {
    test::TempDir dir;
    std::shared_ptr<Script> script = std::make_shared<Script>();
    DatabaseSource source;
    SqlServerOptions options;
    std::vector<std::string> progress;

    Fixture() {
        source.engine = DatabaseEngine::Sqlserver;
        source.host = "db1";
        source.port = 1433;
        source.user = "backup";
        source.tls = plans::DatabaseTls::Off;
        // The trailing slash is deliberate: the first test expects a single slash between this
        // folder and the work folder in the statement.
        source.server_folder = (dir / "share/").string();  // the same storage: empty local folder
        options.client = std::make_shared<ScriptedClient>(script);
    }

    // Blocks until the dump is over. The options are copied into the limits at this point, so a
    // test must change them before the call.
    DumpReport dump(std::optional<backup::CancelSignal> cancel = std::nullopt) {
        DumpLimits limits;
        limits.check.sqlserver = options;
        return rt::block_on(dump_databases({.source = source,
                                            .password = "pw",
                                            .dump_folder = dir / "staging/dst-1",
                                            .temp_dir = dir / "sync-run",
                                            .progress = [this](const std::string& label) { progress.push_back(label); },
                                            .cancel = std::move(cancel),
                                            .limits = limits}));
    }

    std::string dump_error(std::optional<backup::CancelSignal> cancel = std::nullopt) {
        return test::error_of([&] { dump(std::move(cancel)); });
    }

    // The last part of dump_folder, "dst-1", returns in the name of the work folder below the
    // shared one.
    fs::path work() const { return dir / "share/ambrel-data-dst-1"; }
};

TEST_F(Fixture, EachDatabaseIsBackedUpIntoTheSharedFolder) {
    // Three entries give two dumps: " sales " is trimmed and the empty name is dropped. "a]b"
    // shows the two ways a name is rewritten, as [a]]b] in the statement and a_b in the file name.
    source.databases = {" sales ", "", "a]b"};
    auto report = dump();
    EXPECT_EQ(report.folder, work());
    ASSERT_EQ(report.dumps.size(), 2u);
    EXPECT_EQ(report.dumps[0].database, "sales");
    EXPECT_EQ(report.dumps[0].path, work() / "sales.bak");
    EXPECT_EQ(report.dumps[0].extension, "bak");
    EXPECT_EQ(report.dumps[0].size, fs::file_size(work() / "sales.bak"));
    EXPECT_EQ(report.dumps[1].path, work() / "a_b.bak");
    EXPECT_TRUE(report.tool.empty());
    EXPECT_EQ(progress, (std::vector<std::string>{"Dumping sales", "Dumping a]b"}));
    const auto server_work = (dir / "share").string() + "/ambrel-data-dst-1";
    EXPECT_EQ(script->batches,
              (std::vector<std::string>{"BACKUP DATABASE [sales] TO DISK = N'" + server_work +
                                            "/sales.bak' WITH COPY_ONLY, COMPRESSION, CHECKSUM, INIT, FORMAT",
                                        "BACKUP DATABASE [a]]b] TO DISK = N'" + server_work +
                                            "/a_b.bak' WITH COPY_ONLY, COMPRESSION, CHECKSUM, INIT, FORMAT"}));
    // A connection of its own per database, closed after it.
    EXPECT_EQ(script->logins, 2);
    EXPECT_EQ(script->closes, 2);
    EXPECT_EQ(dump_summary_message(report).find("Dumped 2 database(s) ("), 0u);
}

TEST_F(Fixture, AnEditionWithoutCompressionIsAskedAgainWithoutIt) {
    source.databases = {"sales"};
    // Answers the first statement only. The repeat without COMPRESSION finds the queue empty and
    // succeeds.
    script->answers.push_back({{}, kExpressRefusal});
    auto report = dump();
    ASSERT_EQ(report.dumps.size(), 1u);
    ASSERT_EQ(script->batches.size(), 2u);
    EXPECT_NE(script->batches[0].find("COPY_ONLY, COMPRESSION, CHECKSUM"), std::string::npos);
    EXPECT_TRUE(script->batches[1].ends_with("WITH COPY_ONLY, CHECKSUM, INIT, FORMAT"));
    EXPECT_EQ(script->logins, 1);  // on the same connection

    // Once only; the message alone (error 1844 elsewhere) decides as well.
    script->batches.clear();
    script->answers.push_back({{}, server_error({{50000, "COMPRESSION is off on this server"}})});
    script->answers.push_back({{}, kExpressRefusal});
    EXPECT_EQ(
        dump_error(),
        "Backing up sales failed: BACKUP DATABASE WITH COMPRESSION is not supported on Express Edition (64-bit).");
    // Two statements and not three: the refusal of the repeat is final, even though it is the same
    // error that caused the first retry.
    EXPECT_EQ(script->batches.size(), 2u);
}

// Not retried; the next database is backed up all the same and the failure is named.
TEST_F(Fixture, OtherServerErrorsAreNotRetried) {
    source.databases = {"sales", "hr"};
    script->answers.push_back({{}, server_error({{3201, "Cannot open backup device 'x'. Operating system error 5."}})});
    auto report = dump();
    EXPECT_EQ(
        report.failures,
        std::vector<std::string>{"Backing up sales failed: Cannot open backup device 'x'. Operating system error 5."});
    ASSERT_EQ(report.dumps.size(), 1u);
    EXPECT_EQ(report.dumps[0].database, "hr");
    // One statement for each database. A retry of sales would make it three.
    EXPECT_EQ(script->batches.size(), 2u);

    // Every database fails: the first failure is the step's.
    script->batches.clear();
    source.databases = {"sales"};
    script->answers.push_back({{}, server_error({{3201, "Cannot open backup device 'x'. Operating system error 5."}})});
    EXPECT_EQ(dump_error(), "Backing up sales failed: Cannot open backup device 'x'. Operating system error 5.");
}

// Names that give one file name ("my db", "my_db") are backed up into two files.
TEST_F(Fixture, NamesThatLookAlikeGetFilesOfTheirOwn) {
    source.databases = {"my db", "my_db"};
    auto report = dump();
    ASSERT_EQ(report.dumps.size(), 2u);
    EXPECT_NE(report.dumps[0].path, report.dumps[1].path);
    // The name that needs no rewriting keeps the plain file, although "my db" comes first in the
    // list and would also turn into my_db.
    EXPECT_EQ(report.dumps[1].path, work() / "my_db.bak");
    EXPECT_TRUE(fs::exists(report.dumps[0].path));
    EXPECT_TRUE(fs::exists(report.dumps[1].path));
}

TEST_F(Fixture, CancelStopsTheStatementAndStartsNoFurtherDatabase) {
    source.databases = {"sales", "hr", "crm"};
    // A plain success for sales, so that the hang below meets the second statement, hr.
    script->answers.push_back({});
    script->answers.push_back({{}, std::nullopt, true});
    backup::CancelSource cancel;
    std::thread canceller([&] {
        // Cancelling before the second batch is sent could stop sales instead and change the
        // expected message.
        EXPECT_TRUE(test::eventually([&] { return script->batch_count() == 2; }));
        cancel.set(true);
    });
    auto error = dump_error(cancel.signal());
    canceller.join();
    EXPECT_EQ(error, "Backing up hr was cancelled.");
    EXPECT_EQ(script->interrupts, 1);
    // The statement for crm was never sent.
    EXPECT_EQ(script->batches.size(), 2u);
    EXPECT_EQ(progress, (std::vector<std::string>{"Dumping sales", "Dumping hr"}));
    EXPECT_TRUE(fs::exists(work() / "sales.bak"));  // made before the cancel, left for the caller
}

TEST_F(Fixture, AStatementPastItsLimitIsStopped) {
    source.databases = {"sales"};
    // The message rounds this up: 200 ms is reported as 1 seconds, not 0.
    options.backup = std::chrono::milliseconds(200);
    script->answers.push_back({{}, std::nullopt, true});
    EXPECT_EQ(dump_error(), "Backing up sales did not finish within 1 seconds.");
    EXPECT_EQ(script->interrupts, 1);
}

TEST_F(Fixture, ABackupThisComputerCannotReadFails) {
    source.databases = {"sales"};
    // The scripted server still writes below share, the path in its statement, while the dump
    // looks for the file below elsewhere. The backup therefore succeeds and the reading fails.
    source.local_folder = (dir / "elsewhere").string();
    auto error = dump_error();
    EXPECT_EQ(error, "SQL Server wrote the backup of sales, but this computer cannot read " +
                         (dir / "elsewhere/ambrel-data-dst-1/sales.bak").string() +
                         ". Check that both folders are the same.");
    // The server was told its own path, this computer looked in its own.
    EXPECT_NE(script->batches.at(0).find(work().string() + "/sales.bak"), std::string::npos);
}

TEST_F(Fixture, AWorkFolderThatCannotBeMadeSaysSo) {
    source.databases = {"sales"};
    // A regular file stands where the folder should be, so no subfolder can be created below it.
    std::ofstream(dir / "file") << "x";
    source.local_folder = (dir / "file").string();
    auto error = dump_error();
    // The reason between the two checked ends comes from the system and differs by platform, so it
    // is left open.
    EXPECT_TRUE(error.starts_with("Could not prepare " + (dir / "file/ambrel-data-dst-1").string() + ": ")) << error;
    EXPECT_TRUE(error.ends_with(". This computer needs write access to the SQL Server backup folder.")) << error;
    EXPECT_EQ(script->logins, 0);
}

// A plan saved with a Windows folder and no folder of this computer: nothing is made below the
// working folder, and nothing there is emptied.
TEST_F(Fixture, AWindowsFolderAloneIsNoFolderOfThisComputer) {
    source.databases = {"sales"};
    source.server_folder = "D:\\SQLBackup";
    source.local_folder = "";
    const auto before = fs::current_path();
    // Where backslash is an ordinary character, D:\SQLBackup is a relative path and would be
    // created below the working folder. Moving into the temporary folder lets the check below see
    // that. The setting is process-wide, so it is restored before the expectations.
    fs::current_path(dir.path());
    auto error = dump_error();
    fs::current_path(before);
    EXPECT_EQ(error,
              "SQL Server writes its backups to D:\\SQLBackup: edit the plan and enter the same folder as this "
              "computer sees it.");
    EXPECT_FALSE(fs::exists(dir / "D:\\SQLBackup"));
    EXPECT_EQ(script->logins, 0);
}

TEST_F(Fixture, NoDatabasesNamedTakesTheServersList) {
    // The version query comes first and the database list second, so the answers are queued in
    // that order. The blank name in the list is dropped, and the two BACKUP statements get default
    // answers.
    script->answers.push_back({{{"16.0.1000.6", "Express Edition (64-bit)", "16"}}});
    script->answers.push_back({{{"crm"}, {""}, {"sales"}}});
    auto report = dump();
    ASSERT_EQ(report.dumps.size(), 2u);
    EXPECT_EQ(report.dumps[1].database, "sales");

    script->batches.clear();
    script->answers.push_back({{}});
    script->answers.push_back({{}});
    EXPECT_EQ(dump_error(), "The server has no database to back up.");
}

TEST_F(Fixture, CheckNamesTheServerAndItsDatabases) {
    CheckLimits limits;
    limits.sqlserver = options;
    script->answers.push_back({{{" 16.0.1000.6 ", "Express Edition (64-bit)", " 16 "}}});
    script->answers.push_back({{{"crm"}, {"sales"}}});
    auto check = rt::block_on(check_database_server(source, std::nullopt, std::nullopt, dir / "sync-run", limits));
    // Major 16 becomes the year 2022, "(64-bit)" is cut off and the padded columns are trimmed.
    EXPECT_EQ(check.version, "SQL Server 2022 Express Edition (16.0.1000.6)");
    EXPECT_EQ(check.databases, (std::vector<std::string>{"crm", "sales"}));
    EXPECT_EQ(check.tool, "");
    EXPECT_FALSE(check.warning);
    EXPECT_EQ(script->closes, 1);
    // Ids 1 to 4 are the system databases master, tempdb, model and msdb, and state 0 means
    // online.
    EXPECT_NE(script->batches.at(1).find("database_id > 4 AND state = 0"), std::string::npos);

    script->answers.push_back({{}});  // no version row
    script->answers.push_back({{}});
    EXPECT_EQ(rt::block_on(check_database_server(source, std::nullopt, std::nullopt, dir / "sync-run", limits)).version,
              "SQL Server");

    // Captures limits by reference, so the shorter query limit set below applies to the calls
    // after it.
    auto check_error = [&] {
        return test::error_of(
            [&] { rt::block_on(check_database_server(source, std::nullopt, std::nullopt, dir / "sync-run", limits)); });
    };
    limits.sqlserver.query = std::chrono::milliseconds(100);
    script->answers.push_back({{}, std::nullopt, true});
    EXPECT_EQ(check_error(), "SQL Server did not answer in time.");
    script->answers.push_back({{}, server_error({{229, "The SELECT permission was denied."}})});
    EXPECT_EQ(check_error(), "SQL Server: The SELECT permission was denied.");
}

TEST(SqlServerTexts, VersionNames) {
    struct Case {
        const char *product, *edition, *major, *name;
    };
    // A known major number gives the year. For 18 there is none, so the year is left out and the
    // product version still shown. An empty edition or product version is skipped together with
    // its brackets.
    const Case cases[] = {
        {"15.0.4153.1", "Developer Edition (64-bit)", "15", "SQL Server 2019 Developer Edition (15.0.4153.1)"},
        {"16.0.1000.6", "Express Edition (64-bit)", " 16 ", "SQL Server 2022 Express Edition (16.0.1000.6)"},
        {"18.0.1", "Enterprise Edition", "18", "SQL Server Enterprise Edition (18.0.1)"},
        {" 11.0.2100.60 ", "", "11", "SQL Server 2012 (11.0.2100.60)"},
        {"", "Standard Edition (64-bit)", "", "SQL Server Standard Edition"},
        {"", "", "17", "SQL Server 2025"},
    };
    for (const auto& c : cases) EXPECT_EQ(sql_server_version_name(c.product, c.edition, c.major), c.name);
}

TEST(SqlServerTexts, StatementsAndPaths) {
    EXPECT_EQ(backup_statement("a]b", "D:\\It's\\a_b.bak", false),
              "BACKUP DATABASE [a]]b] TO DISK = N'D:\\It''s\\a_b.bak' WITH COPY_ONLY, CHECKSUM, INIT, FORMAT");
    // A trailing separator of either kind is dropped, and the style of the folder decides the new
    // one: backslash for drive and share paths, slash for Unix paths.
    EXPECT_EQ(server_path_join("D:\\Backups\\", "x"), "D:\\Backups\\x");
    EXPECT_EQ(server_path_join("/var/opt/mssql/backup/", "x"), "/var/opt/mssql/backup/x");
    EXPECT_EQ(server_path_join("\\\\nas\\share/", "x"), "\\\\nas\\share\\x");
    // The port is the field after tcp. Without a tcp entry, or with a number above 65535 such as
    // 99999, the result is 0.
    EXPECT_EQ(browser_answer_port("ServerName;DB1;InstanceName;SQLEXPRESS;IsClustered;No;Version;16.0;tcp;49712;;"),
              49712);
    EXPECT_EQ(browser_answer_port("ServerName;DB1;InstanceName;X;np;\\\\DB1\\pipe\\sql\\query;;"), 0);
    EXPECT_EQ(browser_answer_port("ServerName;DB1;tcp;99999;;"), 0);
    // A value with a semicolon has to be wrapped in braces. "p}w" needs none and passes unchanged,
    // but a value that needs wrapping and also holds a closing brace gives nullopt, as with a
    // semicolon, an opening brace at the start or a leading space.
    EXPECT_EQ(odbc_value("p;w=d{x"), "{p;w=d{x}");
    EXPECT_EQ(odbc_value("p}w"), "p}w");
    EXPECT_EQ(odbc_value("p};w"), std::nullopt);
    EXPECT_EQ(odbc_value("{p}"), std::nullopt);
    EXPECT_EQ(odbc_value(" p}"), std::nullopt);
}

TEST(SqlServerTexts, ConnectionSettings) {
    DatabaseSource s;
    s.engine = DatabaseEngine::Sqlserver;
    s.user = " sa ";
    s.tls = plans::DatabaseTls::Verify;
    struct Case {
        std::string host;
        std::uint16_t port;
        std::string want_host, want_instance;
        std::uint16_t want_port;
    };
    // The default port 1433 gives way to a named instance and becomes 0, while another port such
    // as 14330 wins and the instance is dropped. A blank instance counts as none, so port 0 then
    // becomes 1433. Repeated tcp: prefixes are all removed.
    const Case cases[] = {
        {"tcp:tcp:db1\\SQLEXPRESS", 0, "db1", "SQLEXPRESS", 0},
        {"db1\\SQLEXPRESS", 1433, "db1", "SQLEXPRESS", 0},
        {"db1\\SQLEXPRESS", 14330, "db1", "", 14330},
        {"db1\\  ", 0, "db1", "", 1433},
        {" db1\\\\ ", 5000, "db1", "", 5000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        s.host = c.host;
        s.port = c.port;
        auto settings = sql_server_config(s, "pw", SqlEncryption::Required);
        EXPECT_EQ(settings.host, c.want_host);
        EXPECT_EQ(settings.instance, c.want_instance);
        EXPECT_EQ(settings.port, c.want_port);
        EXPECT_EQ(settings.user, "sa");
        EXPECT_EQ(settings.database, "master");
        EXPECT_EQ(settings.application, "Ambervault");
        EXPECT_TRUE(settings.verify_certificate);
    }
}

}  // namespace
}  // namespace av::sources
