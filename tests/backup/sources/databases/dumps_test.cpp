// Dumps of real PostgreSQL and MariaDB databases, and the exact command lines and option files of
// the MySQL (Oracle-style mysqldump) and MongoDB branches through recording fake tools.
#include "backup/sources/databases/dumps.hpp"
#include "base/error.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "database_peers.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <thread>

namespace av::sources {
namespace {
namespace fs = std::filesystem;
using plans::DatabaseEngine;
using plans::DatabaseSource;

using test::lines_of;
using test::mode_of;
using test::write_script;

// Outcome of one dump step, kept whole so that a test can look at the result and the progress
// together. When the step throws an AppError, report stays empty and error holds its detail.
struct Dumped {
    std::optional<DumpReport> report;
    std::string error;
    std::vector<std::string> progress;
};

// Runs one dump step to its end on the calling thread and turns a thrown AppError into text. Other
// exceptions pass through and fail the test. Without tools the step has to find the client
// programs by itself.
Dumped dump(const DatabaseSource& source, std::optional<std::string> password, const fs::path& folder,
            const fs::path& temp, std::optional<fs::path> tools = std::nullopt,
            std::optional<backup::CancelSignal> cancel = std::nullopt) {
    Dumped out;
    // Writes into out by reference, so labels reported before a throw are still there when the
    // caught error is returned.
    auto progress = [&](const std::string& label) { out.progress.push_back(label); };
    try {
        out.report = rt::block_on(dump_databases({.source = source,
                                                  .password = std::move(password),
                                                  .dump_folder = folder,
                                                  .temp_dir = temp,
                                                  .tools_dir = std::move(tools),
                                                  .progress = progress,
                                                  .cancel = std::move(cancel)}));
    } catch (const AppError& e) {
        out.error = e.detail();
    }
    return out;
}

TEST(PostgresDump, CustomFormatFilesThatPgRestoreReads) {
    auto& pg = test::PostgresPeer::shared();
    // A name with "=" and a quote: it stays a database name and never becomes connection settings.
    pg.sql(
        "drop database if exists dump_sales; create database dump_sales; "
        "drop database if exists \"dump host=x'y\"; create database \"dump host=x'y\"; "
        "grant all on database dump_sales to " +
        pg.user() + "; grant all on database \"dump host=x'y\" to " + pg.user());
    // The second argument runs these statements inside dump_sales. The table goes to pg.user()
    // because a grant on a database does not include the right to read its tables.
    pg.sql(
        "create table orders (id int primary key, item text); insert into orders select g, 'item ' || g from "
        "generate_series(1, 500) g; alter table orders owner to " +
            pg.user(),
        "dump_sales");
    test::TempDir dir;
    auto source = pg.source();
    // Three entries, two dumps: the blanks round " dump_sales " are trimmed and the empty entry is
    // skipped.
    source.databases = {" dump_sales ", "", "dump host=x'y"};
    auto result = dump(source, pg.password(), dir / "staging", dir / "sync-run");
    ASSERT_TRUE(result.report) << result.error;
    // Labels carry the trimmed name but not the cleaned-up file name, so "=" and the quote still
    // show here.
    EXPECT_EQ(result.progress, (std::vector<std::string>{"Dumping dump_sales", "Dumping dump host=x'y"}));
    // Has to stop the test on a mismatch, since the entries are indexed below.
    ASSERT_EQ(result.report->dumps.size(), 2u);
    const auto& sales = result.report->dumps[0];
    EXPECT_EQ(sales.database, "dump_sales");
    EXPECT_EQ(sales.path, dir / "staging/dump_sales.dump");
    EXPECT_EQ(sales.extension, "dump");
    EXPECT_EQ(sales.size, fs::file_size(sales.path));
    // The blank, "=" and quote each turn into "_" in the file name: "dump host=x'y" gives
    // dump_host_x_y.
    EXPECT_EQ(result.report->dumps[1].path, dir / "staging/dump_host_x_y.dump");
    // Dumps hold the whole content of a database, so the file is for its owner alone, and so is
    // the folder the step made for it.
    EXPECT_EQ(mode_of(sales.path), 0600u);
    EXPECT_EQ(mode_of(dir / "staging"), 0700u);
    // pg_restore reads archives and refuses plain SQL, so a listing with the table's data entry
    // proves both the format and the content.
    auto listing = test::run_program({"pg_restore", "--list", sales.path.string()});
    EXPECT_NE(listing.find("TABLE DATA public orders"), std::string::npos) << listing;
    EXPECT_TRUE(result.report->tool.starts_with("pg_dump 15.")) << result.report->tool;
    // The middle of the summary holds size and time, which differ from run to run, so just the
    // fixed parts are compared.
    auto summary = dump_summary_message(*result.report);
    EXPECT_TRUE(summary.starts_with("Dumped 2 database(s) (")) << summary;
    EXPECT_NE(summary.find(", pg_dump 15."), std::string::npos) << summary;
    EXPECT_TRUE(summary.ends_with(" s.")) << summary;
    // The password file is gone with the step.
    EXPECT_TRUE(fs::is_empty(dir / "sync-run"));

    // A wrong password: the tool's own words, and no password in them.
    result = dump(source, std::string("not-the-password"), dir / "staging", dir / "sync-run");
    // The password is wrong for both databases, so nothing gets dumped and the step throws instead
    // of returning a report. The text is that of the first database.
    EXPECT_TRUE(result.error.starts_with("Dumping dump_sales failed: ")) << result.error;
    EXPECT_EQ(result.error.find("not-the-password"), std::string::npos);
}

// The tools folder offers a pg_dump 14 that starts but refuses the version 15 server. The step
// must then go on with another pg_dump instead of reporting the mismatch.
TEST(PostgresDump, AnOlderPgDumpIsReplacedByANewerOne) {
    auto& pg = test::PostgresPeer::shared();
    pg.sql("drop database if exists dump_retry; create database dump_retry");
    test::TempDir dir;
    // Answers --version with success, so the look-up accepts it as a working tool. Any other call
    // fails with pg_dump's own wording for a server newer than the client.
    write_script(dir / "tools/bin/pg_dump",
                 "[ \"$1\" = --version ] && { echo 'pg_dump (PostgreSQL) 14.10'; exit 0; }\n"
                 "echo 'pg_dump: error: aborting because of server version mismatch' >&2\n"
                 "echo 'pg_dump: detail: server version: 15.8; pg_dump version: 14.10' >&2\nexit 1");
    auto source = pg.source();
    // The database is created without a grant, so the test logs in as postgres, with no password
    // handed over.
    source.user = "postgres";
    source.databases = {"dump_retry"};
    auto result = dump(source, std::nullopt, dir / "staging", dir / "sync-run", dir / "tools");
    ASSERT_TRUE(result.report) << result.error;
    // The fake tool calls itself 14.10, so a version starting with 15 can come from nothing but
    // the second pg_dump.
    EXPECT_TRUE(result.report->tool.starts_with("pg_dump 15.")) << result.report->tool;
    EXPECT_GT(result.report->dumps.at(0).size, 0u);
}

// Every database of the server, each under a file of its own and named exactly as the server
// lists it; one that cannot be dumped is named and the others are dumped all the same.
TEST(PostgresDump, EveryDatabaseOfTheServerUnderItsOwnName) {
    auto& pg = test::PostgresPeer::shared();
    // The first two names both clean up to dbx_my_db and must not share a file. The third ends in
    // a blank, which has to survive because it is part of the name on the server.
    const std::vector<std::string> names = {"dbx my db", "dbx_my_db", "dbx report "};
    for (const auto& name : names)
        pg.sql("drop database if exists \"" + name + "\"; create database \"" + name + "\"; grant all on database \"" +
               name + "\" to " + pg.user());
    // The server still lists dbx_locked, but without the connect right the dump's login to it is
    // refused. That gives one sure failure among databases that work.
    pg.sql(
        "drop database if exists dbx_locked; create database dbx_locked; revoke connect on database dbx_locked from "
        "public");
    test::TempDir dir;
    auto result = dump(pg.source(), pg.password(), dir / "staging", dir / "sync-run");
    ASSERT_TRUE(result.report) << result.error;
    // Looked up by name because the server may hold databases of other tests too, so neither count
    // nor order of the dumps is fixed.
    std::map<std::string, DumpFile> made;
    for (const auto& d : result.report->dumps) made[d.database] = d;
    // "dbx_my_db" is unchanged by the clean-up and keeps the plain stem. "dbx my db" would land on
    // the same stem, so it gets "-" and eight hex digits of its hash. The trailing blank of "dbx
    // report " becomes "_" and clashes with nothing.
    const std::map<std::string, std::string> stems = {
        {"dbx my db", "dbx_my_db-" + sha256_hex("dbx my db").substr(0, 8)},
        {"dbx_my_db", "dbx_my_db"},
        {"dbx report ", "dbx_report_"}};
    for (const auto& [name, stem] : stems) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(made.contains(name));
        EXPECT_EQ(made[name].stem, stem);
        EXPECT_EQ(made[name].path, dir / "staging" / (stem + ".dump"));
        EXPECT_GT(fs::file_size(made[name].path), 0u);
        // The archive header names the database it was taken from. This would catch two look-alike
        // databases whose dumps ended up in each other's files.
        EXPECT_NE(test::run_program({"pg_restore", "--list", made[name].path.string()}).find("dbname: " + name),
                  std::string::npos);
    }
    EXPECT_FALSE(made.contains("dbx_locked"));
    // The joined text shows which other databases failed if the count is off.
    ASSERT_EQ(result.report->failures.size(), 1u) << join(result.report->failures, " | ");
    EXPECT_TRUE(result.report->failures[0].starts_with("Dumping dbx_locked failed: ")) << result.report->failures[0];
    // A failed dump must leave no file behind that could pass for a good one.
    EXPECT_FALSE(fs::exists(dir / "staging/dbx_locked.dump"));

