// Start-up wiring: what the updater counts as work, and where the program's own files are found.
#include "backup/plans/service.hpp"
#include "backup/runs/engine/run_state.hpp"
#include "command_call.hpp"
#include "setup/resource_dir.hpp"
#include "setup/update_setup.hpp"
#include "temp_dir.hpp"
#include "transfer/manager.hpp"
#include "update/loop.hpp"
#include "update/state.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace av {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Covers two parts of start-up: whether work held by the backup side makes the updater wait, and
// which folder is taken for the program's own files. The first test sets the updater up, adds the
// backup side afterwards, then puts running entries in and takes them out while asking check_idle.
// The second lays out a small tree on disk and compares resource_dir with a table of program
// paths. The tests share no state.
TEST(UpdateSetup, RunningBackupsAndRestoresKeepTheUpdateWaiting) {
    TempDir storage;
    App app(std::make_shared<test::RecordingShell>());
    app.manage(std::make_shared<TransferManager>());
    // In start-up order: the updater first, the backup side after it.
    setup_updates(app, storage.path());
    auto updates = app.state<update::Updates>();
    EXPECT_TRUE(update::check_idle(*updates).idle());

    // The runs object does not exist yet when setup_updates is called, so the counts below come
    // out right only if it is looked up at the time check_idle asks.
    auto service = std::make_shared<plans::SyncService>(storage.path(), std::nullopt, true);
    auto runs = std::make_shared<runs::BackupRuns>(service);
    app.manage(runs);
    // An entry without a plan also gets no destination; that is the shape used for the restore,
    // which must count as a backup too.
    auto entry = [](const std::string& run_id, std::optional<std::string> plan) {
        return runs::RunningEntry{run_id, plan, plan ? std::optional<std::string>("d") : std::nullopt,
                                  std::make_shared<backup::CancelSource>(), std::nullopt};
    };
    runs->running().insert(runs::destination_key("p", "d"), entry("run-1", "p"));
    runs->running().insert("restore-1", entry("restore-1", std::nullopt));
    auto busy = update::check_idle(*updates);
    EXPECT_EQ(busy.backups, 2u);
    EXPECT_EQ(busy.transfers, 0u);
    EXPECT_FALSE(busy.idle());
    EXPECT_EQ(update::to_json(busy), (Json{{"backups", 2}, {"transfers", 0}}));

    runs->running().remove(runs::destination_key("p", "d"));
    runs->running().remove("restore-1");
    EXPECT_TRUE(update::check_idle(*updates).idle());
}

TEST(ResourceDir, InstalledBesideBinElseTheProgramsFolder) {
    TempDir root;
    fs::create_directories(root / "usr/bin");
    fs::create_directories(root / "usr/lib/ambrel-data/db-tools");
    fs::create_directories(root / "unpacked");
    struct Case {
        std::optional<fs::path> program;
        std::optional<fs::path> expected;
    };
    // The first program has a ../lib/ambrel-data folder beside its bin and gets that; "unpacked"
    // has none, so its own folder is the answer. A bare file name or an unknown path gives
    // nothing.
    const Case cases[] = {
        {root / "usr/bin/ambrel-data", root / "usr/bin/../lib/ambrel-data"},
        {root / "unpacked/ambrel-data", root / "unpacked"},
        {fs::path("ambrel-data"), std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program ? c.program->string() : "(unknown)");
        auto found = resource_dir(c.program);
        ASSERT_EQ(found.has_value(), c.expected.has_value());
        // The expected path still holds "..", so both sides are made canonical before they are
        // compared.
        if (found) EXPECT_EQ(fs::weakly_canonical(*found), fs::weakly_canonical(*c.expected));
    }
}

}  // namespace
}  // namespace av
