// The real page in the real window with the real back end: a profile added through the profile
// dialog against moto_server, an upload queued, and the uploads page showing it completed; a
// multipart upload that says it is finishing while the server completes it.
#include "moto_server.hpp"
#include "page_session.hpp"
#include "s3_fault_proxy.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

namespace av::test {
namespace {

TEST(PageInRealWindow, ProfileThroughTheDialogThenAnUploadCompletes) {
    TempDir work;
    MotoServer& moto = MotoServer::shared();
    moto.reset();
    ASSERT_EQ(loopback_http_status(moto.port(), "PUT", "/page-smoke"), 200) << "moto did not create the bucket";

    const auto upload = work / "report.bin";
    {
        std::ofstream out(upload, std::ios::binary);
        std::string block(64 * 1024, 'a');
        for (int i = 0; i < 48; ++i) out << block;  // 3 MiB
    }

    PageSession page(work.path(), {kConnectProfileStep, R"(
const active = await window.__AMBERVAULT__.invoke('get_active_profile', {});
const id = await window.__AMBERVAULT__.invoke('queue_upload', {
  bucketName: 'page-smoke', bucketRegion: 'us-east-1', key: 'reports/report.bin',
  localPath: vars.upload, totalBytes: 0, expectedProfileId: active.id,
});
await (await button('Transfer queue')).click();
await (await button('Uploads')).click();
await shown('1 total upload');
const row = await waitFor('completed row', () => [...document.querySelectorAll('tr')].find((r) => r.innerText.includes('report.bin') && r.innerText.includes('Completed')), 60000);
return { queued: typeof id, row: row.innerText.replace(/\s+/g, ' ') };
)"},
                     {{"endpoint", moto.endpoint()}, {"upload", upload.string()}});

    auto profile = page.step(0);
    EXPECT_EQ(profile.value("name", ""), "Smoke MinIO") << profile;
    EXPECT_EQ(profile.value("endpoint", ""), moto.endpoint()) << profile;
    auto uploaded = page.step(1);
    ASSERT_TRUE(uploaded.is_object());
    EXPECT_EQ(uploaded["queued"], "string");
    const std::string row = uploaded["row"].get<std::string>();
    EXPECT_NE(row.find("3.0 MB"), std::string::npos) << row;
    EXPECT_NE(row.find("page-smoke/reports/"), std::string::npos) << row;

    page.screenshot("real-window-uploads");
}

// Every part of a large upload is sent while the server still completes it (its answer to
// CompleteMultipartUpload held back by a proxy until the test has looked): the transfer panel and
// the uploads page say the upload is finishing, not "100%".
TEST(PageInRealWindow, AMultipartUploadSaysItIsFinishingWhileTheServerCompletesIt) {
    TempDir work;
    MotoServer& moto = MotoServer::shared();
    moto.reset();
    ASSERT_EQ(loopback_http_status(moto.port(), "PUT", "/page-finishing"), 200) << "moto did not create the bucket";
    std::promise<void> completing;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    S3FaultProxy proxy(moto.port());
    proxy.add_rule(
        {.method = "POST", .query_has = "uploadId", .fault = S3FaultProxy::act_first([&completing, released] {
                                                        completing.set_value();
                                                        // A guard against a test that failed before it let the answer go.
                                                        released.wait_for(std::chrono::minutes(3));
                                                    })});
    // At the size where uploads turn multipart; sparse, so cheap to make and read.
    const auto upload = work / "holiday.mp4";
    std::ofstream(upload, std::ios::binary).close();
    std::filesystem::resize_file(upload, 100 * 1024 * 1024);

    PageSession page(work.path(),
                     {kConnectProfileStep, R"(
const active = await window.__AMBERVAULT__.invoke('get_active_profile', {});
await window.__AMBERVAULT__.invoke('queue_upload', {
  bucketName: 'page-finishing', bucketRegion: 'us-east-1', key: 'video/holiday.mp4',
  localPath: vars.upload, totalBytes: 0, expectedProfileId: active.id,
});
await (await button('Transfer queue')).click();
await (await button('Uploads')).click();
const panel = await waitFor('the transfer panel', () => document.querySelector('[data-component=TransferPanel]'), 30000);
const expand = panel.querySelector('[aria-label="Expand transfers"]');
if (expand) expand.click();
const panelRow = await waitFor('the upload finishing in the panel', () => [...panel.querySelectorAll('[data-testid=transfer-row]')]
  .find((r) => r.innerText.includes('holiday.mp4') && r.innerText.includes('Finishing…')), 120000);
const pageRow = await waitFor('the upload finishing on the page', () => [...document.querySelectorAll('main tr')]
  .find((r) => r.innerText.includes('holiday.mp4') && r.innerText.includes('Finishing…')), 30000);
await painted();
return { panel: panelRow.innerText.replace(/\s+/g, ' '), page: pageRow.innerText.replace(/\s+/g, ' ') };
)",
                      R"(
await wentOn();
const row = await waitFor('the upload completed', () => [...document.querySelectorAll('main tr')]
  .find((r) => r.innerText.includes('holiday.mp4') && r.innerText.includes('Completed')), 60000);
const panelRow = [...document.querySelectorAll('[data-component=TransferPanel] [data-testid=transfer-row]')].find((r) => r.innerText.includes('holiday.mp4'));
await painted();
return { page: row.innerText.replace(/\s+/g, ' '), panel: panelRow ? panelRow.innerText.replace(/\s+/g, ' ') : null };
)"},
                     {{"endpoint", proxy.endpoint()}, {"upload", upload.string()}});

    ASSERT_TRUE(page.step(0).is_object()) << page.log();
    auto finishing = page.step(1, std::chrono::seconds(180));
    ASSERT_TRUE(finishing.is_object()) << page.log();
    page.screenshot("real-window-upload-finishing");
    // The upload is being completed: its answer is held back until the test lets it go, so the
    // page said so before the upload ended.
    EXPECT_EQ(completing.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the upload was never completed on the server";
    for (const char* where : {"panel", "page"})
        EXPECT_EQ(finishing[where].get<std::string>().find("100%"), std::string::npos) << finishing;
    release.set_value();
    ASSERT_TRUE(page.go_on());

    auto done = page.step(2);
    ASSERT_TRUE(done.is_object()) << page.log();
    EXPECT_NE(done["page"].get<std::string>().find("100.0 MB"), std::string::npos) << done;
    EXPECT_EQ(done["page"].get<std::string>().find("Finishing…"), std::string::npos) << done;
    if (done["panel"].is_string()) {
        EXPECT_EQ(done["panel"].get<std::string>().find("Finishing…"), std::string::npos) << done;
    }
    EXPECT_EQ(proxy.count("POST", "uploadId="), 1);
}

}  // namespace
}  // namespace av::test
