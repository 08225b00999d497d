// Database dumps of about 1 GiB on the tests' PostgreSQL and MariaDB peers:
// - the tool runner against the same tool typed in a shell: `pg_dump -Fc`; mysqldump into the
//   runner's gzip (level 6) against `mysqldump | gzip -6` and against mysqldump alone;
// - a whole database run into a moto_server bucket (dump, copy, check) against `pg_dump -Fc`
//   followed by `rclone copy` and `rclone check` with the same flags.
// Each round runs both sides, in turns; the tools get the same connection arguments and files.
//
//   build/bench/bench_database_dumps [--benchmark_filter=Pg]
//   AV_BENCH_ROWS: rows of the table (default 4,000,000, about 1 GiB in either server).
#include "backup/plans/service.hpp"
#include "backup/runs/engine/run_state.hpp"
#include "backup/runs/steps/dump_step.hpp"
#include "backup/runs/steps/place_remote.hpp"
#include "backup/sources/databases/connections.hpp"
#include "backup/sources/databases/tools.hpp"
#include "command_call.hpp"
#include "credentials/manager.hpp"
#include "database_peers.hpp"
#include "engine_trees.hpp"
#include "fake_keyring.hpp"
#include "moto_profiles_fixture.hpp"
#include "storage/client.hpp"

#include "app/app.hpp"

#include <benchmark/benchmark.h>

#include <fstream>
#include <stdexcept>

namespace {
namespace fs = std::filesystem;
using namespace av;
using bench::Usage;

// The body column holds 8 MD5 texts of 32 characters, 256 in all, so 4,000,000 rows give about 1
// GB before names and row overhead.
long rows() { return bench::env_number("AV_BENCH_ROWS", 4'000'000); }

// The table: a number and about 250 bytes of text per row that compress as real rows do.
void fill_postgres() {
    // The static makes the filling happen once per process, however many benchmarks ask for it. If
    // the SQL throws, the static stays uninitialised and the next call tries again. Dropping the
    // database first means a table left from an earlier run, perhaps with another row count, is
    // not reused.
    static const bool made = [] {
        auto& pg = test::PostgresPeer::shared();
        pg.sql("drop database if exists bench; create database bench");
        pg.sql(
            "create table rows (id bigint primary key, name text, body text); insert into rows select g, 'row ' || g, "
            "md5(g::text) || repeat(md5((g * 7)::text), 7) from generate_series(1, " +
                std::to_string(rows()) + ") g",
            "bench");
        return true;
    }();
    (void)made;
}

// The rows come from MariaDB's Sequence engine: selecting from `seq_1_to_N` yields the numbers 1
// to N without a table having been created for them. The row count is therefore part of the table
// name, which is why it is appended at the end of the statement.
void fill_mariadb() {
    static const bool made = [] {
        test::MariadbPeer::without_tls().sql(
            "DROP DATABASE IF EXISTS bench; CREATE DATABASE bench; "
            "CREATE TABLE bench.rows_ (id BIGINT PRIMARY KEY, name VARCHAR(40), body TEXT); "
            "INSERT INTO bench.rows_ SELECT seq, CONCAT('row ', seq), CONCAT(MD5(seq), REPEAT(MD5(seq * 7), 7)) FROM "
            "bench.seq_1_to_" +
            std::to_string(rows()));
        return true;
    }();
    (void)made;
}

plans::DatabaseSource postgres_source() {
    auto source = test::PostgresPeer::shared().source();
    source.user = "postgres";
    source.tls = plans::DatabaseTls::Off;
    source.databases = {"bench"};
    return source;
}

plans::DatabaseSource mariadb_source() {
    auto source = test::MariadbPeer::without_tls().source();
    source.user = "root";
    source.tls = plans::DatabaseTls::Off;
    source.databases = {"bench"};
    return source;
}

// The tool through the runner, and the same command line typed in a shell (`tail` after it).
struct ToolCase {
    // Both ways of running read these same fields, so a change to the arguments reaches the runner
    // and the shell alike and the comparison stays fair.
    fs::path tool;
    sources::ToolConnection connection;
    std::vector<std::string> args;

