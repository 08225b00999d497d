// Each database keeps a folder of its own at the destination, whatever the names beside it and
// however they change from run to run; pruning lists the destination once and deletes in one go;
// a folder relative to the SFTP home is named as it was typed.
#include "database_peers.hpp"
#include "dump_runs_fixture.hpp"
#include "sftp_peer.hpp"
#include "test_paths.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <fstream>

namespace av::test {
namespace {
namespace fs = std::filesystem;
using plans::RunStatus;

// One table per database, named after it, so that a dump tells whose it is.
void make_look_alikes() {
    static const bool made = [] {
        auto& pg = PostgresPeer::shared();
        int n = 0;
        for (std::string db : {"my db", "my_db", "my_db-7db90c8c", "q r", "q_r"}) {
            pg.sql("drop database if exists \"" + db + "\"; create database \"" + db + "\"");
            const std::string table = "from_" + std::to_string(++n);
            pg.sql("create table " + table + " (id int); alter table " + table + " owner to " + pg.user(), db);
        }
        return true;
    }();
    (void)made;
}

plans::DatabaseSource source_of(std::vector<std::string> databases) {
    auto source = PostgresPeer::shared().source();
    source.databases = std::move(databases);
    return source;
}

class DumpFolders : public DumpRunsTest {
protected:
    void SetUp() override {
        make_look_alikes();
        computer.service->secrets().store_secret("sync-source-plan-1", PostgresPeer::shared().password());
    }
    // The tables of a dump at the destination, as pg_restore lists them.
    std::string tables_of(const plans::Place& where, const std::string& file) {
        const auto dump = work / "read.dump";
        std::ofstream(dump, std::ios::binary) << bytes_at(where, file);
        return run_program({"pg_restore", "--list", dump.string()});
    }
};

// A name equal to another's suffixed form gets a folder of its own: all three are backed up.
TEST_F(DumpFolders, ANameEqualToAnotherOnesSuffixedFormStillGetsItsOwnFolder) {
    auto where = place("local", "alike");
    auto record = run(source_of({"my db", "my_db", "my_db-7db90c8c"}), target(where, 2), kFirstRun);
    ASSERT_EQ(record.status, RunStatus::Completed) << record.message;
    EXPECT_TRUE(record.message.starts_with("Dumped 3 database(s) (")) << record.message;
    const auto files = files_at(where);
    ASSERT_EQ(files.size(), 3u) << ::testing::PrintToString(files);
    EXPECT_EQ(files[0], "my_db-7db90c8c-2/my_db-7db90c8c-2-2026-05-28T202640Z.dump");
    EXPECT_EQ(files[1], "my_db-7db90c8c/my_db-7db90c8c-2026-05-28T202640Z.dump");
    EXPECT_EQ(files[2], "my_db/my_db-2026-05-28T202640Z.dump");
    EXPECT_NE(tables_of(where, files[0]).find("from_1"), std::string::npos) << "my db";
    EXPECT_NE(tables_of(where, files[1]).find("from_3"), std::string::npos) << "my_db-7db90c8c";
    EXPECT_NE(tables_of(where, files[2]).find("from_2"), std::string::npos) << "my_db";
}

// A look-alike added later takes a new folder: the first database keeps its folder and its dumps.
TEST_F(DumpFolders, AFolderNeverMovesWhenALookAlikeComesOrGoes) {
    auto where = place("local", "moves");
    for (auto at : {kFirstRun, kSecondRun}) {
        auto record = run(source_of({"q r"}), target(where, 2), at);
        ASSERT_EQ(record.status, RunStatus::Completed) << record.message;
    }
    auto third = run(source_of({"q_r", "q r"}), target(where, 2), kSecondRun + 86'400);
    ASSERT_EQ(third.status, RunStatus::Completed) << third.message;
    EXPECT_EQ(files_at(where),
              (std::vector<std::string>{"q_r-9666ac00/q_r-9666ac00-2026-05-30T202640Z.dump",
                                        "q_r/q_r-2026-05-29T202640Z.dump", "q_r/q_r-2026-05-30T202640Z.dump"}));
    EXPECT_NE(tables_of(where, "q_r/q_r-2026-05-30T202640Z.dump").find("from_4"), std::string::npos);
    EXPECT_NE(tables_of(where, "q_r-9666ac00/q_r-9666ac00-2026-05-30T202640Z.dump").find("from_5"), std::string::npos);

    // "q r" leaves the plan and comes back: both keep their folders.
    auto fourth = run(source_of({"q_r"}), target(where, 2), kSecondRun + 2 * 86'400);
    ASSERT_EQ(fourth.status, RunStatus::Completed) << fourth.message;
    auto fifth = run(source_of({"q r", "q_r"}), target(where, 2), kSecondRun + 3 * 86'400);
    ASSERT_EQ(fifth.status, RunStatus::Completed) << fifth.message;
    EXPECT_EQ(files_at(where),
              (std::vector<std::string>{"q_r-9666ac00/q_r-9666ac00-2026-05-31T202640Z.dump",
                                        "q_r-9666ac00/q_r-9666ac00-2026-06-01T202640Z.dump",
                                        "q_r/q_r-2026-05-30T202640Z.dump", "q_r/q_r-2026-06-01T202640Z.dump"}));
}

// The pruning of many databases lists the destination once and deletes in one engine run.
TEST_F(DumpFolders, PruningListsOnceAndDeletesInOneRun) {
    const auto log = work / "rclone-calls.log";
    const auto wrapper = work / "rclone-noting";
    std::ofstream(wrapper) << "#!/bin/sh\necho \"$*\" >> '" << log.string() << "'\nexec '"
                           << (binary_dir() / "ambrel-rclone").string() << "' \"$@\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);
    ::setenv("AMBREL_RCLONE", wrapper.c_str(), 1);
    auto where = place("storage", "many/");
    const auto source = source_of({"my db", "my_db", "q r", "q_r"});
    for (auto at : {kFirstRun, kSecondRun}) {
        auto record = run(source, target(where, 1), at);
        ASSERT_EQ(record.status, RunStatus::Completed) << record.message;
    }
    ::setenv("AMBREL_RCLONE", (binary_dir() / "ambrel-rclone").c_str(), 1);
    std::ifstream in(log);
    int listings = 0, deletions = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.find("lsf ") != std::string::npos) ++listings;
        if (line.find("delete") != std::string::npos) ++deletions;
    }
    EXPECT_EQ(listings, 2) << "one per run";
    EXPECT_EQ(deletions, 1) << "one for the second run's four old dumps";
    const auto files = files_at(where);
    EXPECT_EQ(files.size(), 4u) << ::testing::PrintToString(files);
    for (const auto& file : files) EXPECT_NE(file.find("2026-05-29T202640Z"), std::string::npos) << file;
}

// A folder on the SFTP server relative to the home folder is named as typed, not from "/".
TEST_F(DumpFolders, ARelativeSftpFolderIsShownAsTyped) {
    place("sftp", "unused");
    const std::string folder = "dsts-rel-" + std::to_string(::getpid());
    plans::Place where = plans::ConnectionFolder{"sftp-1", folder};
    auto record = run(source_of({"q r"}), target(where, 1), kFirstRun);
    ASSERT_EQ(record.status, RunStatus::Completed) << record.message;
    EXPECT_NE(record.message.find(" Copied 1 dump file(s) to " + folder + ". Verified."), std::string::npos)
        << record.message;
    EXPECT_EQ(files_at(where), (std::vector<std::string>{"q_r/q_r-2026-05-28T202640Z.dump"}));
    fs::remove_all(fs::path(::getenv("HOME") ? ::getenv("HOME") : "/root") / folder);
}

}  // namespace
}  // namespace av::test
