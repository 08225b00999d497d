// The program killed during a run, then started again, through the command driver.
#include "avcall_runner.hpp"
#include "runs_fixture.hpp"

#include "backup/engines/engine_process.hpp"
#include "backup/engines/run_files.hpp"

#include <signal.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace av::test {
namespace {

using namespace plans;

TEST(EndedProgram, RunLeftRunningIsMarkedFailedAtTheNextStart) {
    TempDir storage;
    TempDir folders;
    std::string plan_id;
    {
        SyncService service(storage.path(), std::nullopt, true);
        JobSpec spec;
        spec.name = "Nightly";
        spec.source = LocalFolder{folders.path().string()};
        spec.before_command = "echo $$ > '" + (folders.path() / "pid").string() + "'; sleep 3600";
        Target t;
        t.id = "t0";
        t.destination = LocalFolder{folders.path().string()};
        spec.targets.push_back(t);
        plan_id =
            service.with_store([&](SyncStore& store) { return store_save_job(store, std::nullopt, spec, 1000).id; });
    }

    // Started and killed once its command is running (it has written its process id).
    backup::CancelSource kill;
    std::string run_id;
    std::jthread killer;
    auto command =
        avcall_command(storage.path(), {"--events", "--wait-idle"}, {{"sync_run_job", Json{{"id", plan_id}}}});
    command.on_stdout_line = [&](std::string_view line) {
        auto value = json::try_parse_strict(line);
        if (!value) return;
        // The run reports progress before the command's answer is printed: its id comes from there.
        if (value->value("event", "") == "sync-progress" && (*value)["payload"]["phase"] == "Preparing") {
            run_id = (*value)["payload"]["run_id"];
            killer = std::jthread([&] {
                eventually([&] { return std::filesystem::exists(folders.path() / "pid"); });
                kill.set(true);
            });
        }
    };
    auto finished = rt::block_on(backup::run_engine_child(std::move(command), kill.signal(), "avcall"));
    EXPECT_FALSE(finished) << "avcall ended by itself";
    ASSERT_FALSE(run_id.empty());
    // The command's own process group outlives the killed program; end it here.
    ASSERT_TRUE(std::filesystem::exists(folders.path() / "pid"));
    int pgid = 0;
    std::ifstream(folders.path() / "pid") >> pgid;
    if (pgid > 0) ::kill(-pgid, SIGKILL);

    // The next start records the end.
    auto answer = avcall_one(storage.path(), "sync_list_jobs", Json::object());
    EXPECT_TRUE(answer.contains("ok")) << answer.dump();
    std::ifstream file(storage.path() / "sync.json");
    std::stringstream text;
    text << file.rdbuf();
    auto stored = json::parse_strict(text.str());
    bool found = false;
    for (const auto& r : stored["history"]) {
        if (r["id"] != run_id) continue;
        found = true;
        EXPECT_EQ(r["status"], "failed");
        EXPECT_EQ(r["message"], "Ambervault ended during this run.");
        EXPECT_FALSE(r["finished_at"].is_null());
    }
    EXPECT_TRUE(found);
}

// A second start while a copy runs is refused the plans, and leaves the running copy's run files
// (configurations, known hosts, password files) and staging folders as they are.
TEST(EndedProgram, ASecondCopyLeavesTheRunningCopysFilesAlone) {
    TempDir storage;
    SyncService running(storage.path(), std::nullopt, true);
    const auto run_files = backup::run_files_dir(storage.path());
    std::filesystem::create_directories(run_files);
    const std::vector<std::string> names = {"known-hosts-a1b2c3", "run-d4e5f6.conf", "pgpass-g7h8i9"};
    for (const auto& name : names) std::ofstream(run_files / name) << "in use";

    auto answer = avcall_one(storage.path(), "sync_list_jobs", Json::object());
    EXPECT_EQ(answer.value("err", ""), "Sync jobs are open in another copy of Ambervault. Close it and restart.")
        << answer.dump();
    for (const auto& name : names) EXPECT_TRUE(std::filesystem::exists(run_files / name)) << name;
}

}  // namespace
}  // namespace av::test
