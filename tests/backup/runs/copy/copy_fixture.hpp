// The copy steps against real rclone and real destinations: a local folder, an SFTP server (sshd
// on loopback with its host key pinned) and a moto_server bucket. The source is always a local
// folder; each test gets its own destination folder.
#pragma once
#include "backup/engines/engines_fixture.hpp"
#include "backup/engines/remotes.hpp"
#include "backup/runs/engine/run_state.hpp"
#include "backup/runs/steps/copy_step.hpp"
#include "moto_server.hpp"
#include "sftp_peer.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace av::test {

enum class Peer { Local, Sftp, Moto };

inline std::string peer_name(const ::testing::TestParamInfo<Peer>& info) {
    switch (info.param) {
    case Peer::Local: return "local";
    case Peer::Sftp: return "sftp";
    case Peer::Moto: return "moto";
    }
    return "other";
}

inline constexpr const char* kCopyBucket = "copy-steps";
inline constexpr std::int64_t kStart = 1'780'000'000;  // 2026-05-28 20:26:40 UTC

class CopyTest : public EngineTest, public ::testing::WithParamInterface<Peer> {
protected:
    void SetUp() override;

    // The peer under test (Local when the test is not parameterised).
    Peer peer() const;
    // A destination folder of its own on the peer, as the target's place and rclone's path.
    void use_destination(const std::string& folder);

    plans::Target target(plans::TargetMode mode = plans::TargetMode::Mirror) const;
    runs::CopyJob job(const plans::Target& target, std::int64_t started_at,
                      plans::RunTrigger trigger = plans::RunTrigger::Manual);
    plans::RunRecord run(const plans::Target& target, std::int64_t started_at,
                         plans::RunTrigger trigger = plans::RunTrigger::Manual,
                         std::optional<plans::GuardReport> approved = std::nullopt);

    // Every file below the destination (or one of its folders), as rclone lists it.
    plans::FileSizes destination_files(const std::string& below = "") const;
    std::vector<std::string> destination_folders(const std::string& below = "") const;
    // A file's content at the destination.
    std::string destination_text(const std::string& path) const;

    std::filesystem::path source_dir() const { return work_ / "src"; }
    void write_source(const std::string& path, const std::string& text) const { write_text(source_dir() / path, text); }

    plans::SyncJob plan_;
    plans::Place place_;
    backup::EngineRemote remote_;
    std::string destination_path_;
    std::vector<std::string> phases_;
    // Called with every progress report (the test's hook into a running step).
    std::function<void(const backup::SyncProgress&)> on_progress_;
    // A local view of the destination folder (local and SFTP peers); empty for the bucket.
    std::filesystem::path local_destination_;

private:
    int runs_ = 0;
    // The run state whose clock the records read.
    std::shared_ptr<runs::BackupRuns> run_state_;
};

}  // namespace av::test
