// Plans whose source is an OpenStack project, run end to end against the test cloud: each instance
// is snapshotted, downloaded and packed, the sets are copied with the real rclone to a local folder
// and a moto_server bucket, read back with sha256sum and qemu-img, and the history shows them.
#include "backup/runs/image_runs_fixture.hpp"
#include "backup/sources/images/shell_run.hpp"
#include "openstack_double.hpp"

#include <gtest/gtest.h>

namespace av::runs {
namespace {
namespace fs = std::filesystem;
using plans::RunStatus;
using sources::test_shell::run_shell;
using test::OpenStackDouble;

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

class OpenStackRunsTest : public test::ImageRunsTest {
protected:
    // Snapshots are ready at the first look: the run's own 10-second polls are not waited through.
    void SetUp() override {
        cloud().set_knobs({{"image_state", "active"}});
        cloud().take_requests();
    }
    static OpenStackDouble& cloud() { return OpenStackDouble::shared(); }

    plans::SyncJob save_plan(std::vector<std::string> machines, std::vector<plans::Target> targets,
                             bool with_secret = true) {
        auto source = cloud().source();
        source.machines = std::move(machines);
        auto plan = ImageRunsTest::save_plan(source, std::move(targets));
        if (with_secret) service->secrets().store_secret("sync-source-" + plan.id, OpenStackDouble::kSecret);
        return plan;
    }
    // Each snapshot the cloud was asked for was deleted again.
    void expect_images_deleted() {
        std::size_t made = 0, deleted = 0;
        for (const auto& r : cloud().take_requests()) {
            const std::string path = r["path"];
            if (r["method"] == "POST" && path.ends_with("/action")) ++made;
            if (r["method"] == "DELETE" && path.starts_with("/image/v2/images/")) ++deleted;
        }
        EXPECT_GT(made, 0u);
        EXPECT_EQ(deleted, made);
    }
};

TEST_F(OpenStackRunsTest, AnOpenStackPlanRunsToALocalFolderAndABucket) {
    make_bucket("clouds");
    auto plan = save_plan({"web-raw", "db-qcow2"}, {local_target("images"), bucket_target("clouds", "project")});

    auto records = run_plan(plan.id);
    ASSERT_EQ(records.size(), 2u);
    for (const auto& r : records) {
        SCOPED_TRACE(r.target_id.value_or(""));
        EXPECT_EQ(r.status, RunStatus::Completed) << r.message;
        EXPECT_TRUE(r.message.starts_with("Packed and copied 2 image set(s) (")) << r.message;
        EXPECT_NE(r.message.find("web-raw: the raw snapshot was packed as compressed qcow2."), std::string::npos)
            << r.message;
        EXPECT_EQ(r.copied_files, 4u);
        EXPECT_GT(r.copied_bytes, 0u);
    }
    expect_images_deleted();

    // "<instance>/<stamp>/" with the image and its checksums, at both places.
    auto fetched = work / "fetched";
    for (const char* instance : {"web-raw", "db-qcow2"}) {
        SCOPED_TRACE(instance);
        const fs::path set = only_folder(work / "images" / instance);
        const std::string image = std::string(instance) + ".qcow2";
        const std::string prefix = only_bucket_folder("clouds", "project/" + std::string(instance) + "/");
        EXPECT_EQ(keys("clouds", "project/" + std::string(instance) + "/"),
                  (std::vector<std::string>{prefix + "SHA256SUMS", prefix + image}));
        fs::create_directories(fetched / instance);
        for (const std::string name : {"SHA256SUMS", image.c_str()})
            boto("download_file",
                 {{"Bucket", "clouds"}, {"Key", prefix + name}, {"Filename", (fetched / instance / name).string()}});
        for (const auto& copy : {set, fetched / instance}) {
            auto [checked, list] = run_shell("cd " + quoted(copy) + " && sha256sum -c SHA256SUMS");
            EXPECT_EQ(checked, 0) << list;
            auto [same, out] =
                run_shell("qemu-img compare -f raw " + quoted(cloud().raw_image()) + " " + quoted(copy / image));
            EXPECT_EQ(same, 0) << out;
        }
    }
    for (const char* target : {"images", "bucket"}) EXPECT_FALSE(fs::exists(dir / "staging" / plan.id / target));
}

TEST_F(OpenStackRunsTest, AMissingInstanceOrSecretIsReportedInTheHistory) {
    auto plan = save_plan({"ghost", "web-raw"}, {local_target("partly")});
    auto records = run_plan(plan.id);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].status, RunStatus::Warning) << records[0].message;
    EXPECT_NE(records[0].message.find("Not backed up: ghost: No instance named ghost was found."), std::string::npos)
        << records[0].message;
    EXPECT_TRUE(fs::exists(work / "partly" / "web-raw"));
    expect_images_deleted();

    auto unsigned_plan = save_plan({"web-raw"}, {local_target("none")}, false);
    records = run_plan(unsigned_plan.id);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].status, RunStatus::Failed);
    EXPECT_EQ(records[0].message, "The application credential secret is missing. Edit the plan and enter it.");
    EXPECT_TRUE(cloud().take_requests().empty());
}

// The set is kept, but the user learns that a copy of the whole disk stays in the cloud.
TEST_F(OpenStackRunsTest, ATemporaryImageLeftInTheCloudEndsTheRunWithAWarning) {
    cloud().set_knobs({{"image_state", "active"}, {"delete_status", 503}});
    auto plan = save_plan({"web-raw"}, {local_target("kept")});
    auto records = run_plan(plan.id);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].status, RunStatus::Warning) << records[0].message;
    EXPECT_NE(records[0].message.find("could not be deleted (503 Service Unavailable): a full disk copy of web-raw "
                                      "stays in the cloud until you delete it there."),
              std::string::npos)
        << records[0].message;
    EXPECT_TRUE(fs::exists(work / "kept" / "web-raw"));
}

}  // namespace
}  // namespace av::runs
