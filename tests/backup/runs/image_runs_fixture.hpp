// Image plans run end to end: the run engine on a fresh store, the real rclone beside the build,
// local folders below a work folder and moto_server buckets as destinations.
#pragma once
#include "backup/plans/operations.hpp"
#include "backup/plans/service.hpp"
#include "backup/runs/engine/run_start.hpp"
#include "backup/runs/engine/run_state.hpp"
#include "backup/runs/runs_fixture.hpp"
#include "eventually.hpp"
#include "moto_profiles_fixture.hpp"
#include "temp_dir.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace av::test {

class ImageRunsTest : public MotoProfilesTest {
protected:
    ImageRunsTest() {
        ::setenv("AMBREL_RCLONE", (binary_dir() / "ambrel-rclone").c_str(), 1);
        add_profile("moto");
        app.manage(service);
        app.manage(runs);
    }
    ~ImageRunsTest() override { runs->wait_idle(); }

    plans::SyncJob save_plan(plans::ImageSource source, std::vector<plans::Target> targets) {
        plans::JobSpec spec;
        spec.name = "Servers";
        spec.source = std::move(source);
        spec.targets = std::move(targets);
        return service->with_store(
            [&](plans::SyncStore& store) { return plans::store_save_job(store, std::nullopt, spec, 1000); });
    }
    plans::Target local_target(const std::string& name) {
        std::filesystem::create_directories(work / name);
        plans::Target target;
        target.id = name;
        target.destination = plans::LocalFolder{(work / name).string()};
        return target;
    }
    plans::Target bucket_target(const std::string& bucket, const std::string& prefix) {
        plans::Target target;
        target.id = "bucket";
        target.destination = plans::AmbrelPlace{"moto", bucket, prefix};
        return target;
    }
    // The plan's runs, each waited for to its end.
    std::vector<plans::RunRecord> run_plan(const std::string& plan_id) {
        auto ids = rt::block_on(runs::start_plan_run(app, plan_id, std::nullopt, plans::RunTrigger::Manual));
        std::vector<plans::RunRecord> records;
        for (const auto& id : ids) {
            EXPECT_TRUE(eventually([&] { return run_finished(*service, *runs, id); })) << id;
            if (auto r = stored_record(*service, id)) records.push_back(*r);
        }
        return records;
    }
    // The object keys below `prefix` in the bucket, sorted.
    std::vector<std::string> keys(const std::string& bucket, const std::string& prefix) {
        std::vector<std::string> out;
        for (const auto& object :
             boto("list_objects_v2", {{"Bucket", bucket}, {"Prefix", prefix}}).value("Contents", Json::array()))
            out.push_back(object["Key"]);
        std::sort(out.begin(), out.end());
        return out;
    }
    // The one dated folder a run made below `prefix` in the bucket, as "<prefix><stamp>/". Each
    // destination's run has a stamp of its own: they may start in different seconds.
    std::string only_bucket_folder(const std::string& bucket, const std::string& prefix) {
        std::set<std::string> stamps;
        for (const auto& key : keys(bucket, prefix))
            stamps.insert(key.substr(prefix.size(), key.find('/', prefix.size()) - prefix.size()));
        EXPECT_EQ(stamps.size(), 1u) << prefix;
        return prefix + (stamps.empty() ? std::string() : *stamps.begin()) + "/";
    }
    // The one dated folder a run made below `folder`.
    static std::filesystem::path only_folder(const std::filesystem::path& folder) {
        std::vector<std::filesystem::path> found;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) found.push_back(entry.path());
        EXPECT_EQ(found.size(), 1u) << folder;
        return found.empty() ? folder : found.front();
    }

    TempDir work;
    std::shared_ptr<plans::SyncService> service = std::make_shared<plans::SyncService>(dir.path(), std::nullopt, true);
    std::shared_ptr<runs::BackupRuns> runs = std::make_shared<runs::BackupRuns>(service);
};

}  // namespace av::test
