// Frames of outside content in the real window: a page of another origin on loopback, and the PDF
// preview of an object whose server answers with a hostile HTML page, try to move the window off
// its own page. The window stays on the page it shows, without a reload; a real PDF still shows in
// the preview.
#include "boto3_calls.hpp"
#include "eventually.hpp"
#include "http_test_server.hpp"
#include "moto_server.hpp"
#include "page_session.hpp"
#include "red_pdf.hpp"
#include "s3_fault_proxy.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace av::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every address of the page, whichever route it shows.
constexpr const char* kPageOrigin = "ambervault://localhost/";

HttpReply html(std::string body) {
    auto reply = HttpReply::text(200, std::move(body));
    reply.headers = {{"Content-Type", "text/html"}};
    return reply;
}

// The page notes what a reload or a navigation away would destroy: a value in the running page
// and a count of its unloads that outlives it.
const char* const kWatchThePage = R"(
window.__kept = 'kept';
sessionStorage.setItem('unloads', sessionStorage.getItem('unloads') || '0');
addEventListener('beforeunload', () =>
  sessionStorage.setItem('unloads', String(Number(sessionStorage.getItem('unloads')) + 1)));
)";

// A navigation that the frame asked for has replaced the page within two seconds of the try; a
// page that is still there answers what it kept.
const char* const kStillThere = R"(
await sleep(2000);
return { href: location.href, kept: window.__kept ?? null, unloads: sessionStorage.getItem('unloads') };
)";

void expect_still_there(const Json& seen, const std::string& log) {
    ASSERT_TRUE(seen.is_object()) << "the page was replaced; program log:\n" << log;
    EXPECT_TRUE(seen["href"].get<std::string>().starts_with(kPageOrigin)) << seen;
    EXPECT_EQ(seen["kept"], "kept") << "the page was loaded again";
    EXPECT_EQ(seen["unloads"], "0") << "the page was asked to unload";
}

class ForeignFrames : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        foreign_ = new HttpTestServer;
        // Moves the window to the app's own origin as soon as it loads: no click needed.
        foreign_->on("/to-app.html", [](const RecordedRequest&) {
            return html(R"(<!doctype html><script>
top.location.href = 'ambervault://localhost/settings.html?from=frame';
parent.postMessage('tried', '*');
</script>)");
        });
        // Blanks the window on the first click anywhere in the frame.
        foreign_->on("/blank-on-click.html", [](const RecordedRequest&) {
            return html(R"(<!doctype html><body style="margin:0;height:100vh;background:#fc0">
<script>
document.addEventListener('click', () => { top.location = 'about:blank'; parent.postMessage('tried', '*'); });
parent.postMessage('armed', '*');
</script>)");
        });
    }
    static void TearDownTestSuite() { delete foreign_; }

    // The program with the foreign page `path` in a frame over the whole window.
    PageSession start(const std::string& path, const std::string& after) {
        const std::string frame = std::string(kWatchThePage) + R"(
window.__frameSaid = [];
addEventListener('message', (event) => { if (event.origin === vars.foreign) window.__frameSaid.push(event.data); });
const frame = document.createElement('iframe');
frame.src = vars.foreign + vars.path;
frame.style.cssText = 'position:fixed;inset:0;width:100vw;height:100vh;border:0;z-index:2147483647';
document.body.appendChild(frame);
await waitFor('the frame', () => window.__frameSaid.length > 0);
return 'framed';
)";
        return PageSession(work_.path(), {frame, after}, {{"foreign", foreign_->base_url()}, {"path", path}});
    }

    static inline HttpTestServer* foreign_ = nullptr;
    TempDir work_;
};

