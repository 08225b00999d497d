// The real page in the real window with the real back end: a profile added through the profile
// dialog against moto_server, an upload queued, and the uploads page showing it completed.
#include "moto_server.hpp"
#include "page_session.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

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

}  // namespace
}  // namespace av::test