    // `output` says what becomes of the tool's standard output: kept in memory for pg_dump, which
    // writes its own file through `-f`, or gzipped into a file for mysqldump. A failed dump
    // throws, so its time never enters the totals.
    sources::ToolRun run(sources::ToolOutput output) const {
        auto cmd = sources::db_tool_command(tool);
        cmd.env.set = connection.env;
        cmd.args = connection.args;
        cmd.args.insert(cmd.args.end(), args.begin(), args.end());
        auto result = rt::block_on(sources::run_db_tool(std::move(cmd), std::chrono::hours(1), std::move(output), {}));
        if (!result.ok) throw std::runtime_error(sources::tool_failure_text(result, "Dumping"));
        return result;
    }
    // The line already ends with the error stream's redirection, and `tail` continues that same
    // command, as in `mysqldump ... 2> 'log' | gzip -6 > 'file'`. It is added as it stands, so a
    // caller must quote the paths in it.
    void typed(const std::string& tail, const fs::path& log) const {
        auto all = connection.args;
        all.insert(all.end(), args.begin(), args.end());
        bench::run_typed(bench::shell_line(connection.env, tool.string(), all, log) + " " + tail);
    }
};

// The tool has to be found first, because the connection arguments are made for that particular
// tool.
ToolCase tool_case(const plans::DatabaseSource& source, const fs::path& temp, std::vector<std::string> args) {
    ToolCase c;
    c.tool = rt::block_on(sources::find_database_tool(std::nullopt, source.engine, false));
    c.connection = rt::block_on(sources::tool_connection(source, std::nullopt, c.tool, temp));
    c.args = std::move(args);
    return c;
}

// Filling the table and finding the tool happen ahead of the loop. The benchmark's own time covers
// both sides together, so the comparison is read from the counters.
void PgDump(benchmark::State& state) {
    fill_postgres();
    test::TempDir dir;
    const auto file = dir / "bench.dump";
    auto base = tool_case(postgres_source(), dir / "sync-run", {"-Fc", "-f", file.string(), "--dbname=bench"});
    Usage runner, typed;
    int round = 0;
    for (auto _ : state) {
        for (int turn = 0; turn < 2; ++turn) {
            // Swaps who goes first so that neither side always profits from warm caches: round 0
            // runs the runner and then the shell, round 1 the shell and then the runner.
            if ((turn + round) % 2 == 0)
                runner += bench::measure([&] { base.run(sources::ToolOutput::memory()); });
            else
                typed += bench::measure([&] { base.typed("", dir / "typed.log"); });
        }
        ++round;
    }
    // Both sides write to this one path, so the size is that of whichever dump came last.
    state.counters["dump_mib"] = static_cast<double>(fs::file_size(file)) / (1 << 20);
    bench::put_pair(state, "runner", runner, "pg_dump", typed, round);
}

void MysqldumpGzip(benchmark::State& state) {
    fill_mariadb();
    test::TempDir dir;
    const auto file = dir / "bench.sql.gz";
    // `--single-transaction` reads transactional tables from one snapshot without locking them,
    // and `--quick` fetches rows one by one instead of holding a whole table in the tool's memory.
    auto base = tool_case(mariadb_source(), dir / "sync-run",
                          {"--single-transaction", "--quick", "--routines", "--triggers", "--events", "--hex-blob",
                           "--no-tablespaces", "--databases", "bench"});
    // Quoted here because `typed` adds its tail to the command unchanged.
    const auto quoted = bench::shell_quote(file.string());
    Usage runner, piped, alone;
    std::uint64_t raw = 0;
    int round = 0;
    for (auto _ : state) {
        for (int turn = 0; turn < 3; ++turn) {
            // Rotates three sides: round 0 goes runner, pipe, mysqldump alone, and round 1 goes
            // pipe, alone, runner. The runner and the pipe overwrite the same file, while the
            // third discards its output and so shows what the dump costs without compression.
            switch ((turn + round) % 3) {
            case 0:
                runner += bench::measure([&] { raw = base.run(sources::ToolOutput::gzip(file)).bytes_written; });
                break;
            case 1: piped += bench::measure([&] { base.typed("| gzip -6 > " + quoted, dir / "typed.log"); }); break;
            default: alone += bench::measure([&] { base.typed("> /dev/null", dir / "typed.log"); }); break;
            }
        }
        ++round;
    }
    state.counters["sql_mib"] = static_cast<double>(raw) / (1 << 20);
    state.counters["gz_mib"] = static_cast<double>(fs::file_size(file)) / (1 << 20);
    bench::put_pair(state, "runner", runner, "mysqldump_gzip", piped, round);
    state.counters["mysqldump_alone_s"] = alone.wall / round;
    state.counters["mysqldump_alone_cpu_s"] = alone.cpu() / round;
}

// An application with the moto_server profile, as a run needs it to reach a bucket.
struct MotoApp {
    // Order matters among these members: `service` takes its path from `dir`, and `runs` takes
    // `service`. Members are destroyed in reverse, so the folder goes last.
    test::TempDir dir;
    std::shared_ptr<ProfileState> profiles;
    App app{std::make_shared<test::RecordingShell>()};
    std::shared_ptr<plans::SyncService> service =
        std::make_shared<plans::SyncService>(dir / "storage", std::nullopt, true);
    std::shared_ptr<runs::BackupRuns> runs = std::make_shared<runs::BackupRuns>(service);