    // Nothing can be dumped: the step fails with the first failure.
    auto locked = pg.source();
    // With dbx_locked as the sole entry there is no success left to report, so what was a noted
    // failure above now becomes the error of the step.
    locked.databases = {"dbx_locked"};
    result = dump(locked, pg.password(), dir / "staging", dir / "sync-run");
    EXPECT_TRUE(result.error.starts_with("Dumping dbx_locked failed: ")) << result.error;
}

TEST(DumpNames, StemsOfNamesThatLookAlike) {
    // The suffix is taken from the exact original name, not from the cleaned stem or the place in
    // the list, so "my db" and "my:db" get different ones.
    const auto hashed = [](const std::string& name) { return "-" + sha256_hex(name).substr(0, 8); };
    // "sales/2024" is changed by the clean-up but meets no equal stem, so it gets no suffix.
    EXPECT_EQ(dump_file_stems({"sales", "stock", "sales/2024"}),
              (std::vector<std::string>{"sales", "stock", "sales_2024"}));
    // Three names meet at my_db. The one that needed no change keeps it, and both others are
    // suffixed whatever their place in the list.
    EXPECT_EQ(dump_file_stems({"my db", "my_db", "my:db"}),
              (std::vector<std::string>{"my_db" + hashed("my db"), "my_db", "my_db" + hashed("my:db")}));
    // "a b" and "a<tab>b" both become a_b, and no database is really called that, so neither gets
    // the plain stem. "a.b." just loses its final dot.
    EXPECT_EQ(dump_file_stems({"a b", "a.b.", "a\tb"}),
              (std::vector<std::string>{"a_b" + hashed("a b"), "a.b", "a_b" + hashed("a\tb")}));
    // A name equal to another's suffixed form keeps it; the other takes the next free one.
    EXPECT_EQ(dump_file_stems({"my db", "my_db", "my_db" + hashed("my db")}),
              (std::vector<std::string>{"my_db" + hashed("my db") + "-2", "my_db", "my_db" + hashed("my db")}));
    // The stem an earlier run gave stays with its database.
    EXPECT_EQ(dump_file_stems({"q_r", "q r"}, {{"q r", "q_r"}}),
              (std::vector<std::string>{"q_r" + hashed("q_r"), "q_r"}));
    // Blank and empty names and the second "a" are dropped, the order stays, and "report " keeps
    // its blank: five names in, two out.
    EXPECT_EQ(listed_databases({"a", " ", "", "report ", "a"}), (std::vector<std::string>{"a", "report "}));
}

// Covers the way from a MariaDB database to a gzip file and back into the server, then names that
// look like options, then a server with nothing to dump.
TEST(MariadbDump, GzipDumpsLoadBackWithTheSameChecksums) {
    auto& my = test::MariadbPeer::with_tls();
    // seq_1_to_2000 is a virtual table of MariaDB's sequence engine that yields the numbers 1 to
    // 2000. UNHEX(SHA2(...)) gives 32 raw bytes a row, so the BLOB column shows whether binary
    // data survives the dump.
    my.sql(
        "DROP DATABASE IF EXISTS dump_shop; CREATE DATABASE dump_shop; "
        "CREATE TABLE dump_shop.items (id INT PRIMARY KEY, name VARCHAR(40), data BLOB); "
        "INSERT INTO dump_shop.items SELECT seq, CONCAT('item ', seq), UNHEX(SHA2(seq, 256)) FROM "
        "dump_shop.seq_1_to_2000; "
        "DROP DATABASE IF EXISTS dump_blog; CREATE DATABASE dump_blog; CREATE TABLE dump_blog.posts (id INT); "
        "INSERT INTO dump_blog.posts VALUES (1), (2)");
    test::TempDir dir;
    auto source = my.source();
    // The dump has to go over an encrypted connection, which is why this test uses the peer with
    // TLS.
    source.tls = plans::DatabaseTls::Require;
    source.databases = {"dump_shop", "dump_blog"};
    auto result = dump(source, my.password(), dir / "staging", dir / "sync-run");
    ASSERT_TRUE(result.report) << result.error;
    ASSERT_EQ(result.report->dumps.size(), 2u);
    const auto& shop = result.report->dumps[0];
    EXPECT_EQ(shop.path, dir / "staging/dump_shop.sql.gz");
    EXPECT_EQ(shop.extension, "sql.gz");
    EXPECT_EQ(mode_of(shop.path), 0600u);
    EXPECT_TRUE(fs::is_empty(dir / "sync-run"));

    // Loaded into a scratch server under another name, the table reads the same.
    const auto before = my.sql("CHECKSUM TABLE dump_shop.items");
    // After the drop the load can succeed just if the dump brings its own CREATE DATABASE, as the
    // client below is given no database name.
    my.sql("DROP DATABASE dump_shop");
    // A shell is needed for the pipe. --no-defaults must come first and keeps option files of this
    // computer from changing the login.
    test::run_program({"sh", "-c",
                       "gzip -dc '" + shop.path.string() + "' | mariadb --no-defaults -h 127.0.0.1 -u root -P " +
                           std::to_string(my.port())});
    EXPECT_EQ(my.sql("CHECKSUM TABLE dump_shop.items"), before);

    // Names that mysqldump would read as options stay names: "-x" is dumped, and
    // "--all-databases" is a database that does not exist, not every database of the server.
    my.sql(
        "DROP DATABASE IF EXISTS `-x`; CREATE DATABASE `-x`; CREATE TABLE `-x`.t (id INT); "
        "INSERT INTO `-x`.t VALUES (7)");
    source.databases = {"-x", "--all-databases"};
    result = dump(source, my.password(), dir / "staging", dir / "sync-run");
    ASSERT_TRUE(result.report) << result.error;
    // Two names were asked for and one dump is expected; the missing database is noted as a
    // failure and does not end the step.
    ASSERT_EQ(result.report->dumps.size(), 1u);
    EXPECT_EQ(result.report->dumps[0].database, "-x");
    EXPECT_EQ(result.report->dumps[0].path, dir / "staging/-x.sql.gz");
    const auto sql = test::run_program({"sh", "-c", "gzip -dc '" + (dir / "staging/-x.sql.gz").string() + "'"});
    // This statement is written when the name is passed as a database to dump, so "-x" was not
    // taken for an option.
    EXPECT_NE(sql.find("CREATE DATABASE /*!32312 IF NOT EXISTS*/ `-x`"), std::string::npos) << sql.substr(0, 2000);
    // dump_blog still exists on the server, so its absence shows that nothing beyond "-x" was
    // dumped.
    EXPECT_EQ(sql.find("dump_blog"), std::string::npos) << "only the database named";
    ASSERT_EQ(result.report->failures.size(), 1u);
    EXPECT_TRUE(result.report->failures[0].starts_with("Dumping --all-databases failed: "))
        << result.report->failures[0];
    EXPECT_FALSE(fs::exists(dir / "staging/--all-databases.sql.gz")) << "no half dump is left";
    // No database named and none on the server.
    auto& plain = test::MariadbPeer::without_tls();
    source = plain.source();
    result = dump(source, plain.password(), dir / "staging", dir / "sync-run");
    EXPECT_EQ(result.error, "The server has no database to back up.");
}

// Records each run's arguments (one per line, then "--"), copies its option file and its mode.
std::string recorder(const fs::path& rec, const std::string& version, const std::string& file_option) {
    // A version probe leaves before anything is recorded, so args holds real runs alone. The
    // option file has to be copied while the tool runs because the step deletes it afterwards. For
    // "--config=/x/y" the shell's "${a#--config=}" leaves "/x/y". The --archive branch writes a
    // file as mongodump would; the last echo stands for a dump sent to standard output.
    return "[ \"$1\" = --version ] && { echo '" + version +
           "'; exit 0; }\n"
           "for a in \"$@\"; do echo \"$a\" >> '" +
           rec.string() + "/args'; case \"$a\" in " + file_option + "=*) f=${a#" + file_option + "=}; cp \"$f\" '" +
           rec.string() + "/option-file'; stat -c %a \"$f\" > '" + rec.string() +
           "/option-mode';; --archive=*) echo archive > \"${a#--archive=}\";; esac; done\n"
           "echo -- >> '" +
           rec.string() + "/args'\necho '-- SQL of the dump'";
}

TEST(FakeTools, OracleMysqldumpArgumentsAndOptionFile) {
    test::TempDir dir;
    fs::create_directories(dir / "rec");
    // The version text does not mention MariaDB, and the options expected below are those of
    // Oracle's mysqldump.
    write_script(dir / "tools/mysql/bin/mysqldump",
                 recorder(dir / "rec", "mysqldump  Ver 8.0.36 for Linux on x86_64", "--defaults-extra-file"));
    DatabaseSource source;
    source.engine = DatabaseEngine::Mysql;
    source.host = " db.example ";
    source.port = 3307;
    source.user = "backup";
    source.tls = plans::DatabaseTls::Verify;
    source.databases = {"shop"};
    // The quote and the backslash both need escaping in an option file. The blanks round the host
    // are there to be trimmed.
    auto result = dump(source, std::string("pa\"ss\\word"), dir / "staging", dir / "sync-run", dir / "tools");
    ASSERT_TRUE(result.report) << result.error;
    EXPECT_EQ(result.report->tool, "mysqldump 8.0.36");
    auto args = lines_of(dir / "rec/args");
    ASSERT_FALSE(args.empty());
    // The end of the file name differs from run to run, so just its start is checked, then the
    // argument is taken out of the comparison. MySQL programs accept this option in first place
    // only.
    EXPECT_TRUE(args[0].starts_with("--defaults-extra-file=" + (dir / "sync-run/mysql-").string()));
    args.erase(args.begin());
    // The first "--" belongs to the command and ends its options, so that what follows is read as
    // a database name. The last one is the recorder's end mark; as no second run follows it, the
    // tool was started once. --column-statistics=0 keeps a version 8 client from asking for a
    // table that older servers lack.
    EXPECT_EQ(args, (std::vector<std::string>{"--single-transaction", "--quick", "--routines", "--triggers", "--events",
                                              "--hex-blob", "--no-tablespaces", "--column-statistics=0",
                                              "--set-gtid-purged=OFF", "--databases", "--", "shop", "--"}));
    // Each value is quoted, with a backslash before a quote or backslash: pa"ss\word is written as
    // pa\"ss\\word.
    EXPECT_EQ(test::read_file(dir / "rec/option-file"),
              "[client]\nhost=\"db.example\"\nport=3307\nuser=\"backup\"\npassword=\"pa\\\"ss\\\\word\"\n"
              "ssl-mode=VERIFY_IDENTITY\n");
    EXPECT_EQ(test::read_file(dir / "rec/option-mode"), "600\n");
    EXPECT_TRUE(fs::is_empty(dir / "sync-run"));
}

TEST(FakeTools, MongodumpArgumentsConfigAndCancel) {
    test::TempDir dir;
    fs::create_directories(dir / "rec");
    write_script(dir / "tools/bin/mongodump", recorder(dir / "rec", "mongodump version: 100.9.4", "--config"));
    DatabaseSource source;
    source.engine = DatabaseEngine::Mongodb;
    source.host = "m1";
    source.port = 27017;
    source.user = "u";
    // No databases: one dump of all of them, the server is not asked.
    auto result = dump(source, std::string("secret"), dir / "staging", dir / "sync-run", dir / "tools");
    ASSERT_TRUE(result.report) << result.error;
    ASSERT_EQ(result.report->dumps.size(), 1u);
    EXPECT_EQ(result.report->dumps[0].database, "all");
    EXPECT_EQ(result.report->dumps[0].path, dir / "staging/all.archive.gz");
    // The script creates the archive with a plain redirect and sets no mode, so the private mode
    // has to come from the dump code.
    EXPECT_EQ(mode_of(dir / "staging/all.archive.gz"), 0600u);
    EXPECT_EQ(result.report->tool, "mongodump 100.9.4");
    auto args = lines_of(dir / "rec/args");
    // Twelve arguments and the recorder's end mark. The count is asserted before index 8 is read
    // and overwritten.
    ASSERT_EQ(args.size(), 13u);
    EXPECT_TRUE(args[8].starts_with("--config=" + (dir / "sync-run/mongo-").string()));
    args[8] = "--config=";
    // The full list also shows that the password is not on the command line, where other users of
    // the computer could read it.
    EXPECT_EQ(args,
              (std::vector<std::string>{
                  "--host", "m1", "--port", "27017", "--username", "u", "--authenticationDatabase", "admin",
                  "--config=", "--archive=" + (dir / "staging/all.archive.gz").string(), "--gzip", "--quiet", "--"}));
    EXPECT_EQ(test::read_file(dir / "rec/option-file"), "password: \"secret\"\n");
    EXPECT_EQ(test::read_file(dir / "rec/option-mode"), "600\n");

    // A cancel during the second of three databases: one dump made, no third tool started.
    write_script(dir / "tools/bin/mongodump",
                 "[ \"$1\" = --version ] && { echo 'mongodump version: 100.9.4'; exit 0; }\n"
                 "echo \"$@\" >> '" +
                     (dir / "rec/runs").string() +
                     "'\n"
                     "case \"$*\" in *--db=b*) exec sleep 60;; esac");
    // The script now adds one line to runs for each database. It ends at once for a, while for b
    // it becomes the sleep through exec, so killing the tool kills the sleep as well.
    source.databases = {"a", "b", "c"};
    backup::CancelSource cancel;
    // Cancel once the tool for b is running.
    std::thread watcher([&cancel, runs = dir / "rec/runs"] {
        while (lines_of(runs).size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Two lines in runs mean that a is done and b has started, so the cancel falls into the
        // second dump.
        cancel.set(true);
    });
    result = dump(source, std::nullopt, dir / "staging", dir / "sync-run", dir / "tools", cancel.signal());
    // The thread uses cancel by reference and must have ended before that variable goes away.
    watcher.join();
    EXPECT_EQ(result.error, "Dumping b was cancelled.");
    // Still two runs after the step has ended, so the tool was not started for c.
    EXPECT_EQ(lines_of(dir / "rec/runs").size(), 2u);
    // A cancel leaves finished dumps in place. This script writes no archive, so the file itself
    // comes from the dump code.
    EXPECT_TRUE(fs::exists(dir / "staging/a.archive.gz"));
}

// A failed database does not end the step, a tool that cannot start does: the one for "a" fails
// and leaves in its place a file that cannot start, so "b" ends the step and "c" is never tried.
TEST(FakeTools, AToolThatCannotStartEndsTheStep) {
    test::TempDir dir;
    // The system looks for the interpreter named after "#!" and does not find it. The start then
    // fails with "No such file or directory" although the script itself exists.
    std::ofstream(dir / "unstartable") << "#!/nonexistent/sh\n";
    // Without the execute right the start would fail for another reason, with another text than
    // the one expected below.
    fs::permissions(dir / "unstartable", fs::perms::owner_all);
    // The version probe still works, so the look-up accepts the tool. The first dump moves the
    // unstartable file over the script's own path, "$0", and fails with exit code 1.
    write_script(dir / "tools/bin/mongodump",
                 "[ \"$1\" = --version ] && { echo 'mongodump version: 100.9.4'; exit 0; }\n"
                 "mv '" +
                     (dir / "unstartable").string() + "' \"$0\"; exit 1");
    DatabaseSource source;
    source.engine = DatabaseEngine::Mongodb;
    source.host = "m1";
    source.user = "u";
    source.databases = {"a", "b", "c"};
    auto result = dump(source, std::nullopt, dir / "staging", dir / "sync-run", dir / "tools");
    // The error is that of the failed start, without "Dumping b" before it, and the earlier
    // failure of a does not take its place.
    EXPECT_EQ(result.error, "Could not start the database tool: No such file or directory (os error 2)");
    // The label is reported before the tool is started, so b is listed although its tool never
    // ran.
    EXPECT_EQ(result.progress, (std::vector<std::string>{"Dumping a", "Dumping b"}));
}

}  // namespace
}  // namespace av::sources
