/*
 * Runs a database backup plan inside a test and reads back what arrived. A test picks a place,
 * wraps it in a target and calls run, which saves the plan in the computer's store, builds a run
 * context around it and blocks until the run body returns its record. The reading half takes a
 * path of its own: files_at and bytes_at start rclone on the place through rclone_at, so they show
 * the destination itself and not what the record claims. Both halves use one service, so a
 * connection saved by place can be found by the run.
 */
#include "dump_runs_fixture.hpp"

#include "backup/runs/engine/run_task.hpp"
#include "backup/runs/runs_fixture.hpp"
#include "backup/runs/steps/place_remote.hpp"
#include "platform/runtime/task.hpp"
#include "sftp_peer.hpp"
#include "test_paths.hpp"

#include <cstdlib>

namespace av::test {
namespace fs = std::filesystem;

DumpComputer::DumpComputer(const fs::path& data_dir)
    : service(std::make_shared<plans::SyncService>(data_dir, std::nullopt, true)),
      runs(std::make_shared<runs::BackupRuns>(service)) {}

runs::RunContext dump_run_context(App& app, const DumpComputer& computer, const plans::DatabaseSource& source,
                                  const plans::Target& target, std::int64_t started_at) {
    runs::RunContext ctx;
    ctx.app = &app;
    ctx.runs = computer.runs;
    plans::JobSpec spec;
    spec.name = "Databases";
    spec.source = source;
    spec.targets = {target};
    // The plan as the store keeps it, with the state of its destination.
    ctx.plan = store_plan_as(*computer.service, "plan-1", std::move(spec));
    ctx.destination = target;
    // The id comes from the start time alone, so kFirstRun gives "run-1780000000". Runs of one
    // test need different start times to have different ids.
    ctx.run_id = "run-" + std::to_string(started_at);
    ctx.cancel = std::make_shared<backup::CancelSource>();
    ctx.started_at = started_at;
    return ctx;
}

// On a task executor of its own, as the run task that the program spawns.
plans::RunRecord run_body(const runs::RunContext& context) {
    return rt::block_on(rt::await_on(rt::task_executor(), runs::run_destination_body(context)));
}

// The destructor clears the variable and does not bring back an earlier value, so two of these
// objects must not be nested.
ToolsFolder::ToolsFolder(const fs::path& folder) { ::setenv("AMBREL_DBTOOLS_DIR", folder.c_str(), 1); }
ToolsFolder::~ToolsFolder() { ::unsetenv("AMBREL_DBTOOLS_DIR"); }

DumpRunsTest::DumpRunsTest() {
    // The engine the build placed beside the program, whatever folder this test runs from.
    ::setenv("AMBREL_RCLONE", (binary_dir() / "ambrel-rclone").c_str(), 1);
    add_profile("moto");
    make_bucket("dumps");
}

plans::Place DumpRunsTest::place(const std::string& kind, const std::string& name) {
    if (kind == "local") {
        fs::create_directories(work / name);
        return plans::LocalFolder{(work / name).string()};
    }
    // The profile and bucket must be the ones the constructor made. Any kind other than "local"
    // and "storage" falls through to SFTP.
    if (kind == "storage") return plans::AmbrelPlace{"moto", "dumps", name};
    auto& sftp = SftpPeer::shared();
    auto connection = sftp.connection();
    connection.id = "sftp-1";
    connection.name = "Backup server";
    computer.service->with_store([&](plans::SyncStore& s) { plans::store_save_connection(s, connection); });
    return plans::ConnectionFolder{"sftp-1", (sftp.root() / name).string()};
}

plans::Target DumpRunsTest::target(const plans::Place& where, std::uint32_t keep) const {
    plans::Target t;
    t.id = "main";
    t.destination = where;
    t.keep = keep;
    return t;
}

plans::RunRecord DumpRunsTest::run(const plans::DatabaseSource& source, const plans::Target& target,
                                   std::int64_t started_at) {
    return run_body(dump_run_context(app, computer, source, target, started_at));
}

backup::RcloneContext DumpRunsTest::rclone_at(const plans::Place& where, std::string& path) {
    auto engine = backup::locate_rclone(computer.service->data_dir());
    auto remote = rt::block_on(runs::place_remote("dst", app, *computer.service, engine, where, true));
    // The path is copied out first because the next line moves the remote away.
    path = remote.path;
    return runs::rclone_context_for(*computer.service, engine, std::move(remote), std::nullopt);
}

std::vector<std::string> DumpRunsTest::files_at(const plans::Place& where) {
    std::string path;
    auto ctx = rclone_at(where, path);
    // "--" ends the options, so a path that begins with a dash is not read as a flag.
    std::vector<std::string> args{"lsf", "-R", "--files-only", "--", path};
    auto out = rt::block_on(backup::run_rclone_for(ctx, std::move(args), std::chrono::seconds(60)));
    std::vector<std::string> names;
    std::string_view rest = out.stdout_bytes;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        // Empty lines are skipped, and a last line without a newline is taken whole: "a\n\nb"
        // gives "a" and "b".
        if (nl > 0) names.emplace_back(rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    // Tests compare against lists in byte order, whatever order rclone listed in.
    std::sort(names.begin(), names.end());
    return names;
}

std::string DumpRunsTest::bytes_at(const plans::Place& where, const std::string& file) {
    std::string path;
    auto ctx = rclone_at(where, path);
    std::vector<std::string> args{"cat", "--", path + "/" + file};
    auto out = rt::block_on(backup::run_rclone_for(ctx, std::move(args), std::chrono::seconds(60)));
    if (!out.success) throw std::runtime_error(backup::describe_engine_failure(out, "Reading " + file));
    return out.stdout_bytes;
}

}  // namespace av::test