    // The app and this object share one ProfileState, so the profile written at the end is seen by
    // whatever asks the app for it. The FakeKeyring objects stand in for the keyrings the keychain
    // would otherwise use.
    MotoApp() {
        auto keychain = Keychain("ambrel-data", dir.path(), true, std::make_shared<test::FakeKeyring>(),
                                 std::make_shared<test::FakeKeyring>());
        profiles = std::make_shared<ProfileState>(ProfileManager(dir.path(), ProfilesData{}, std::move(keychain)));
        app.manage(profiles);
        app.manage(std::make_shared<S3ClientManager>());
        auto profile = test::moto_profile();
        profile.region = "us-east-1";
        profile.updated_at = profile_time_now();
        profiles->write([&](ProfileManager& m) { m.data().profiles[profile.id] = profile; });
    }
};

// The bucket "dumps" (the engine's S3 remote never makes buckets: this one does).
void make_dumps_bucket(MotoApp& moto, bench::EngineBench& kit) {
    auto place = rt::block_on(
        runs::place_remote("dst", moto.app, *moto.service, kit.engine, plans::AmbrelPlace{"moto", "dumps", ""}, true));
    backup::RcloneContext ctx{kit.engine, place.remote, {}, {}, {}};
    // With this rclone setting on, rclone neither checks for a bucket nor creates one, so `mkdir`
    // needs it gone. The change stays within this function, as the benchmarks get their remotes
    // from fresh `place_remote` calls.
    std::erase_if(ctx.remote.env, [](const auto& pair) { return pair.first.ends_with("_NO_CHECK_BUCKET"); });
    auto made = rt::block_on(backup::run_rclone_for(ctx, {"mkdir", "dst:dumps"}, std::nullopt));
    if (!made.success) throw std::runtime_error(backup::describe_engine_failure(made, "Making the bucket"));
}

// The context keeps a plain pointer to `moto.app`, so `moto` must outlive it. Callers must vary
// the folder or the start time, since the run id is made from both: "round-0-run" started at
// 1780000000 gives "run-round-0-run1780000000".
runs::RunContext bench_run_context(MotoApp& moto, const std::string& folder, std::int64_t started_at) {
    runs::RunContext ctx;
    ctx.app = &moto.app;
    ctx.runs = moto.runs;
    ctx.plan.id = "plan-1";
    ctx.plan.spec.name = "Bench";
    ctx.plan.spec.source = postgres_source();
    ctx.destination.id = "main";
    ctx.destination.destination = plans::AmbrelPlace{"moto", "dumps", folder};
    ctx.destination.keep = 1;
    // Copies the destination, so its fields have to be filled in before this line for the plan and
    // the run to agree.
    ctx.plan.spec.targets = {ctx.destination};
    ctx.run_id = "run-" + folder + std::to_string(started_at);
    ctx.cancel = std::make_shared<backup::CancelSource>();
    ctx.started_at = started_at;
    return ctx;
}

// One side runs the program's whole database step, the other types its three parts one after
// another. The bucket is made before the loop, because the ordinary remotes don't create it.
void DumpStepToMoto(benchmark::State& state) {
    fill_postgres();
    ::setenv("AMBREL_RCLONE", test::built_rclone().c_str(), 1);
    MotoApp moto;
    bench::EngineBench kit;
    auto remote = [&](const std::string& folder) {
        return rt::block_on(runs::place_remote("dst", moto.app, *moto.service, kit.engine,
                                               plans::AmbrelPlace{"moto", "dumps", folder}, true));
    };
    make_dumps_bucket(moto, kit);
    test::TempDir dir;
    auto base = tool_case(postgres_source(), dir / "sync-run",
                          {"-Fc", "-f", (dir / "up/bench/bench.dump").string(), "--dbname=bench"});
    Usage step, typed;
    int round = 0;
    for (auto _ : state) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool engine_run = (turn + round) % 2 == 0;
            // Each side of each round gets a folder of its own, such as "round-0-run" and
            // "round-0-typed", so no copy finds files already there and skips them.
            const std::string folder = "round-" + std::to_string(round) + (engine_run ? "-run" : "-typed");
            auto place = remote(folder);
            if (engine_run) {
                auto ctx = bench_run_context(moto, folder, 1'780'000'000 + round);
                plans::RunRecord record;
                step += bench::measure(
                    [&] { record = rt::block_on(runs::run_database_destination(ctx, postgres_source())); });
                // A run can end badly without throwing, so the record's status is tested too.
                // Otherwise a run cut short would pass for a quick one.
                if (record.status != plans::RunStatus::Completed)
                    throw std::runtime_error("the run ended: " + record.message);
            } else {
                // pg_dump doesn't create the folder for its `-f` file. The tree is removed after
                // the measurement and made again in the next typed turn.
                fs::create_directories(dir / "up/bench");
                // Both commands are put together before the clock starts, so the measured part
                // holds only the dump, the copy and the check.
                const auto copy =
                    kit.typed(place.remote, backup::rclone_transfer_args((dir / "up").string(), place.path, 0));
                const auto check = kit.typed(place.remote, {"check", "--one-way", "--use-json-log", "--log-level",
                                                            "NOTICE", "--", (dir / "up").string(), place.path});
                typed += bench::measure([&] {
                    base.typed("", dir / "typed.log");
                    bench::run_typed(copy);
                    bench::run_typed(check);
                });
                fs::remove_all(dir / "up");
            }
            // Emptying the remote folder falls outside both measurements, and the bucket doesn't
            // grow from turn to turn.
            backup::RcloneContext ctx{kit.engine, place.remote, {}, {}, {}};
            kit.remove(ctx, place.path);
        }
        ++round;
    }
    bench::put_pair(state, "run", step, "pg_dump_copy_check", typed, round);
}

