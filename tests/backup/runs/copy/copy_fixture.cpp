/*
 * Gives copy tests one plan and one destination that may be a local folder, an SFTP server or a
 * moto S3 bucket, so the same test body can run against each. SetUp builds the plan and the run
 * state, and use_destination sets the fields that describe the destination. target() and job()
 * turn those fields into a CopyJob, which run() passes to the real copy step. The destination_*
 * readers go through rclone rather than the file system, so they also work on the bucket.
 */
#include "copy_fixture.hpp"
#include "moto_profiles_fixture.hpp"

#include "backup/plans/service.hpp"
#include "base/ids.hpp"

#include <atomic>

namespace av::test {
namespace fs = std::filesystem;
namespace {

// The engines' S3 remote never creates buckets; make the bucket once with one that does.
void make_bucket(const backup::RcloneEngine& engine) {
    // Set after success, so a failed attempt is tried again by the next test in this process.
    static std::atomic<bool> made = false;
    if (made) return;
    backup::RcloneContext maker{engine, backup::s3_remote_for_profile("mk", moto_profile()), {}, {}, {}};
    // With this setting rclone would not try to create the bucket. The MK in the name comes from
    // the remote name "mk", so the two must change together.
    std::erase_if(maker.remote.env, [](const auto& pair) { return pair.first == "RCLONE_CONFIG_MK_NO_CHECK_BUCKET"; });
    std::vector<std::string> args = {"mkdir", std::string("mk:") + kCopyBucket};
    auto out = rt::block_on(backup::run_rclone_for(maker, std::move(args), std::chrono::seconds(60)));
    if (!out.success) throw std::runtime_error(backup::describe_engine_failure(out, "Creating the bucket"));
    made = true;
}

}  // namespace

// The source folder and plan come before any job, since job() copies the plan as it stands.
void CopyTest::SetUp() {
    EngineTest::SetUp();
    fs::create_directories(source_dir());
    plan_.id = "plan-1";
    plan_.spec.name = "Documents";
    plan_.spec.source = plans::LocalFolder{source_dir().string()};
    plan_.spec.guard = {50, 500};
    // The bucket and the SFTP root are shared between tests, so a random folder name keeps one
    // test's files out of another's listing.
    use_destination("dest-" + new_uuid_v4().substr(0, 8));
    run_state_ =
        std::make_shared<runs::BackupRuns>(std::make_shared<plans::SyncService>(storage_.path(), std::nullopt, true));
}

// value_param() is null in a plain TEST_F, where GetParam() would fail a fatal check; such tests
// use the local folder.
Peer CopyTest::peer() const {
    auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return info->value_param() ? GetParam() : Peer::Local;
}

// The place stored in the plan, the rclone remote and the path must describe the same folder, so
// they are switched together. Jobs made earlier keep the old destination.
void CopyTest::use_destination(const std::string& folder) {
    switch (peer()) {
    case Peer::Local:
        local_destination_ = work_ / folder;
        place_ = plans::LocalFolder{local_destination_.string()};
        remote_ = {};
        destination_path_ = local_destination_.string();
        break;
    case Peer::Sftp: {
        auto& sftp = SftpPeer::shared();
        // The server's folder is also on this disk, so tests can reach its files directly.
        local_destination_ = sftp.root() / folder;
        place_ = plans::ConnectionFolder{"sftp-1", local_destination_.string()};
        remote_ =
            rt::block_on(backup::rclone_remote_for_connection("dst", engine_, sftp.connection().kind, std::nullopt));
        // The prefix must match the remote name "dst" given above.
        destination_path_ = "dst:" + local_destination_.string();
        break;
    }
    case Peer::Moto:
        make_bucket(engine_);
        // A bucket has no local folder, so tests must not write through this path.
        local_destination_.clear();
        place_ = plans::AmbrelPlace{"moto", kCopyBucket, folder};
        remote_ = backup::s3_remote_for_profile("dst", moto_profile());
        destination_path_ = backup::storage_engine_path("dst", kCopyBucket, folder);
        break;
    }
}

plans::Target CopyTest::target(plans::TargetMode mode) const {
    plans::Target t;
    t.id = "dest-1";
    t.destination = place_;
    t.mode = mode;
    t.keep = 2;
    return t;
}

// The plan is copied with this target as its single one, and each call gets its own run id and
// cancel source.
runs::CopyJob CopyTest::job(const plans::Target& target, std::int64_t started_at, plans::RunTrigger trigger) {
    runs::CopyJob job;
    job.run.plan = plan_;
    job.run.plan.spec.targets = {target};
    job.run.destination = target;
    job.run.runs = run_state_;
    job.run.run_id = "run-" + std::to_string(++runs_);
    job.run.cancel = std::make_shared<backup::CancelSource>();
    job.run.started_at = started_at;
    job.run.trigger = trigger;
    job.source_path = source_dir().string();
    job.destination_path = destination_path_;
    // The signal comes from the job's own cancel source, so setting job.run.cancel also reaches
    // the engine.
    job.engine = backup::RcloneContext{engine_, remote_, {}, {}, job.run.cancel->signal()};
    // The callback holds `this`, so a job must not outlive the fixture. The phase is recorded
    // before the test's hook runs, and the hook can therefore rely on it.
    job.progress = [this](const backup::SyncProgress& p) {
        phases_.push_back(p.phase);
        if (on_progress_) on_progress_(p);
    };
    return job;
}

plans::RunRecord CopyTest::run(const plans::Target& target, std::int64_t started_at, plans::RunTrigger trigger,
                               std::optional<plans::GuardReport> approved) {
    auto j = job(target, started_at, trigger);
    j.approved_report = std::move(approved);
    // Leaves just this run's phases for the test to look at.
    phases_.clear();
    auto record = rt::block_on(runs::copy_folder_step(std::move(j)));
    EXPECT_EQ(record.target_id, target.id);
    EXPECT_EQ(record.started_at, started_at);
    return record;
}

// A failed listing gives an empty result, so a missing folder and an empty one look the same. The
// context has no cancel signal, so reading works after a cancelled run too.
plans::FileSizes CopyTest::destination_files(const std::string& below) const {
    backup::RcloneContext ctx{engine_, remote_, {}, {}, {}};
    auto path = below.empty() ? destination_path_ : backup::format_location_message(destination_path_, below);
    auto files = rt::block_on(backup::rclone_list_files(ctx, path, {}, true));
    return files ? *files : plans::FileSizes{};
}

std::vector<std::string> CopyTest::destination_folders(const std::string& below) const {
    backup::RcloneContext ctx{engine_, remote_, {}, {}, {}};
    auto path = below.empty() ? destination_path_ : backup::format_location_message(destination_path_, below);
    // lsf prints one folder per line with a trailing slash: "a/" and "b/" become "a" and "b"
    // below.
    std::vector<std::string> args = {"lsf", "--dirs-only", path};
    auto out = rt::block_on(backup::run_rclone_for(ctx, std::move(args), std::chrono::seconds(60)));
    std::vector<std::string> names;
    std::string_view rest = out.stdout_bytes;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        auto line = rest.substr(0, nl);
        // A last line without a newline is still taken, and then ends the loop.
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (line.ends_with('/')) line.remove_suffix(1);
        if (!line.empty()) names.emplace_back(line);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A failed read returns a marker text, so a comparison with the expected content fails visibly
// instead of matching an empty file.
std::string CopyTest::destination_text(const std::string& path) const {
    backup::RcloneContext ctx{engine_, remote_, {}, {}, {}};
    std::vector<std::string> args = {"cat", backup::format_location_message(destination_path_, path)};
    auto out = rt::block_on(backup::run_rclone_for(ctx, std::move(args), std::chrono::seconds(60)));
    return out.success ? out.stdout_bytes : "(unreadable)";
}

}  // namespace av::test
