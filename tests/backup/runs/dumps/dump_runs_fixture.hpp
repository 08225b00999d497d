// Database runs end to end: real PostgreSQL and MariaDB servers dumped by their own tools, the
// dumps brought by real rclone to a local folder, a folder on the SFTP peer or a moto_server
// bucket, and read back from there. Fake tools (AMBREL_DBTOOLS_DIR) stand in where a run must be
// stopped half-way.
#pragma once
#include "backup/engines/rclone.hpp"
#include "backup/plans/operations.hpp"
#include "backup/plans/service.hpp"
#include "backup/runs/engine/run_context.hpp"
#include "backup/runs/engine/run_state.hpp"
#include "command_call.hpp"
#include "moto_profiles_fixture.hpp"
#include "temp_dir.hpp"

#include "app/app.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace av::test {

inline constexpr std::int64_t kFirstRun = 1'780'000'000;  // 2026-05-28T202640Z
inline constexpr std::int64_t kSecondRun = kFirstRun + 86'400;

// A plan store, its secrets and the run state in a storage folder of their own.
struct DumpComputer {
    explicit DumpComputer(const std::filesystem::path& data_dir);
    std::shared_ptr<plans::SyncService> service;
    std::shared_ptr<runs::BackupRuns> runs;
};

// One run of a database plan with one destination, as the run task hands it to the run body.
runs::RunContext dump_run_context(App& app, const DumpComputer& computer, const plans::DatabaseSource& source,
                                  const plans::Target& target, std::int64_t started_at);
plans::RunRecord run_body(const runs::RunContext& context);

// AMBREL_DBTOOLS_DIR names `folder` while the value lives.
class ToolsFolder {
public:
    explicit ToolsFolder(const std::filesystem::path& folder);
    ~ToolsFolder();
    ToolsFolder(const ToolsFolder&) = delete;
    ToolsFolder& operator=(const ToolsFolder&) = delete;
};

class DumpRunsTest : public MotoProfilesTest {
protected:
    DumpRunsTest();

    // A place of the kind named ("local", "sftp" or "storage"), one folder `name` of its own.
    plans::Place place(const std::string& kind, const std::string& name);
    plans::Target target(const plans::Place& where, std::uint32_t keep) const;
    plans::RunRecord run(const plans::DatabaseSource& source, const plans::Target& target, std::int64_t started_at);

    // rclone's view of the place: every file below it, and one file's bytes.
    std::vector<std::string> files_at(const plans::Place& where);
    std::string bytes_at(const plans::Place& where, const std::string& path);
    backup::RcloneContext rclone_at(const plans::Place& where, std::string& path);

    TempDir work;
    DumpComputer computer{work / "storage"};
    int run_count = 0;
};

}  // namespace av::test