// The copy, check and pruning of many small dumps (AV_BENCH_DATABASES, default 10,000) in a
// moto_server bucket: a first run with nothing to prune, then a second one that prunes every
// database's first dump (keep 1).
void ManyDatabasesToMoto(benchmark::State& state) {
    ::setenv("AMBREL_RCLONE", test::built_rclone().c_str(), 1);
    const long databases = bench::env_number("AV_BENCH_DATABASES", 10'000);
    MotoApp moto;
    bench::EngineBench kit;
    make_dumps_bucket(moto, kit);
    test::TempDir dir;
    Usage first, second;
    std::uint64_t deleted = 0;
    int round = 0;
    for (auto _ : state) {
        // Both runs of a round share this folder, which is how the second one finds the first
        // one's dumps. A new round takes a new folder and so starts with nothing to prune.
        const std::string folder = "many-" + std::to_string(round) + "/";
        for (int run = 0; run < 2; ++run) {
            // The report is put together by hand from small files, so no database server is needed
            // and only what follows the dumping is measured.
            sources::DumpReport report;
            report.folder = dir / ("dumps-" + std::to_string(round) + "-" + std::to_string(run));
            fs::create_directories(report.folder);
            for (long k = 0; k < databases; ++k) {
                const std::string name = "db" + std::to_string(k);
                std::ofstream(report.folder / (name + ".dump")) << name << std::string(1000, 'x');
                report.dumps.push_back({name, report.folder / (name + ".dump"), "dump", 1003, name});
            }
            // The second run starts 86,400 seconds, one day, after the first. That gives it a run
            // id of its own and makes its dumps the newer ones, so keeping one dump leaves the
            // second.
            auto ctx = bench_run_context(moto, folder, 1'780'000'000 + 86'400 * run);
            plans::RunRecord record;
            (run == 0 ? first : second) +=
                bench::measure([&] { record = rt::block_on(runs::copy_dumps(ctx, report)); });
            if (record.status != plans::RunStatus::Completed)
                throw std::runtime_error("the run ended: " + record.message);
            // Overwritten by each run, so the counter shows the last one's deletions, those of a
            // second run.
            deleted = record.deleted_files;
        }
        ++round;
    }
    state.counters["databases"] = static_cast<double>(databases);
    state.counters["deleted"] = static_cast<double>(deleted);
    // The baseline here is the first run, not a typed command: if the first took 10 s and the
    // second 12 s, `wall_pct` is 20, the extra cost of a run that also prunes.
    bench::put_pair(state, "second_run", second, "first_run", first, round);
}

// Two iterations let each side of a two-way comparison go first once. An odd number would favour
// one order.
BENCHMARK(PgDump)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(MysqldumpGzip)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(DumpStepToMoto)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();
// One iteration is enough for the order, which is fixed here: the second run depends on the first.
BENCHMARK(ManyDatabasesToMoto)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
