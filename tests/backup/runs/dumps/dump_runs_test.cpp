// Database runs on each real destination: the dated dump layout, dumps that restore, pruning to
// `keep` only after a good run, cancel, a full disk, a failing tool, encrypted files.
#include "backup/engines/markers.hpp"
#include "backup/engines/remotes.hpp"
#include "backup/plans/keys.hpp"
#include "backup/plans/secret_names.hpp"
#include "backup/plans/validation.hpp"
#include "backup/runs/runs_fixture.hpp"
#include "backup/runs/steps/encrypted_backups.hpp"
#include "backup/runs/steps/place_remote.hpp"
#include "base/sha256.hpp"
#include "database_peers.hpp"
#include "dump_runs_fixture.hpp"
#include "log_capture.hpp"
#include "sftp_peer.hpp"
#include "small_tmpfs.hpp"

#include <pwd.h>
#include <unistd.h>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace av::test {
namespace {
namespace fs = std::filesystem;
using plans::RunStatus;

// Two PostgreSQL and two MariaDB databases with some rows, made once per program.
void make_databases() {
    // The initialiser of a static local runs at the first call only, so later tests reuse the
    // databases. If it throws, the next call tries again. Each database is dropped first because
    // the servers may still hold one from before.
    static const bool made = [] {
        auto& pg = PostgresPeer::shared();
        for (std::string db : {"run_sales", "run_stock"}) {
            pg.sql("drop database if exists " + db + "; create database " + db);
            // The table is made in a second call that names the new database, as PostgreSQL keeps
            // a connection in one database. The owner is changed to the peer's user.
            pg.sql(
                "create table orders (id int primary key, item text); insert into orders select g, 'item ' || g "
                "from generate_series(1, 300) g; alter table orders owner to " +
                    pg.user(),
                db);
        }
        // Each of the 1500 data values is a raw 32-byte hash, so the dump has to carry bytes that
        // are not text. A checksum of this table is compared after a restore further down.
        MariadbPeer::with_tls().sql(
            "DROP DATABASE IF EXISTS run_shop; CREATE DATABASE run_shop; "
            "CREATE TABLE run_shop.items (id INT PRIMARY KEY, name VARCHAR(40), data BLOB); "
            "INSERT INTO run_shop.items SELECT seq, CONCAT('item ', seq), UNHEX(SHA2(seq, 256)) FROM "
            "run_shop.seq_1_to_1500; "
            "DROP DATABASE IF EXISTS run_blog; CREATE DATABASE run_blog; "
            "CREATE TABLE run_blog.posts (id INT PRIMARY KEY, title TEXT); "
            "INSERT INTO run_blog.posts VALUES (1, 'first'), (2, 'second')");
        return true;
    }();
    (void)made;
}

plans::DatabaseSource postgres_source(std::vector<std::string> databases) {
    auto source = PostgresPeer::shared().source();
    source.databases = std::move(databases);
    return source;
}

plans::DatabaseSource mariadb_source() {
    auto source = MariadbPeer::with_tls().source();
    source.databases = {"run_shop", "run_blog"};
    return source;
}

// The peers' databases exist and the plan's saved password is PostgreSQL's.
class DumpSources : public DumpRunsTest {
protected:
    // The secret's name ends in the plan id that dump_run_context uses, "plan-1"; if either
    // changes alone, the run no longer finds its password. Tests on MariaDB must call use_password
    // before their first run.
    void SetUp() override {
        make_databases();
        computer.service->secrets().store_secret("sync-source-plan-1", PostgresPeer::shared().password());
    }
    void use_password(const std::string& password) {
        computer.service->secrets().store_secret("sync-source-plan-1", password);
    }
};

// The parameter is the kind that place takes, so each test here runs unchanged against every
// destination listed in the instantiation below.
class DumpPlaces : public DumpSources, public ::testing::WithParamInterface<std::string> {};

// Runs each engine's plan twice, one day apart, with keep 1. The stamps in the file names come
// from the start time passed in and not from the clock, so the expected names can be written out
// in full. The second run must add its own dumps and only then lose the first ones.
TEST_P(DumpPlaces, EachRunAddsDatedDumpsAndKeepOnePrunesTheFirst) {
    struct Case {
        const char* folder;
        plans::DatabaseSource source;
        std::string password;
        // The listings expected after each run, in the sorted order of files_at. That is why
        // run_blog stands before run_shop here, although the source names them the other way
        // round.
        std::vector<std::string> first, second;
    };
    const std::vector<Case> cases = {
        {"pg",
         postgres_source({"run_sales", "run_stock"}),
         PostgresPeer::shared().password(),
         {"run_sales/run_sales-2026-05-28T202640Z.dump", "run_stock/run_stock-2026-05-28T202640Z.dump"},
         {"run_sales/run_sales-2026-05-29T202640Z.dump", "run_stock/run_stock-2026-05-29T202640Z.dump"}},
        {"my",
         mariadb_source(),
         MariadbPeer::with_tls().password(),
         {"run_blog/run_blog-2026-05-28T202640Z.sql.gz", "run_shop/run_shop-2026-05-28T202640Z.sql.gz"},
         {"run_blog/run_blog-2026-05-29T202640Z.sql.gz", "run_shop/run_shop-2026-05-29T202640Z.sql.gz"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        use_password(c.password);
        auto where = place(GetParam(), c.folder);
        auto first = run(c.source, target(where, 1), kFirstRun);
        ASSERT_EQ(first.status, RunStatus::Completed) << first.message;
        EXPECT_TRUE(first.message.starts_with("Dumped 2 database(s) (")) << first.message;
        EXPECT_NE(first.message.find(" s. Copied 2 dump file(s) to "), std::string::npos) << first.message;
        EXPECT_TRUE(first.message.ends_with(". Verified.")) << "nothing to remove on the first run: " << first.message;
        EXPECT_EQ(first.copied_files, 2u);
        EXPECT_GT(first.copied_bytes, 0u);
        EXPECT_EQ(first.deleted_files, 0u);
        EXPECT_EQ(files_at(where), c.first);

        auto second = run(c.source, target(where, 1), kSecondRun);
        ASSERT_EQ(second.status, RunStatus::Completed) << second.message;
        EXPECT_TRUE(
            second.message.ends_with(" Verified. Removed 2 old dump(s), keeping the newest 1 of each database."))
            << second.message;
        // Keep counts for each database by itself: two databases with two dumps each, less one
        // kept each, leaves 2 to delete.
        EXPECT_EQ(second.deleted_files, 2u);
        EXPECT_EQ(files_at(where), c.second);
        EXPECT_FALSE(fs::exists(computer.service->data_dir() / "staging/plan-1/main")) << "the dump folder is removed";
    }

    // What arrived restores: pg_restore reads the custom-format dumps, and the MariaDB dump loaded
    // into a second server gives the same table checksum.
    const auto dump = work / "run_sales.dump";
    // The unnamed stream is destroyed at the end of this statement, so the file is flushed and
    // closed before pg_restore opens it. It reads the second run's dump, as the first one has been
    // pruned.
    std::ofstream(dump, std::ios::binary) << bytes_at(place(GetParam(), "pg"), cases[0].second[0]);
    auto listing = run_program({"pg_restore", "--list", dump.string()});
    EXPECT_NE(listing.find("TABLE DATA public orders"), std::string::npos) << listing;

    const auto sql = work / "run_shop.sql.gz";
    std::ofstream(sql, std::ios::binary) << bytes_at(place(GetParam(), "my"), cases[1].second[1]);
    auto& scratch = MariadbPeer::without_tls();
    // The scratch server is shared by the three destinations, so a copy restored by an earlier one
    // must go. The client below is given no database name, so the dump itself has to create
    // run_shop again.
    scratch.sql("DROP DATABASE IF EXISTS run_shop");
    // The shell is needed for the pipe. --no-defaults must be the client's first option, and it
    // keeps the option files of the machine out of the restore.
    run_program({"sh", "-c",
                 "gzip -dc '" + sql.string() + "' | mariadb --no-defaults -h 127.0.0.1 -u root -P " +
                     std::to_string(scratch.port())});
    // The result names the table as well as its checksum, so the two texts match only because the
    // database has the same name on both servers.
    EXPECT_EQ(scratch.sql("CHECKSUM TABLE run_shop.items"),
              MariadbPeer::with_tls().sql("CHECKSUM TABLE run_shop.items"));
}

// Checks the encrypted form from both sides: the raw listing must not show the dump's name, and
// the crypt layer must give the dump back. Inside that layer the file is plain run_stock.dump,
// without the dated name used for unencrypted targets.
TEST_P(DumpPlaces, EncryptedFilesHoldTheDumpsUnderPlainFolderNames) {
    auto where = place(GetParam(), "sealed");
    auto t = target(where, 1);
    t.encrypt_files = true;
    auto record = run(postgres_source({"run_sales", "run_stock"}), t, kFirstRun);
    ASSERT_EQ(record.status, RunStatus::Completed) << record.message;
    EXPECT_TRUE(record.message.starts_with("Dumped 2 database(s) (")) << record.message;
    EXPECT_EQ(record.copied_files, 2u);

    auto repositories = computer.service->with_store([](plans::SyncStore& s) { return s.data().repositories; });
    // The test saves no repository itself, so the one found here was recorded by the run.
    ASSERT_EQ(repositories.size(), 1u);
    EXPECT_EQ(repositories[0].format, plans::RepositoryFormat::Files);
    EXPECT_TRUE(repositories[0].plain_folder_names);
    auto stored = files_at(where);
    // files_at lists the place without the crypt layer. The marker must therefore be stored under
    // its readable name, while a dump's name must not appear.
    EXPECT_NE(std::find(stored.begin(), stored.end(), ".ambrel-encrypted.json"), stored.end());
    EXPECT_EQ(std::find(stored.begin(), stored.end(), "run_sales.dump"), stored.end()) << "names are encrypted";

    // Read back through the crypt layer with the key this computer keeps.
    auto key = computer.service->secrets().read_secret(plans::backup_key_name(repositories[0].id));
    auto engine = backup::locate_rclone(computer.service->data_dir());
    auto base = rt::block_on(runs::place_remote("dst", app, *computer.service, engine, where, true));
    auto [password, salt] = plans::derive_files_passwords(key);
    // The place's remote is moved in and replaced by one that decrypts on top of it, with the
    // password and salt derived from the stored key. From here on files are addressed below
    // kCryptPath and no longer by base.path.
    base.remote =
        rt::block_on(backup::crypt_remote_config(base.path, std::move(base.remote), engine, {password, salt}, true));
    auto reader = runs::rclone_context_for(*computer.service, engine, std::move(base), std::nullopt);
    std::vector<std::string> args{"cat", "--", std::string(backup::kCryptPath) + "run_stock.dump"};
    auto out = rt::block_on(backup::run_rclone_for(reader, std::move(args), std::chrono::seconds(60)));
    ASSERT_TRUE(out.success) << backup::describe_engine_failure(out, "Reading the dump");
    const auto dump = work / "run_stock.dump";
    std::ofstream(dump, std::ios::binary) << out.stdout_bytes;
    EXPECT_NE(run_program({"pg_restore", "--list", dump.string()}).find("TABLE DATA public orders"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Places, DumpPlaces, ::testing::Values("local", "sftp", "storage"));

// Keep 1 makes this strict: there is a single good dump, so a failed run that pruned, or counted
// itself as the newest, would leave the folder without any.
TEST_F(DumpSources, AFailedRunNeverRemovesTheLastGoodDump) {
    auto where = place("local", "kept");
    auto first = run(postgres_source({"run_sales"}), target(where, 1), kFirstRun);
    ASSERT_EQ(first.status, RunStatus::Completed) << first.message;
    const std::vector<std::string> good{"run_sales/run_sales-2026-05-28T202640Z.dump"};

    // No database dumps: nothing is copied, nothing pruned.
    auto failed = run(postgres_source({"run_missing"}), target(where, 1), kSecondRun);
    EXPECT_EQ(failed.status, RunStatus::Failed);
    EXPECT_TRUE(failed.message.starts_with("Dumping run_missing failed: ")) << failed.message;
    EXPECT_EQ(files_at(where), good);
    // A wrong password.
    use_password("not-the-password");
    // A minute later than the failed run before it, so this run has an id and a stamp of its own.
    failed = run(postgres_source({"run_sales"}), target(where, 1), kSecondRun + 60);
    EXPECT_EQ(failed.status, RunStatus::Failed);
    // The message of a refused login is kept in the record, so it must not repeat the password.
    EXPECT_EQ(failed.message.find("not-the-password"), std::string::npos);
    EXPECT_EQ(files_at(where), good);
    EXPECT_FALSE(fs::exists(computer.service->data_dir() / "staging/plan-1/main"));
}

// One database that cannot be dumped keeps none of the others from their destination: the run
// ends "warning" and names it; names that look alike, or like an option, each get a folder.
TEST_F(DumpSources, ADatabaseThatFailsLeavesTheOthersBackedUp) {
    // The backticks are needed because neither "-x" nor "run blog" is a plain identifier in SQL.
    MariadbPeer::with_tls().sql(
        "DROP DATABASE IF EXISTS `-x`; CREATE DATABASE `-x`; "
        "DROP DATABASE IF EXISTS `run blog`; CREATE DATABASE `run blog`");
    use_password(MariadbPeer::with_tls().password());
    auto source = MariadbPeer::with_tls().source();
    // run_gone does not exist and stands before "run blog" on purpose: the run has to go on after
    // a failure, which makes 3 dumps out of 4 names.
    source.databases = {"run_blog", "-x", "run_gone", "run blog"};
    auto where = place("local", "odd");
    auto record = run(source, target(where, 1), kFirstRun);
    EXPECT_EQ(record.status, RunStatus::Warning) << record.message;
    EXPECT_TRUE(record.message.starts_with("Dumped 3 database(s) (")) << record.message;
    EXPECT_NE(record.message.find(" Copied 3 dump file(s) to "), std::string::npos) << record.message;
    EXPECT_NE(record.message.find(". Verified. Not backed up: Dumping run_gone failed: "), std::string::npos)
        << record.message;
    // A space is replaced by an underscore in the folder name, which alone would make "run blog"
    // collide with run_blog. The first 8 hex digits of the original name's SHA-256 keep them
    // apart. In the sorted list this folder comes before "run_blog/", since "-" sorts before "/".
    const auto spaced = "run_blog-" + sha256_hex("run blog").substr(0, 8);
    EXPECT_EQ(files_at(where), (std::vector<std::string>{"-x/-x-2026-05-28T202640Z.sql.gz",
                                                         spaced + "/" + spaced + "-2026-05-28T202640Z.sql.gz",
                                                         "run_blog/run_blog-2026-05-28T202640Z.sql.gz"}));
}

// Another database plan already backs up into the folder (saved by an older version, which let
// two plans share one): the run writes and removes nothing there.
TEST_F(DumpSources, AFolderAnotherDatabasePlanUsesIsRefused) {
    auto where = place("local", "shared");
    plans::JobSpec other;
    other.name = "Sales server";
    // The other plan dumps a different database, so only the shared folder can be the cause of the
    // refusal.
    other.source = postgres_source({"run_stock"});
    other.targets = {target(where, 1)};
    computer.service->with_store([&](plans::SyncStore& s) { plans::store_save_job(s, std::nullopt, other, 1); });
    auto record = run(postgres_source({"run_sales"}), target(where, 1), kFirstRun);
    EXPECT_EQ(record.status, RunStatus::Failed);
    EXPECT_EQ(record.message,
              "This destination is a folder that the plan \"Sales server\" also backs up into. Give each database or "
              "image plan a folder of its own.");
    EXPECT_TRUE(files_at(where).empty());
}

// On one SFTP connection a folder typed from the home folder and one typed from the root are one
// folder when the server resolves them so: the run is refused as above. A folder elsewhere, or on
// another connection (which no check can tell apart), still runs.
TEST_F(DumpSources, OneSftpFolderTypedFromTheHomeOrTheRootIsRefused) {
    auto& sftp = SftpPeer::shared();
    (void)place("sftp", "unused");  // the connection "sftp-1"
    // The same server under another id, for the case where two connections reach one folder.
    auto second = sftp.connection();
    second.id = "sftp-2";
    second.name = "Backup server again";
    computer.service->with_store([&](plans::SyncStore& s) { plans::store_save_connection(s, second); });
    // The home folder is read from the user database and not from HOME, as an SSH server does when
    // it starts a session.
    const fs::path home = ::getpwuid(::getuid())->pw_dir;
    // The path is worked out from the text alone, so the folder need not exist. With a home of
    // /home/u and a peer root of /tmp/p, the name "one" becomes ../../tmp/p/one.
    auto from_home = [&](const std::string& name) { return (sftp.root() / name).lexically_relative(home).string(); };
    auto from_root = [&](const std::string& name) { return (sftp.root() / name).string(); };
    struct Case {
        const char* what;
        std::string mine, theirs_connection, theirs;
        bool refused;
    };
    // Each case uses a folder name of its own. The refused ones cover both directions, a "~/"
    // prefix with a trailing slash on the other side, and a folder nested in the other plan's.
    // "five" against "five-other" must run: one is a prefix of the other as text, but not as a
    // folder.
    const std::vector<Case> cases = {
        {"mine from the home folder", from_home("one"), "sftp-1", from_root("one"), true},
        {"mine from the root", from_root("two"), "sftp-1", from_home("two"), true},
        {"mine with ~/", "~/" + from_home("three"), "sftp-1", from_root("three") + "/", true},
        {"mine inside theirs", from_home("four/in"), "sftp-1", from_root("four"), true},
        {"another folder", from_root("five"), "sftp-1", from_home("five-other"), false},
        {"another connection", from_root("six"), "sftp-2", from_home("six"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        plans::JobSpec other;
        other.name = "Sales server";
        other.source = postgres_source({"run_stock"});
        other.targets = {target(plans::ConnectionFolder{c.theirs_connection, c.theirs}, 1)};
        // The id is kept so that the plan can be deleted at the end of the case. A refusal then
        // comes only from the pair of folders in that case.
        const auto id = computer.service->with_store(
            [&](plans::SyncStore& s) { return plans::store_save_job(s, std::nullopt, other, 1).id; });
        auto record =
            run(postgres_source({"run_sales"}), target(plans::ConnectionFolder{"sftp-1", c.mine}, 1), kFirstRun);
        if (c.refused) {
            EXPECT_EQ(record.status, RunStatus::Failed);
            EXPECT_EQ(record.message, plans::shared_destination_text("This destination", "Sales server"));
        } else {
            EXPECT_EQ(record.status, RunStatus::Completed) << record.message;
        }
        computer.service->with_store([&](plans::SyncStore& s) { plans::store_delete_job(s, id); });
    }
    EXPECT_FALSE(fs::exists(sftp.root() / "one")) << "a refused run writes nothing";
}

// Where the server's home folder cannot be learned, the folders are compared as typed: that alone
// fails no run, and the log says why they could not be compared.
TEST_F(DumpSources, AHomeFolderThatCannotBeLearnedLeavesTheTypedComparison) {
    auto& sftp = SftpPeer::shared();
    auto broken = sftp.connection();
    broken.id = "sftp-3";
    broken.name = "Broken server";
    // The key file does not exist, so no session can be opened to ask for the home folder.
    // std::get throws if the peer's connection is not of the SFTP kind.
    std::get<plans::SftpKind>(broken.kind).key_file = (work / "no-such-key").string();
    computer.service->with_store([&](plans::SyncStore& s) { plans::store_save_connection(s, broken); });
    plans::JobSpec other;
    other.name = "Sales server";
    other.source = postgres_source({"run_stock"});
    // As typed, this absolute path and the run's "seven" are different, so the comparison that
    // remains finds no shared folder.
    other.targets = {target(plans::ConnectionFolder{"sftp-3", (sftp.root() / "seven").string()}, 1)};
    computer.service->with_store([&](plans::SyncStore& s) { plans::store_save_job(s, std::nullopt, other, 1); });
    // Must exist before the run, since it is there to catch what the run logs.
    LogCapture log;
    auto record = run(postgres_source({"run_sales"}), target(plans::ConnectionFolder{"sftp-3", "seven"}, 1), kFirstRun);
    // Only the refusal text is ruled out. The run's status is not checked, because its copy needs
    // the same broken connection and may fail for that reason.
    EXPECT_NE(record.message, plans::shared_destination_text("This destination", "Sales server"));
    EXPECT_TRUE(
        log.contains("Could not learn the home folder on Broken server, so its folders are compared as "
                     "typed: The private key "))
        << ::testing::PrintToString(log.lines());
}

// Only whole dumps count toward `keep`: what a killed copy left (rclone's ".partial" file) never
// displaces a good dump and is removed by the next good run. What arrives is private to the user.
TEST_F(DumpSources, LeftoversOfAKilledCopyNeverCountAsDumps) {
    auto where = place("local", "killed");
    // The folder that place made, reached directly so that leftovers can be put into it and modes
    // read from it.
    const auto folder = work / "killed";
    auto first = run(postgres_source({"run_sales"}), target(where, 2), kFirstRun);
    ASSERT_EQ(first.status, RunStatus::Completed) << first.message;
    // A run between the two was killed during its copy (it had noted itself at the destination).
    computer.service->with_store([](plans::SyncStore& s) {
        // The time lies between the two runs and matches the stamp of the partial file below. The
        // note marks that file as this plan's own; in the next test a partial file whose run was
        // not noted is left alone.
        plans::store_add_kept_run(s, "plan-1", "main", *backup::run_stamp_time("2026-05-29T000000Z"));
    });
    std::ofstream(folder / "run_sales/run_sales-2026-05-29T000000Z.dump.41e455bb.partial") << "half";
    // This name goes on after ".dump" and does not have rclone's partial ending, so it is neither
    // a dump nor a leftover and must survive.
    std::ofstream(folder / "run_sales/run_sales-2026-05-29T000001Z.dump.old") << "someone's own file";
    auto second = run(postgres_source({"run_sales"}), target(where, 2), kSecondRun);
    ASSERT_EQ(second.status, RunStatus::Completed) << second.message;
    // Nothing follows "Verified.", so the partial file is not reported as a removed dump. With
    // keep 2, the dumps of 28 and 29 May are exactly the two to keep; had the partial file counted
    // as a third, the one of 28 May would have gone.
    EXPECT_TRUE(second.message.ends_with(" Verified.")) << second.message;
    EXPECT_EQ(files_at(where), (std::vector<std::string>{"run_sales/run_sales-2026-05-28T202640Z.dump",
                                                         "run_sales/run_sales-2026-05-29T000001Z.dump.old",
                                                         "run_sales/run_sales-2026-05-29T202640Z.dump"}));

    // Private at the destination as in staging: rclone creates 0600 files in 0700 folders.
    EXPECT_EQ(mode_of(folder / "run_sales"), 0700u);
    EXPECT_EQ(mode_of(folder / "run_sales/run_sales-2026-05-28T202640Z.dump"), 0600u);
    EXPECT_EQ(mode_of(folder / "run_sales/run_sales-2026-05-29T202640Z.dump"), 0600u);
}

// Another plan's dumps reach the folder by a way no check sees (a link on the server, a second
// connection): a run counts and removes only the dumps of its destination's own runs, whether it
// noted them itself or, in a state of an older version, finds them in the history.
TEST_F(DumpSources, DumpsOfOtherRunsInTheFolderAreNeitherCountedNorRemoved) {
    struct Case {
        const char* name;
        // Selects how the plan's earlier runs are known: from the notes kept for the destination,
        // or from completed run records alone.
        bool noted;  // else an older version's state: the plan's runs are in the history only
    };
    const std::vector<std::string> own = {"2026-05-01T000000Z", "2026-05-02T000000Z", "2026-05-03T000000Z"};
    // One stamp lies among the plan's own and one is later than the run at kSecondRun (29 May). If
    // the later one counted toward keep 2, it and the new dump would be the two newest, and the
    // plan's own dump of 3 May would be removed.
    const std::vector<std::string> foreign = {"2026-05-02T120000Z", "2026-05-30T000000Z"};
    for (const Case c : {Case{"noted", true}, Case{"history", false}}) {
        SCOPED_TRACE(c.name);
        auto where = place("local", c.name);
        auto t = target(where, 2);
        // A target id for each case, because both use "plan-1" in one store: what the first case
        // notes must not help the second.
        t.id = c.name;
        const auto folder = work / c.name / "run_sales";
        fs::create_directories(folder);
        auto name = [](const std::string& stamp) { return "run_sales-" + stamp + ".dump"; };
        for (const auto& stamp : own) std::ofstream(folder / name(stamp)) << "own";
        for (const auto& stamp : foreign) std::ofstream(folder / name(stamp)) << "theirs";
        // No run of this plan is known at this time, so the file has to stay, unlike the noted
        // leftover in the test before.
        std::ofstream(folder / (name("2026-05-29T100000Z") + ".41e455bb.partial")) << "theirs, being copied";
        // The context is built by itself, and not through run, because this step saves the plan
        // and the earlier runs have to be added after that and before the body starts.
        auto context = dump_run_context(app, computer, postgres_source({"run_sales"}), t, kSecondRun);
        computer.service->with_store([&](plans::SyncStore& s) {
            for (const auto& stamp : own) {
                const auto at = *backup::run_stamp_time(stamp);
                if (c.noted) {
                    plans::store_add_kept_run(s, "plan-1", c.name, at);
                    continue;
                }
                auto record = plans::new_run_record("run-" + stamp, "plan-1", "Databases", plans::RunTrigger::Manual,
                                                    at, RunStatus::Completed, "");
                record.target_id = c.name;
                plans::store_put_run_record(s, record);
            }
            // Another plan's record of a destination with the same id seeds nothing here.
            auto theirs = plans::new_run_record("run-theirs", "plan-2", "Sales", plans::RunTrigger::Manual,
                                                *backup::run_stamp_time(foreign[0]), RunStatus::Completed, "");
            // The stamp is that of the foreign dump of 2 May. If records were matched by target id
            // without the plan id, that dump would count as this plan's and be removed, making 3
            // deletions and not 2.
            theirs.target_id = c.name;
            plans::store_put_run_record(s, theirs);
        });
        auto record = run_body(context);
        ASSERT_EQ(record.status, RunStatus::Completed) << record.message;
        // Three earlier dumps and the new one make four of the plan's own; keep 2 leaves 3 May and
        // this run, so those of 1 and 2 May go.
        EXPECT_EQ(record.deleted_files, 2u);
        EXPECT_EQ(files_at(where),
                  (std::vector<std::string>{
                      "run_sales/run_sales-2026-05-02T120000Z.dump", "run_sales/run_sales-2026-05-03T000000Z.dump",
                      "run_sales/run_sales-2026-05-29T100000Z.dump.41e455bb.partial",
                      "run_sales/run_sales-2026-05-29T202640Z.dump", "run_sales/run_sales-2026-05-30T000000Z.dump"}));
        // The runs whose dumps went are forgotten; this run and the one kept stay noted.
        const auto data = stored_data(*computer.service);
        const auto* state = plans::find_target_state(data, "plan-1", c.name);
        // Both the state and its list of runs can be absent, so both are checked before the list
        // is read.
        ASSERT_TRUE(state && state->kept_runs);
        EXPECT_EQ(*state->kept_runs,
                  (std::vector<std::int64_t>{*backup::run_stamp_time("2026-05-03T000000Z"), kSecondRun}));
    }
}

// A MySQL source whose tool is a script in a tools folder; the server is never reached.
plans::DatabaseSource fake_mysql_source(std::vector<std::string> databases) {
    plans::DatabaseSource source;
    source.engine = plans::DatabaseEngine::Mysql;
    source.host = "127.0.0.1";
    source.port = 9;
    source.user = "backup";
    source.databases = std::move(databases);
    return source;
}

// Put at the start of each fake tool. It answers a version query and exits, so such a call never
// reaches the script's real body, where it would be logged as a run or print a dump.
constexpr const char* kOracleVersion =
    "[ \"$1\" = --version ] && { echo 'mysqldump  Ver 8.0.36 for Linux on x86_64'; exit 0; }\n";

TEST_F(DumpRunsTest, ACancelDuringTheSecondDatabaseStartsNoFurtherTool) {
    TempDir tools;
    // Each dump call adds its arguments as one line to the file "runs". The database name comes
    // last, so the pattern matches only b, which then hangs. exec puts sleep in the place of the
    // shell, so stopping the tool's process stops the sleep too.
    write_script(tools / "bin/mysqldump", std::string(kOracleVersion) + "echo \"$@\" >> '" + (tools / "runs").string() +
                                              "'\ncase \"$*\" in *' b') exec sleep 60;; esac\necho '-- dump'");
    // Declared after the folder it names, so the variable is cleared before that folder is
    // deleted.
    ToolsFolder folder(tools.path());
    auto where = place("local", "cancelled");
    auto context = dump_run_context(app, computer, fake_mysql_source({"a", "b", "c"}), target(where, 1), kFirstRun);
    // Two lines mean that a has been started and b is now running, so the cancel falls in the
    // second dump. The thread holds the context by reference and must be joined before the context
    // goes away.
    std::thread canceller([&context, runs = tools / "runs"] {
        while (lines_of(runs).size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        context.cancel->set(true);
    });
    auto record = run_body(context);
    canceller.join();
    EXPECT_EQ(record.status, RunStatus::Cancelled);
    EXPECT_EQ(record.message, "Cancelled.");
    EXPECT_EQ(lines_of(tools / "runs").size(), 2u) << "no tool for c";
    EXPECT_TRUE(files_at(where).empty());
    EXPECT_FALSE(fs::exists(computer.service->data_dir() / "staging/plan-1/main"));
}

TEST_F(DumpRunsTest, AToolsErrorEndsTheRunWithItsLastLine) {
    TempDir tools;
    write_script(tools / "bin/mysqldump",
                 std::string(kOracleVersion) +
                     "i=1; while [ $i -le 25 ]; do echo \"mysqldump: Got error: line $i\" >&2; i=$((i+1)); done\n"
                     "exit 2");
    ToolsFolder folder(tools.path());
    auto record = run(fake_mysql_source({"shop"}), target(place("local", "noisy"), 1), kFirstRun);
    EXPECT_EQ(record.status, RunStatus::Failed);
    EXPECT_EQ(record.message, "Dumping shop failed: Got error: line 25");
}

constexpr const char* kFullDiskVar = "AV_DUMP_RUNS_FULL_DISK";

TEST(DumpRunsOnAFullDisk, TheRunFailsAndLeavesNoDumpBehind) {
    TempDir disk;
    fs::create_directories(disk / "mnt");
    // Starts the other test of this suite by its full name, with a 1 MiB disk at "mnt" whose path
    // is passed in the variable. Renaming that test means changing this string as well.
    auto problems =
        run_test_with_small_tmpfs(disk / "mnt", 1024 * 1024, "DumpRunsOnAFullDisk.InsideTmpfs", kFullDiskVar);
    EXPECT_EQ(problems, "");
}

TEST(DumpRunsOnAFullDisk, InsideTmpfs) {
    const char* disk = std::getenv(kFullDiskVar);
    if (!disk) GTEST_SKIP() << "runs inside TheRunFailsAndLeavesNoDumpBehind only";
    // The tools folder is on the ordinary disk, while the storage folder and the destination are
    // on the small one. So it is the writing of the dump that runs out of space.
    TempDir tools;
    // About 3 MB that gzip cannot shrink, into a 1 MiB disk.
    write_script(tools / "bin/mysqldump", std::string(kOracleVersion) + "head -c 3000000 /dev/urandom");
    ToolsFolder folder(tools.path());
    DumpComputer computer(fs::path(disk) / "storage");
    App app{std::make_shared<RecordingShell>()};
    // Made in advance because fs::is_empty at the end throws for a path that does not exist.
    fs::create_directories(fs::path(disk) / "dest");
    plans::Target target;
    target.id = "main";
    target.destination = plans::LocalFolder{(fs::path(disk) / "dest").string()};
    target.keep = 1;
    auto record = run_body(dump_run_context(app, computer, fake_mysql_source({"shop"}), target, kFirstRun));
    EXPECT_EQ(record.status, RunStatus::Failed);
    EXPECT_TRUE(record.message.starts_with("Dumping shop failed: could not write the dump: ")) << record.message;
    EXPECT_FALSE(fs::exists(fs::path(disk) / "storage/staging/plan-1/main")) << "the partial dump is removed";
    EXPECT_TRUE(fs::is_empty(fs::path(disk) / "dest"));
}

}  // namespace
}  // namespace av::test