TEST_F(ForeignFrames, AFrameCannotReloadTheWindowAtAPathOfTheApp) {
    auto page = start("/to-app.html", std::string(R"(
await waitFor('the try', () => window.__frameSaid.includes('tried'));
)") + kStillThere);
    ASSERT_EQ(page.step(0, 60s), "framed") << "the page was replaced while the frame loaded";
    expect_still_there(page.step(1, 60s), page.log());
}

TEST_F(ForeignFrames, AClickInAFrameCannotBlankTheWindow) {
    auto page = start("/blank-on-click.html", std::string(R"(
await waitFor('the click', () => window.__frameSaid.includes('tried'), 60000);
)") + kStillThere);
    ASSERT_EQ(page.step(0), "framed");
    ASSERT_TRUE(page.click_middle());
    expect_still_there(page.step(1, 90s), page.log());
}

constexpr const char* kPreviewBucket = "frame-preview";

// The storage browser on moto_server through the fault proxy, whose rules stand in for a hostile
// server; the preview dialog of one PDF object open.
const char* const kOpenPreview = R"(
await type('Direct access', 's3://' + vars.bucket + '/docs/');
await (await button('Go')).click();
await (await button('Preview ' + vars.name)).click();
window.__frameSaid = [];
addEventListener('message', (event) => window.__frameSaid.push(event.data));
const frame = await waitFor('the preview frame', () => document.querySelector('[role=dialog] iframe'));
await waitFor('the document', () => !document.body.innerText.includes('Loading PDF...'), 60000);
await painted();
const middle = document.elementFromPoint(innerWidth / 2, innerHeight / 2);
return { frameInTheMiddle: middle === frame };
)";

class PreviewFrame : public ::testing::Test {
protected:
    PreviewFrame() : proxy_(moto_.port()) {
        moto_.reset();
        if (boto3_call(moto_.endpoint(), "create_bucket", {{"Bucket", kPreviewBucket}}).contains("error"))
            ADD_FAILURE() << "boto3 could not create the bucket";
    }
    void put_pdf(const std::string& key, const std::string& body) {
        auto put =
            boto3_call(moto_.endpoint(), "put_object",
                       {{"Bucket", kPreviewBucket}, {"Key", key}, {"Body", body}, {"ContentType", "application/pdf"}});
        if (put.contains("error")) ADD_FAILURE() << put;
    }
    PageSession start(const std::string& name, const std::vector<std::string>& more) {
        std::vector<std::string> steps = {kConnectProfileStep, std::string(kWatchThePage) + kOpenPreview};
        steps.insert(steps.end(), more.begin(), more.end());
        return PageSession(work_.path(), steps,
                           {{"endpoint", proxy_.endpoint()}, {"bucket", kPreviewBucket}, {"name", name}});
    }

    TempDir work_;
    MotoServer& moto_ = MotoServer::shared();
    S3FaultProxy proxy_;
};

TEST_F(PreviewFrame, AHostileAnswerStaysInsideItsFrame) {
    put_pdf("docs/report.pdf", red_pdf());
    // The presigned GET of the preview is answered with a page that moves the window on each
    // click: first to a blank page, then to another page of its own server (which the window would
    // unload for before refusing its answer).
    const std::string hostile = R"(<!doctype html><body style="margin:0;height:100vh;background:#fc0">
<script>
let clicks = 0;
document.addEventListener('click', () => {
  clicks += 1;
  // Told first: where the move is refused in the frame, it throws.
  parent.postMessage('clicked ' + clicks, '*');
  top.location = clicks === 1 ? 'about:blank' : location.origin + '/elsewhere.html';
});
</script>)";
    proxy_.add_rule(
        {.method = "GET",
         .path_contains = "/docs/report.pdf",
         .query_has = "X-Amz-Signature",
         .times = -1,
         .fault = {
             .kind = S3FaultProxy::Fault::Kind::Reply, .body = hostile, .headers = {{"Content-Type", "text/html"}}}});
    const auto after_click = [](int n) {
        return "await waitFor('click " + std::to_string(n) + "', () => window.__frameSaid.includes('clicked " +
               std::to_string(n) + "'), 60000);\n" + kStillThere;
    };
    auto page = start("report.pdf", {after_click(1), after_click(2)});
    ASSERT_TRUE(page.step(0).is_object());
    auto opened = page.step(1);
    ASSERT_TRUE(opened.is_object()) << "the preview did not open or the page was replaced; log:\n" << page.log();
    ASSERT_EQ(opened["frameInTheMiddle"], true) << "the click would miss the frame";
    ASSERT_TRUE(page.click_middle());
    expect_still_there(page.step(2, 60s), page.log());
    ASSERT_TRUE(page.click_middle());
    expect_still_there(page.step(3, 60s), page.log());
    EXPECT_EQ(proxy_.count("GET", "/elsewhere.html"), 0) << "the window set out for the frame's other page";
    page.screenshot("preview-hostile-answer");
}

TEST_F(PreviewFrame, APdfStillShowsInThePreview) {
    put_pdf("docs/red.pdf", red_pdf());
    auto page = start("red.pdf", {});
    ASSERT_TRUE(page.step(0).is_object());
    auto opened = page.step(1);
    ASSERT_TRUE(opened.is_object()) << page.log();
    red_page_shown(page, work_.path(), "preview-pdf", 0.1);
}

}  // namespace
}  // namespace av::test
