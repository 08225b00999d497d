// Finding, starting and reading the database client programs, and what they are told about the
// server. Fake tools are small shell scripts in a temporary folder.
#include "backup/sources/databases/tools.hpp"
#include "backup/engines/run_files.hpp"
#include "backup/sources/databases/connections.hpp"
#include "base/error.hpp"
#include "error_text.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>

namespace av::sources {
namespace {
namespace fs = std::filesystem;
using plans::DatabaseSource;
using plans::DatabaseTls;

using test::mode_of;
using test::write_script;

// Unpacks a whole file into memory with zlib, apart from the code under test.
std::string gunzip(const fs::path& path) {
    gzFile f = gzopen(path.c_str(), "rb");
    std::string out;
    char buf[65536];
    // gzread gives the number of unpacked bytes, 0 at the end and a negative number on an error;
    // both of the latter end the loop.
    for (int n; (n = gzread(f, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    gzclose(f);
    return out;
}

// Sets an environment variable for one test.
class ScopedEnv {
public:
    // Without a value the variable is removed, which is not the same as setting it to an empty
    // text. The old value is copied first, because setenv may overwrite what getenv points to.
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
    }
    // Puts the old value back, or removes the variable if there was none. The environment belongs
    // to the whole process, so a value left behind would reach later tests.
    ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

private:
    // Kept as a pointer, so the name must outlive the object; the tests pass string literals.
    const char* name_;
    // Empty when the variable did not exist, so that an empty value and a missing variable are
    // told apart.
    std::optional<std::string> old_;
};

// Runs a script as a database tool and waits for it. A tool that fails, is cancelled or runs out
// of time is told by the ToolRun, while one that cannot start throws. The default limit of 60
// seconds keeps a hanging tool from blocking the tests.
ToolRun run_script(const fs::path& script, ToolOutput output = ToolOutput::memory(),
                   std::chrono::milliseconds limit = std::chrono::seconds(60),
                   std::optional<backup::CancelSignal> cancel = std::nullopt) {
    return rt::block_on(run_db_tool(db_tool_command(script), limit, std::move(output), std::move(cancel)));
}

TEST(ToolTexts, ErrorLinesAreKeptWithoutChatter) {
    struct Case {
        std::string line;
        // No value means that the line is chatter and is dropped.
        std::optional<std::string> kept;
    };
    // Blanks at both ends go, and so does the tool's name in front, with "error:" if it follows.
    // "pg_dump: error: " written twice is removed twice, while "mysql: mysqldump: x" loses just
    // its first name. Progress, warnings and the notice about the password file are dropped, so
    // the path of that file does not end up in a message.
    const Case cases[] = {
        {"mysqldump: [Warning] Using a password on the command line interface can be insecure.", std::nullopt},
        {"mysqldump: Got error: Access denied", "Got error: Access denied"},
        {"  pg_dump: error: pg_dump: error: connection failed  ", "connection failed"},
        {"psql: error: could not connect", "could not connect"},
        {"pg_dump: reading schemas", std::nullopt},
        {"pg_dump: dumping contents of table x", std::nullopt},
        {"2024 writing sales.orders (12 documents)", std::nullopt},
        {"this option is deprecated", std::nullopt},
        {"   ", std::nullopt},
        {"Processed 10 pages", std::nullopt},
        {"10 percent processed.", std::nullopt},
        {"mysql: mysqldump: x", "mysqldump: x"},
        {"password retrieved from file \"/tmp/sync-run/pgpass-x\"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_tool_line(c.line), c.kept) << c.line;
}

TEST(ToolTexts, VersionsAndAdvice) {
    EXPECT_EQ(tool_version_text("pg_dump", "pg_dump (PostgreSQL) 16.2\n"), "pg_dump 16.2");
    // The number is taken from the version line; the git line after it plays no part.
    EXPECT_EQ(tool_version_text("mongodump", "mongodump version: 100.9.4\ngit version: abc"), "mongodump 100.9.4");
    EXPECT_EQ(tool_version_text("mysqldump", "mysqldump  Ver 8.0.36 for Linux on x86_64"), "mysqldump 8.0.36");
    // MariaDB's mysqldump prints two numbers. The one after "Ver" is used, so the text says 10.19
    // and not the server release 10.11.6.
    EXPECT_EQ(
        tool_version_text("mysqldump", "mysqldump  Ver 10.19 Distrib 10.11.6-MariaDB, for debian-linux-gnu (x86_64)"),
        "mysqldump 10.19");
    // With no number to find, the name of the tool stands alone.
    EXPECT_EQ(tool_version_text("tool", "no version here"), "tool");
    // Just the digits before the first dot count: 9.6.24 gives 9. Words and a plus sign in front
    // are passed over, and a text without a number gives no value.
    EXPECT_EQ(parse_major_version("pg_dump 9.6.24"), 9u);
    EXPECT_EQ(parse_major_version("PostgreSQL 16.2 on x86_64-pc-linux-gnu"), 16u);
    EXPECT_EQ(parse_major_version("+15.1"), 15u);
    EXPECT_EQ(parse_major_version("PostgreSQL"), std::nullopt);
    // When the server's version is not known, the advice keeps a placeholder in the package name
    // instead of a number.
    EXPECT_NE(pg_version_advice(std::nullopt).find("postgresql-client-<version>"), std::string::npos);
    EXPECT_NE(pg_version_advice(16).find("install the PostgreSQL 16 client"), std::string::npos);
    // A fresh ToolRun has no messages and is not cancelled, which gives the shortest text. The
    // fields are then filled step by step.
    ToolRun run;
    EXPECT_EQ(tool_failure_text(run, "Dumping x"), "Dumping x failed.");
    // With several messages the last one is shown.
    run.messages = {"a", "b"};
    EXPECT_EQ(tool_failure_text(run, "Dumping x"), "Dumping x failed: b");
    // The messages are still there, but a cancel goes before them: the user's own stop is not
    // shown as a failure.
    run.cancelled = true;
    EXPECT_EQ(tool_failure_text(run, "Dumping x"), "Dumping x was cancelled.");
    // Made from the last part of the path, with the blank turned into "_".
    EXPECT_EQ(dump_work_folder_name("/var/staging/plan 1"), "ambrel-data-plan_1");
}

TEST(ToolLookup, ToolFoldersAreSearchedInOrderAndBrokenToolsSkipped) {
    test::TempDir dir;
    const auto env_dir = dir / "env-tools";
    const auto app_dir = dir / "app-tools";
    // The folder named by this variable is searched before the one passed as an argument, which
    // the log entry checked below depends on.
    ScopedEnv env("AMBREL_DBTOOLS_DIR", env_dir.string());
    // The env folder's bin/pg_dump does not start: the folder is given up although
    // postgresql/bin/pg_dump would; the app folder's empty bin/pg_dump is passed over.
    write_script(env_dir / "bin/pg_dump", "exit 1");
    // Would be a working tool. It is there to show that the search does not go on inside a folder
    // whose first tool is broken.
    write_script(env_dir / "postgresql/bin/pg_dump", "exit 0");
    fs::create_directories(app_dir / "bin");
    // Creates an empty file without the execute right. Unlike a tool that fails to start, it does
    // not end the search in its folder.
    std::ofstream(app_dir / "bin/pg_dump").close();
    // Prints a version line, so the same script serves for the look-up and for the version probe
    // further down.
    write_script(app_dir / "postgresql/bin/pg_dump", "echo 'pg_dump (PostgreSQL) 15.9'");
    test::LogCapture log;
    // The last argument chooses the tool: false asks for the one that dumps, true for the one that
    // checks, which is psql for PostgreSQL.
    auto found = rt::block_on(find_database_tool(app_dir, DatabaseEngine::Postgres, false));
    EXPECT_EQ(found, app_dir / "postgresql/bin/pg_dump");
    EXPECT_TRUE(log.contains((env_dir / "bin/pg_dump").string() + " does not start on this computer"));
    // The answer is kept: a second look-up does not start the tool again.
    write_script(env_dir / "bin/pg_dump", "touch " + (dir / "ran").string() + "; exit 1");
    // The script in the first folder now leaves a mark when it runs. The same answer without the
    // mark shows that the search was not repeated.
    EXPECT_EQ(rt::block_on(find_database_tool(app_dir, DatabaseEngine::Postgres, false)), found);
    EXPECT_FALSE(fs::exists(dir / "ran"));
    EXPECT_EQ(rt::block_on(probe_tool_version(found)), "pg_dump 15.9");
    // psql is the check tool; only F/psql holds it.
    write_script(app_dir / "postgresql/psql", "exit 0");
    // The kept answer for pg_dump must not be returned here, so dump tool and check tool have to
    // be remembered apart.
    EXPECT_EQ(rt::block_on(find_database_tool(app_dir, DatabaseEngine::Postgres, true)), app_dir / "postgresql/psql");
}

TEST(ToolLookup, MissingToolsSayWhatToInstall) {
    test::TempDir dir;
    ScopedEnv env("AMBREL_DBTOOLS_DIR", std::nullopt);
    // Points to a folder that does not exist, so that client programs installed on the test
    // computer cannot be found.
    ScopedEnv path("PATH", (dir / "empty").string());
    // Takes the task by value and moves it into block_on, which runs it. Returns the error's
    // detail, or "no error", so that a missing throw shows up as a plain text mismatch.
    auto error_of = [](auto task) {
        try {
            rt::block_on(std::move(task));
        } catch (const AppError& e) {
            return e.detail();
        }
        return std::string("no error");
    };
    EXPECT_EQ(error_of(find_database_tool(dir.path(), DatabaseEngine::Mysql, false)),
              "mysqldump (MySQL / MariaDB) is not installed on this computer. On Linux, Ambervault uses the MySQL / "
              "MariaDB client tools installed on the system. " +
                  install_hint(DatabaseEngine::Mysql));
    // No tool is looked for with this engine, so the answer is the same with no folder at all.
    EXPECT_EQ(error_of(find_database_tool(std::nullopt, DatabaseEngine::Sqlserver, false)),
              "SQL Server needs no tool.");
    // The file is there but exits with 3 when tried. That must give another message than a missing
    // tool, as the cause is the computer and not the installation.
    write_script(dir / "mongodb/mongodump", "exit 3");
    EXPECT_EQ(
        error_of(find_database_tool(dir.path(), DatabaseEngine::Mongodb, false)),
        "The mongodump that comes with Ambervault cannot start on this computer. Install the MongoDB client tools "
        "here, or update the system.");
}

TEST(ToolLookup, VersionFoldersAreOrderedByNumber) {
    test::TempDir dir;
    // Compared as text, "9.6" would come after "16". Compared as numbers the order is 9.6, 10, 14,
    // 16.
    for (auto v : {"9.6", "14", "16", "10"}) write_script(dir / v / "bin/pg_dump", "exit 0");
    fs::create_directories(dir / "17/bin");  // no pg_dump in it
    // 17 is the highest number but holds no pg_dump, so the next one down, 16, is the answer.
    EXPECT_EQ(find_in_version_folders(dir.path(), "", "pg_dump"), dir / "16/bin/pg_dump");
    write_script(dir / "pgsql-9.6/bin/pg_dump", "exit 0");
    write_script(dir / "pgsql-12/bin/pg_dump", "exit 0");
    // With a prefix just the folders starting with it count, and the rest of the name is the
    // number: 12 beats 9.6, and the plain folder 16 is left out.
    EXPECT_EQ(find_in_version_folders(dir.path(), "pgsql-", "pg_dump"), dir / "pgsql-12/bin/pg_dump");
}

TEST(ToolRunner, CleanEnvironmentAndOutputTargets) {
    test::TempDir dir;
    // Settings of the service's own environment could reach a client program and change its login.
    // The lower-case name shows that the case of the letters does not matter.
    ScopedEnv a("PGPASSWORD", "leak"), b("mysql_pwd", "leak"), c("MONGO_URI", "leak"), d("SQLCMDPASSWORD", "leak");
    // Proves that the environment is filtered and not simply emptied.
    ScopedEnv keep("AV_KEEP_ME", "yes");
    write_script(dir / "env", "env");
    auto run = run_script(dir / "env");
    ASSERT_TRUE(run.ok);
    EXPECT_EQ(run.stdout_text.find("leak"), std::string::npos);
    EXPECT_NE(run.stdout_text.find("AV_KEEP_ME=yes"), std::string::npos);

    // A file target through gzip: the whole output, counted before compression, private.
    write_script(dir / "dump", "i=0; while [ $i -lt 2000 ]; do echo \"row $i of the table\"; i=$((i+1)); done");
    // The script writes 2000 numbered rows, so a missing start or end would show in the text.
    run = run_script(dir / "dump", ToolOutput::gzip(dir / "out.sql.gz"));
    ASSERT_TRUE(run.ok);
    auto text = gunzip(dir / "out.sql.gz");
    EXPECT_EQ(run.bytes_written, text.size());
    EXPECT_TRUE(text.starts_with("row 0 of the table\n"));
    // The last row can be read just if the compressed stream was finished properly before the run
    // returned.
    EXPECT_TRUE(text.ends_with("row 1999 of the table\n"));
    EXPECT_EQ(mode_of(dir / "out.sql.gz"), 0600u);
    // The same script without compression must give the same bytes, so the two targets differ in
    // nothing but the packing.
    run = run_script(dir / "dump", ToolOutput::file(dir / "out.sql"));
    EXPECT_EQ(test::read_file(dir / "out.sql"), text);

    // The in-memory target keeps at most one piece beyond 4 MiB.
    write_script(dir / "big", "head -c 9000000 /dev/zero");
    run = run_script(dir / "big");
    // The tool writes 9,000,000 bytes, far more than is kept, and still ends well. The rest must
    // therefore be read and thrown away, since a tool whose pipe is full or closed could not
    // finish.
    EXPECT_TRUE(run.ok);
    EXPECT_GE(run.stdout_text.size(), kMemoryOutputLimit);
    // The limit is checked piece by piece, so the text may pass it by the last piece; 300 KiB
    // leaves room for one.
    EXPECT_LT(run.stdout_text.size(), kMemoryOutputLimit + 300 * 1024);
}

TEST(ToolRunner, FailuresBecomeMessages) {
    test::TempDir dir;
    // 25 error lines: the last 20 are kept.
    write_script(dir / "noisy",
                 "i=1; while [ $i -le 25 ]; do echo \"pg_dump: error: line $i\" >&2; i=$((i+1)); done; exit 1");
    auto run = run_script(dir / "noisy");
    EXPECT_FALSE(run.ok);
    ASSERT_EQ(run.messages.size(), 20u);
    EXPECT_EQ(run.messages.front(), "line 6");
    EXPECT_EQ(tool_failure_text(run, "Dumping x"), "Dumping x failed: line 25");

    // Time limit.
    write_script(dir / "slow", "echo started >&2; exec sleep 30");
    // The script turns into a sleep of 30 seconds through exec, so the tool has to be killed after
    // 300 milliseconds. No shell is left between the runner and the sleep.
    run = run_script(dir / "slow", ToolOutput::memory(), std::chrono::milliseconds(300));
    EXPECT_FALSE(run.ok);
    // Running out of time is a failure and not a cancel, otherwise the text would say that the
    // user stopped it.
    EXPECT_FALSE(run.cancelled);
    ASSERT_FALSE(run.messages.empty());
    // Added after what the tool wrote itself, so that the failure text, which takes the last
    // message, gives the real reason.
    EXPECT_EQ(run.messages.back(), "the tool did not finish in time");

    // Cancel: the tool is killed at once.
    backup::CancelSource cancel;
    // Set before the run begins, so the result does not depend on timing. The runner has to notice
    // a signal that is already set and not just a change.
    cancel.set(true);
    run = run_script(dir / "slow", ToolOutput::memory(), std::chrono::seconds(60), cancel.signal());
    EXPECT_TRUE(run.cancelled);
    EXPECT_FALSE(run.ok);
    EXPECT_EQ(tool_failure_text(run, "Dumping x"), "Dumping x was cancelled.");

    // A full disk: the write error is the last message, even though the tool exits 0.
    write_script(dir / "dump", "head -c 1000000 /dev/urandom");
    // Linux answers each write to /dev/full with "no space left on device", which gives a full
    // disk without filling one.
    run = run_script(dir / "dump", ToolOutput::file("/dev/full"));
    EXPECT_FALSE(run.ok);
    ASSERT_FALSE(run.messages.empty());
    // Just the start is compared, as the system's own reason follows it.
    EXPECT_TRUE(run.messages.back().starts_with("could not write the dump: ")) << run.messages.back();

    // 50 MB of errors without a line break: the kept line is bounded, not the whole stream.
    write_script(dir / "chatty", "head -c 50000000 /dev/zero | tr '\\0' e >&2; exit 3");
    // tr turns the zero bytes into the letter "e", so the runner gets 50,000,000 characters and no
    // line end.
    run = run_script(dir / "chatty");
    EXPECT_FALSE(run.ok);
    ASSERT_EQ(run.messages.size(), 1u);
    // The line is cut at the limit but still kept as a message, so a tool that writes like this
    // neither fills the memory nor fails without a word.
    EXPECT_EQ(run.messages[0].size(), process::kMaxLineBytes);

    // A tool that cannot start: one text for every tool, then the system's reason.
    EXPECT_EQ(test::error_of([&] { run_script(dir / "missing"); }),
              "Could not start the database tool: No such file or directory (os error 2)");
}

TEST(ToolConnections, PostgresPasswordGoesToAPrivateFile) {
    test::TempDir dir;
    DatabaseSource src;
    src.host = " db.local ";
    src.port = 5433;
    src.user = " admin ";
    src.tls = DatabaseTls::Verify;
    auto c = tool_connection_for(src, std::string("p:a\\ss"), false, dir / "sync-run");
    // Host and user are trimmed. "-w" tells the client never to ask for a password, as nobody is
    // there to answer and the tool would wait until its time limit.
    EXPECT_EQ(c.args, (std::vector<std::string>{"-h", "db.local", "-p", "5433", "-U", "admin", "-w"}));
    ASSERT_TRUE(c.option_file);
    // A copy of the path, needed after the connection and its file are gone.
    const auto file = c.option_file->path();
    // The environment carries the path of the password file and not the password. Verify becomes
    // verify-full, which checks the certificate and the host name.
    EXPECT_EQ(c.env, (std::vector<std::pair<std::string, std::string>>{{"PGSSLMODE", "verify-full"},
                                                                       {"PGCONNECT_TIMEOUT", "20"},
                                                                       {"PGAPPNAME", "ambrel-data"},
                                                                       {"PGPASSFILE", file.string()}}));
    // The fields of a password file are host, port, database, user and password. Stars match
    // anything in the first four. Colon and backslash are special there, so p:a\ss is written as
    // p\:a\\ss.
    EXPECT_EQ(test::read_file(file), "*:*:*:*:p\\:a\\\\ss\n");
    EXPECT_EQ(mode_of(file), 0600u);
    // The connection owns its option file: replacing it with an empty one deletes the file. It
    // must therefore live as long as the tool that reads the file.
    c = {};
    EXPECT_FALSE(fs::exists(file));

    // No password: no file, "-w" all the same.
    c = tool_connection_for(src, std::string(), false, dir / "sync-run");
    EXPECT_FALSE(c.option_file);
    EXPECT_EQ(c.args.back(), "-w");
    // The password file has one entry a line, so a password with a line break cannot be written
    // into it and is refused.
    EXPECT_THROW(tool_connection_for(src, std::string("a\nb"), false, dir / "sync-run"), AppError);
}

TEST(ToolConnections, MysqlOptionFiles) {
    test::TempDir dir;
    DatabaseSource src;
    src.engine = DatabaseEngine::Mysql;
    src.host = "127.0.0.1";
    src.port = 3306;
    src.user = "back\"up";
    src.tls = DatabaseTls::Require;
    // The last argument asks for MariaDB's spelling. The line break in the password is written as
    // the two characters \n, so "port=1" stays part of the password and does not become a setting
    // of its own.
    EXPECT_EQ(mysql_option_file(src, "q\"\\\nport=1", true),
              "[client]\nhost=\"127.0.0.1\"\nport=3306\nuser=\"back\\\"up\"\npassword=\"q\\\"\\\\\\nport=1\"\nssl\n");
    // An empty password writes no password line: the TLS setting follows the user directly.
    EXPECT_TRUE(mysql_option_file(src, "", false).ends_with("user=\"back\\\"up\"\nssl-mode=REQUIRED\n"));
    struct Case {
        DatabaseTls tls;
        const char* mariadb;
        const char* mysql;
    };
    // MariaDB has no word for Prefer, so nothing is added there, while MySQL gets an ssl-mode in
    // each case. Require was covered above.
    for (auto c : {Case{DatabaseTls::Off, "skip-ssl\n", "ssl-mode=DISABLED\n"},
                   Case{DatabaseTls::Prefer, "", "ssl-mode=PREFERRED\n"},
                   Case{DatabaseTls::Verify, "ssl\nssl-verify-server-cert\n", "ssl-mode=VERIFY_IDENTITY\n"}}) {
        src.tls = c.tls;
        // The password line is part of the expected ending, so an extra line between it and the
        // TLS setting would be noticed, also where MariaDB expects nothing.
        EXPECT_TRUE(mysql_option_file(src, "pw", true).ends_with(std::string("password=\"pw\"\n") + c.mariadb));
        EXPECT_TRUE(mysql_option_file(src, "pw", false).ends_with(std::string("password=\"pw\"\n") + c.mysql));
    }
    auto conn = tool_connection_for(src, std::string("pw"), true, dir / "sync-run");
    ASSERT_TRUE(conn.option_file);
    // Host, user and password are all in the file, so its path is the one argument.
    EXPECT_EQ(conn.args, std::vector<std::string>{"--defaults-extra-file=" + conn.option_file->path().string()});
    EXPECT_TRUE(conn.env.empty());
    EXPECT_TRUE(conn.option_file->path().filename().string().starts_with("mysql-"));
    EXPECT_EQ(mode_of(conn.option_file->path()), 0600u);
}

// The common starting point of the MongoDB tests. It sets no auth_database, which comes out as
// "admin" in the arguments.
DatabaseSource mongo_source() {
    DatabaseSource src;
    src.engine = DatabaseEngine::Mongodb;
    src.host = "m1";
    src.port = 27017;
    src.user = "u";
    return src;
}

TEST(ToolConnections, MongoArguments) {
    test::TempDir dir;
    auto src = mongo_source();
    src.tls = DatabaseTls::Require;
    auto c = tool_connection_for(src, std::string(), false, dir.path());
    // Require asks for encryption but not for a known certificate, so both checks are switched off
    // beside --ssl. As the password is empty, there is no --config.
    EXPECT_EQ(c.args, (std::vector<std::string>{"--host", "m1", "--port", "27017", "--username", "u",
                                                "--authenticationDatabase", "admin", "--ssl",
                                                "--sslAllowInvalidCertificates", "--sslAllowInvalidHostnames"}));
    src.auth_database = " users ";
    src.tls = DatabaseTls::Prefer;
    c = tool_connection_for(src, std::string("s\"e"), false, dir.path());
    ASSERT_TRUE(c.option_file);
    EXPECT_EQ(c.args.back(), "--config=" + c.option_file->path().string());
    // Index 7 is the value after --authenticationDatabase, trimmed from " users ".
    EXPECT_EQ(c.args[7], "users");
    EXPECT_EQ(test::read_file(c.option_file->path()), "password: \"s\\\"e\"\n");
    // Without a user there is no login: the user, its database and the password are all left out,
    // and no file is written although a password was given.
    src.user = "";
    c = tool_connection_for(src, std::string("secret"), false, dir.path());
    EXPECT_EQ(c.args, (std::vector<std::string>{"--host", "m1", "--port", "27017"}));
    EXPECT_FALSE(c.option_file);
    // Values in a PostgreSQL connection string stand in single quotes, with a backslash before
    // each quote or backslash inside.
    EXPECT_EQ(conninfo_value("it's a\\b"), "'it\\'s a\\\\b'");
}

// mongodump reads its config as YAML: every password must read back exactly, control characters
// included. Python's YAML reader is the independent judge.
TEST(ToolConnections, MongoPasswordsReadBackExactly) {
    test::TempDir dir;
    const auto src = mongo_source();
    // The texts hold what YAML treats in a special way: control characters, line breaks such as
    // U+0085 and U+2028, a byte order mark, quotes and "#". The lengths are given where needed,
    // since "nul\0byte" would end at its zero byte; 3 + 1 + 4 makes 8.
    const std::vector<std::string> passwords = {std::string("tab\there\x01\x1b[0m\x7f", 14),
                                                std::string("nul\0byte", 8),
                                                "line\nbreak\r",
                                                "quote\" back\\slash: # not a comment",
                                                "c1\u0085\u009f sep\u2028\u2029 bom\ufeff end\uffff",
                                                "plain ascii",
                                                "\u00e9t\u00e9 \u4e2d\u6587 \U0001f600"};
    for (const auto& password : passwords) {
        SCOPED_TRACE(password);
        auto c = tool_connection_for(src, password, false, dir.path());
        ASSERT_TRUE(c.option_file);
        const auto script = dir / "read.py";
        // Writes the value as raw bytes, with no line end added and none changed, so that the
        // output can be compared with the password exactly.
        std::ofstream(script) << "import sys, yaml\n"
                                 "value = yaml.safe_load(open(sys.argv[1], encoding='utf-8'))['password']\n"
                                 "sys.stdout.buffer.write(value.encode('utf-8'))\n";
        process::Command read;
        read.program = "/usr/bin/python3";
        read.args = {script.string(), c.option_file->path().string()};
        auto out = rt::block_on(process::run(std::move(read)));
        // Shows Python's own error if the file is not valid YAML.
        EXPECT_TRUE(out.status.success()) << out.stderr_text;
        EXPECT_EQ(out.stdout_text, password);
    }
}

// The password files of a run that was killed are removed when the backup service starts again,
// with the other files runs leave behind; other files of the folder stay.
TEST(ToolConnections, PasswordFilesOfAKilledRunGoAtTheNextStart) {
    test::TempDir dir;
    const auto run_dir = backup::run_files_dir(dir.path());
    DatabaseSource src;
    src.host = "db";
    src.port = 5432;
    src.user = "u";
    // Holds the connections until the end of the test. If they were destroyed at once, they would
    // delete their files themselves and nothing would be left to clean up, unlike after a killed
    // run.
    std::vector<ToolConnection> left;
    // Each engine writes its own kind of password file, and the clean-up has to recognise all
    // three.
    for (auto engine : {DatabaseEngine::Postgres, DatabaseEngine::Mysql, DatabaseEngine::Mongodb}) {
        src.engine = engine;
        left.push_back(tool_connection_for(src, std::string("secret"), false, run_dir));
        ASSERT_TRUE(left.back().option_file);
    }
    std::ofstream(run_dir / "notes.txt") << "kept";
    // Called while the connections still exist, so the files can have been removed by nothing but
    // this call.
    backup::remove_stale_run_files(run_dir);
    for (const auto& c : left) EXPECT_FALSE(fs::exists(c.option_file->path())) << c.option_file->path();
    EXPECT_TRUE(fs::exists(run_dir / "notes.txt"));
}

}  // namespace
}  // namespace av::sources
