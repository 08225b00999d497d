// The plan editor's database check as the page calls it, against the real PostgreSQL and MariaDB
// peers: a typed password, the plan's saved one, and what a failure tells.
#include "backup_fixture.hpp"
#include "database_peers.hpp"

#include "backup/plans/records.hpp"

#include <algorithm>

namespace av::test {
namespace {

// A plan's source carries a "kind" that tells databases from folders. The check command takes the
// database settings alone, so it is removed here, while the plan saved further down keeps it.
Json source_json(const plans::DatabaseSource& source) {
    Json json = plans::to_json(plans::Source{source});
    json.erase("kind");
    return json;
}

bool lists(const Json& check, const std::string& database) {
    // A missing "databases" field throws here and fails the test, so it cannot pass for a list
    // without the name.
    const auto& names = check.at("databases");
    return std::find(names.begin(), names.end(), Json(database)) != names.end();
}

class DatabaseCommandsTest : public BackupCommandsTest {};

TEST_F(DatabaseCommandsTest, TheCheckNamesTheServerItsDatabasesAndTheTool) {
    auto& pg = PostgresPeer::shared();
    // The server is shared and may still hold the database from an earlier run, so it is dropped
    // before it is created.
    pg.sql("drop database if exists cmd_sales; create database cmd_sales");
    auto& my = MariadbPeer::with_tls();
    my.sql("DROP DATABASE IF EXISTS cmd_shop; CREATE DATABASE cmd_shop");
    auto mariadb = my.source();
    // Changes only this copy of the settings: the check must then succeed over TLS.
    mariadb.tls = plans::DatabaseTls::Require;

    // All four calls share one process and so one log, which is searched below for the wrong
    // password. The last call has neither a password nor a plan to take one from.
    auto run = calls({{"sync_check_database", {{"source", source_json(pg.source())}, {"secret", pg.password()}}},
                      {"sync_check_database", {{"source", source_json(mariadb)}, {"secret", my.password()}}},
                      {"sync_check_database", {{"source", source_json(pg.source())}, {"secret", "not-it"}}},
                      {"sync_check_database", {{"source", source_json(pg.source())}, {"secret", nullptr}}}});
    ASSERT_EQ(run.answers.size(), 4u);

    auto postgres = ok_of(run.answers[0]);
    // Tied to the peer's major version: moving the peer to another one means changing this text.
    EXPECT_TRUE(postgres.at("version").get<std::string>().starts_with("PostgreSQL 15.")) << postgres.dump();
    EXPECT_TRUE(lists(postgres, "cmd_sales")) << postgres.dump();
    // Template and system databases must be left out of the answer; the MariaDB check below does
    // the same with "information_schema".
    EXPECT_FALSE(lists(postgres, "template1"));
    EXPECT_TRUE(postgres.at("tool").get<std::string>().starts_with("pg_dump ")) << postgres.dump();

    auto maria = ok_of(run.answers[1]);
    // Searched for anywhere in the text, since a MariaDB version string can begin with its number.
    EXPECT_NE(maria.at("version").get<std::string>().find("MariaDB"), std::string::npos) << maria.dump();
    EXPECT_TRUE(lists(maria, "cmd_shop")) << maria.dump();
    EXPECT_FALSE(lists(maria, "information_schema"));

    // A wrong password, and none: the server's refusal, never the password.
    auto wrong = err_of(run.answers[2]);
    EXPECT_TRUE(wrong.starts_with("Connecting to PostgreSQL failed: ")) << wrong;
    EXPECT_EQ(wrong.find("not-it"), std::string::npos);
    EXPECT_EQ(run.log.find("not-it"), std::string::npos);
    EXPECT_TRUE(err_of(run.answers[3]).starts_with("Connecting to PostgreSQL failed: ")) << run.answers[3].dump();
}

TEST_F(DatabaseCommandsTest, ThePlansSavedPasswordIsUsedWhenNoneIsTyped) {
    auto& pg = PostgresPeer::shared();
    // One back end is kept for the whole test, because the later calls need the id that the save
    // returns.
    InProcessBackEnd back(storage.path());
    Json spec = {{"name", "Databases"},
                 {"source", plans::to_json(plans::Source{pg.source()})},
                 {"targets",
                  {{{"id", ""},
                    {"destination", {{"kind", "local"}, {"path", (files / "dumps").string()}}},
                    {"schedule", {{"kind", "manual"}}},
                    {"keep", 3}}}}};
    std::filesystem::create_directories(files / "dumps");
    // The password travels beside the plan and not inside its source.
    auto saved = back.ok("sync_save_job", {{"spec", spec}, {"sourceSecret", pg.password()}});
    const auto job_id = saved.at("id").get<std::string>();

    // No secret is sent, so the listing can succeed only with the password saved for this plan.
    auto check = back.ok("sync_check_database", {{"source", source_json(pg.source())}, {"jobId", job_id}});
    EXPECT_TRUE(lists(check, "postgres")) << check.dump();
    // A typed password wins over the saved one; an empty one does not.
    auto typed = back.err("sync_check_database",
                          {{"source", source_json(pg.source())}, {"secret", "typed-wrong"}, {"jobId", job_id}});
    // The saved password would have connected, so this failure proves that the typed one was tried
    // and that nothing fell back to the saved one.
    EXPECT_TRUE(typed.starts_with("Connecting to PostgreSQL failed: ")) << typed;
    check = back.ok("sync_check_database", {{"source", source_json(pg.source())}, {"secret", ""}, {"jobId", job_id}});
    EXPECT_TRUE(lists(check, "postgres")) << check.dump();
}

}  // namespace
}  // namespace av::test
