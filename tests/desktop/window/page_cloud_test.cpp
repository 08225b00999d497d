// The cloud account's pages in the real window against the loopback cloud double: a sign-in with a
// multi-factor code, an organisation switch, a storage folder, an upload, a download that comes
// back byte for byte, and previews served on the preview scheme: text, a PDF that the viewer draws,
// bodies whose scripts must not run, and an audio file and a video that play.
#include "base64.hpp"
#include "cloud_double.hpp"
#include "eventually.hpp"
#include "page_session.hpp"
#include "red_pdf.hpp"
#include "temp_dir.hpp"
#include "window_programs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

namespace av::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Rows of the page's tables found by the text of one of their cells' leaves, and the buttons of
// open dialogs.
const char* const kCloudHelpers = R"(
const rowOf = (name) => waitFor('the row of ' + name, () => [...document.querySelectorAll('tbody tr')]
  .find((r) => [...r.querySelectorAll('*')].some((e) => e.children.length === 0 && text(e) === name)));
const rowTexts = () => [...document.querySelectorAll('tbody tr')].map((r) => r.innerText.replace(/\s+/g, ' ').trim());
const menuItem = (label) =>
  waitFor(label, () => [...document.querySelectorAll('[role=menuitem]')].find((m) => text(m) === label));
const view = async (name) => {
  const row = await rowOf(name);
  [...row.querySelectorAll('button')].find((b) => text(b) === 'View').click();
};
const listed = async (prefix) => {
  const answer = await window.__AMBERVAULT__.invoke('ambrel_request', { method: 'GET',
    path: '/api/v1/projects/p2/object-storage/buckets/team-files/objects?prefix=' + encodeURIComponent(prefix) });
  return JSON.parse(answer.body).objects.map((o) => o.key);
};
)";

// A fragment without a return, so it can be joined into longer steps, even inside the loop of step
// 9. It waits for the dialog to go because the next preview is found by its dialog too, and an old
// one still closing could be taken for it.
const std::string kClosePreview = R"(
(await button('close')).click();
await waitFor('the preview closed', () => !document.querySelector('[role=dialog]'));
)";

// Binary mode keeps the bytes as they are on disk. A file that can't be opened reads as an empty
// string.
std::string read_all(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Waits on the file's state: a download is committed under its name whole, once.
bool wait_for_file(const fs::path& file, std::uintmax_t size, std::chrono::seconds limit) {
    return eventually(
        [&] {
            // With an error code, a file that isn't there yet is just another failed try and not
            // an exception. Both halves of the condition are needed, since file_size returns the
            // largest value of its type on an error.
            std::error_code ec;
            return fs::file_size(file, ec) == size && !ec;
        },
        limit, 100ms);
}

// One second of 8 kHz 16-bit mono silence.
std::string silent_wav() {
    // 8,000 samples of two bytes make 16,000 bytes of sound, and 16,044 with the header.
    const std::uint32_t rate = 8000, data = rate * 2;
    std::string out;
    // Writes the low byte first, as RIFF wants: 8000 is 0x1F40 and goes out in four bytes as 40 1F
    // 00 00.
    auto put = [&out](std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
    };
    out += "RIFF";
    // The RIFF size counts what follows it: 4 bytes for WAVE, 24 for the format chunk with its
    // header, 8 for the data chunk's header, and then the samples. Here that is 16,036.
    put(36 + data, 4);
    out += "WAVEfmt ";
    // In order: the format chunk's length, PCM, one channel, samples per second, bytes per second,
    // bytes per sample frame and bits per sample. The first element names std::pair so that the
    // bare braces after it take the same type. Each width must stay as it is, or the later fields
    // shift.
    for (auto [value, bytes] : {std::pair{16u, 4}, {1u, 2}, {1u, 2}, {rate, 4}, {rate * 2, 4}, {2u, 2}, {16u, 2}})
        put(value, bytes);
    out += "data";
    put(data, 4);
    // Zero is the middle of the range for signed 16-bit samples, hence silence.
    return out + std::string(data, '\0');
}

// One second of five red 16x16 VP8 frames in WebM.
const char* const kRedWebm =
    "GkXfowEAAAAAAAAQQoKFd2VibQBCh4ECQoWBAhhTgGcBAAAAAAACQhFNm3QBAAAAAAAAjE27AQAAAAAAABJTq4QVSalmU6yIAAAA"
    "AAAAAJhNuwEAAAAAAAASU6uEFlSua1OsiAAAAAAAAAEF7JoBAAAAAAAAElOrhBBDp3BTrIj//////////027AQAAAAAAABJTq4Qc"
    "U7trU6yIAAAAAAAAAhrsmgEAAAAAAAASU6uEElTDZ1OsiP//////////FUmpZgEAAAAAAABhKtexgw9CQESJiECPQAAAAAAATYCl"
    "R1N0cmVhbWVyIG1hdHJvc2thbXV4IHZlcnNpb24gMS4yMi4wAFdBmUdTdHJlYW1lciBNYXRyb3NrYSBtdXhlcgBEYYgLYWcGBhd0"
    "MBZUrmsBAAAAAAAAX64BAAAAAAAAVteBAYOBAXPFiE04wYJKB5lcI+ODhAvrwgBTboZWaWRlbwDgAQAAAAAAACOwgRC6gRCagQJV"
    "sAEAAAAAAAAQVbmBAVWxgQZVuoEGVbuBBoaGVl9WUDgAH0O2dQEAAAAAAACe54EAo72BAACA8AIAnQEqEAAQAABHCIWFiIWEiAIC"
    "AnWqA/gD+gINTRgA/v1u8//jmTcwxP+Obf/xYTwOKMj/8VEAo5WBAMgAsQEAARAQABgAGFgv9AAIAACjlYEBkACxAQABEBAAGAAY"
    "WC/0AAgAAKOVgQJYALEBAAEQEAAYABhYL/QACAAAo5WBAyAAsQEAARAQABgAGFgv9AAIAAAcU7trAQAAAAAAABy7AQAAAAAAABOz"
    "gQC3AQAAAAAAAAf3gQHxggFw";

// Files for the preview: a red PDF page, bodies with scripts (one of them typed as a PDF), a WAV
// and a WebM.
void put_preview_objects(CloudDouble& cloud) {
    // The script reports to the page that framed it. Step 8 collects such messages in
    // window.__ran, so one that runs leaves a trace there.
    const std::string script = "<script>parent.postMessage('ran', '*');</script>";
    const struct {
        const char* key;
        std::string bytes;
        const char* type;
    } objects[] = {
        {"reports/red.pdf", red_pdf(), "application/pdf"},
        {"reports/page.html", "<!doctype html>" + script, "text/html"},
        {"reports/picture.svg",
         R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10">)" + script + "</svg>", "image/svg+xml"},
        {"reports/page-as.pdf", "<!doctype html>" + script, "application/pdf"},
    };
    // The declared type is given separately from the bytes, which lets page-as.pdf be HTML under a
    // PDF's type.
    for (const auto& object : objects)
        cloud.put_object("p2", "team-files", object.key, {{"text", object.bytes}, {"contentType", object.type}});
    // Base64, since the header holds bytes that aren't valid UTF-8 and so can't travel as JSON
    // text: the 16,000 bytes per second are written as 80 3E. The WebM below is base64 already.
    cloud.put_object("p2", "team-files", "reports/silence.wav",
                     {{"base64", base64(silent_wav())}, {"contentType", "audio/wav"}});
    cloud.put_object("p2", "team-files", "reports/red.webm", {{"base64", kRedWebm}, {"contentType", "video/webm"}});
}

// One long run through a single window, because later steps need what earlier ones left: the
// sign-in, the organisation, the open folder. A failed ASSERT therefore ends the whole test.
TEST(CloudPagesInRealWindow, SignInSwitchBrowseUploadDownloadAndPreview) {
    auto& cloud = CloudDouble::shared();
    // The double is shared with other tests, so it is emptied before this one adds its objects.
    cloud.reset();
    // One bucket for each organisation: main-files shows after the sign-in, team-files only after
    // the switch. Waiting for those rows tells the script that the right projects are listed.
    cloud.put_object("p1", "main-files", "hello.txt", {{"text", "hello\n"}, {"contentType", "text/plain"}});
    const std::string plan = "Plan for the team: ship the cloud pages.\n";
    cloud.put_object("p2", "team-files", "reports/plan.txt", {{"text", plan}, {"contentType", "text/plain"}});

    TempDir work;
    put_preview_objects(cloud);
    const fs::path upload = work / "notes.bin", downloads = work / "downloads";
    fs::create_directories(downloads);
    std::string bytes(1536 * 1024, '\0');
    // i * 7 alone would repeat every 256 bytes, and blocks put back in the wrong order could go
    // unnoticed. The slower i / 251 shifts the pattern: byte 0 is 0, but byte 256 is 1.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the window is started.
    std::ofstream(upload, std::ios::binary) << bytes;

    // Values go to the scripts as data under vars instead of being pasted into their text, so
    // paths and line breaks need no quoting for JavaScript.
    const Json vars = {{"email", "mfa@example.com"},
                       {"password", "Secret pass 1"},
                       {"code", "123456"},
                       {"upload", upload.string()},
                       {"downloads", downloads.string()},
                       {"size", bytes.size()},
                       {"plan", plan},
                       {"hostile", {"reports/page.html", "reports/picture.svg", "reports/page-as.pdf"}}};
    // The steps run in this order in one page. Step 8 loads three files in two frames each, six
    // loads in all. Its wait also ends after 20 seconds without them, below its own limit of 30,
    // so that a frame which never reports a load, as a PDF's may not, doesn't fail the step; the
    // checks at the end decide which loads are required.
    std::vector<std::string> steps = {// 0: the first-run screen's sign-in form; a wrong code keeps the code step.
                                      R"(
await type('Email', vars.email);
await type('Password', vars.password);
await (await button('Sign in')).click();
await shown('Enter the 6-digit code shown in your authenticator app.');
await type('Code', '000000');
await (await button('Continue')).click();
const refusal = await waitFor('the refusal', () => document.querySelector('[role=alert]'));
const kept = document.body.innerText.includes('Enter the 6-digit code shown in your authenticator app.');
await type('Code', vars.code);
await (await button('Continue')).click();
await waitFor('the storage page', () => document.querySelector('[data-component="Storage"]'));
await rowOf('main-files');
const info = await window.__AMBERVAULT__.invoke('ambrel_account_info', {});
return { refusal: text(refusal), kept, path: location.pathname, account: info.account };
)",
                                      // 1: the account menu's organisation switch.
                                      R"(
const account = await waitFor('the account menu', () => [...document.querySelectorAll('button')]
  .find((b) => (b.getAttribute('aria-label') || '').startsWith('Account: ')));
const before = account.getAttribute('aria-label');
account.click();
(await menuItem('Org org-2')).click();
// The role shows once the organisation's projects are read.
const after = await waitFor('the account in Org org-2', () => [...document.querySelectorAll('button')]
  .map((b) => b.getAttribute('aria-label') || '').find((label) => label === 'Account: Test User, Admin · Org org-2'));
await rowOf('team-files');
const info = await window.__AMBERVAULT__.invoke('ambrel_account_info', {});
return { before, after, org: info.account.claims.org_id, rows: rowTexts() };
)",
                                      // 2: into a bucket and one of its folders.
                                      R"(
(await rowOf('team-files')).click();
await waitFor('the folder browser', () => document.querySelector('[data-component="AmbrelBrowser"]'));
(await rowOf('reports')).click();
await rowOf('plan.txt');
return { where: location.pathname + location.search, rows: rowTexts() };
)",
                                      // 3: an upload into the folder and, once the cloud has it, a download of it.
                                      R"(
const queued = await window.__AMBERVAULT__.invoke('ambrel_queue_upload', {
  projectId: 'p2', bucket: 'team-files', prefix: 'reports/', paths: [vars.upload] });
await waitFor('the upload', async () => (await listed('reports/')).includes('reports/notes.bin'), 60000);
(await button('Refresh')).click();
const row = await rowOf('notes.bin');
const downloading = await window.__AMBERVAULT__.invoke('ambrel_queue_download', {
  projectId: 'p2', bucket: 'team-files', items: [{ key: 'reports/notes.bin', size: vars.size }],
  basePrefix: 'reports/', localDir: vars.downloads });
return { queued, downloading, row: row.innerText.replace(/\s+/g, ' ').trim() };
)",
                                      // 4: a preview of the text file, read through the preview scheme.
                                      R"(
const row = await rowOf('plan.txt');
[...row.querySelectorAll('button')].find((b) => text(b) === 'View').click();
const shownText = await waitFor('the preview', () => {
  const pre = document.querySelector('[role=dialog] pre');
  return pre && pre.textContent;
});
await painted();
return { text: shownText };
)",
                                      // 5: closing the preview.
                                      kClosePreview + "return true;",
                                      // 6: a PDF in the preview, drawn by the web view's viewer.
                                      R"(
await view('red.pdf');
const frame = await waitFor('the PDF frame', () => document.querySelector('[role=dialog] iframe'));
await painted();
return { src: frame.getAttribute('src') };
)",
                                      // 7: closing it once the test has seen it.
                                      "await wentOn();" + kClosePreview + "return true;",
                                      // 8: hostile bodies on the preview scheme, in frames as the
                                      // PDF's and without any sandbox of the frame's own: none runs.
                                      R"(
window.__ran = [];
addEventListener('message', (event) => window.__ran.push(String(event.data)));
const opened = [];
for (const key of vars.hostile)
  opened.push(await window.__AMBERVAULT__.invoke('ambrel_preview_open', { projectId: 'p2', bucket: 'team-files', key }));
const loaded = [];
const load = (file, sandbox) => {
  const frame = document.createElement('iframe');
  if (sandbox) frame.sandbox = sandbox;
  frame.onload = () => loaded.push(file.contentType + (sandbox ? ' in a sandbox' : ''));
  frame.src = file.url;
  document.body.appendChild(frame);
};
for (const file of opened) {
  load(file, 'allow-scripts allow-same-origin');
  load(file, null);
}
const started = Date.now();
await waitFor('the frames', () => loaded.length === 2 * opened.length || Date.now() - started > 20000, 30000);
// What the frames posted while they loaded is delivered before this.
await new Promise((resolve) => setTimeout(resolve, 0));
for (const file of opened) await window.__AMBERVAULT__.invoke('ambrel_preview_close', { id: file.id });
document.querySelectorAll('body > iframe').forEach((frame) => frame.remove());
return { opened: opened.map((file) => file.contentType), loaded, ran: window.__ran };
)",
                                      // 9: an audio file and a video in the preview, each until it
                                      // can play or fails.
                                      R"(
const played = {};
for (const [name, tag] of [['silence.wav', 'audio'], ['red.webm', 'video']]) {
  await view(name);
  const media = await waitFor('the ' + tag + ' of ' + name, () => document.querySelector('[role=dialog] ' + tag));
  await waitFor(name + ' playable or failed', () => media.readyState >= 2 || media.error, 60000);
  played[name] = { readyState: media.readyState, duration: media.duration || 0, error: media.error ? media.error.code : 0 };
)" + kClosePreview + R"(
}
return played;
)"};
    // Done in one place for all steps, so the scripts above can use rowOf, view and the others
    // without declaring them.
    for (auto& step : steps) step = kCloudHelpers + step;

    // Starts the cloud program in place of the session's default one and hands it the double's
    // folder as a name=value pair.
    PageSession page(
        work.path(), steps, vars,
        {av::test::cloud_window_program_path(), {std::string(kParentDoubleVariable) + "=" + cloud.folder().string()}});

    auto signed_in = page.step(0);
    ASSERT_TRUE(signed_in.is_object());
    // Some text must be shown for the wrong code, but its wording is left open. The next check
    // makes sure that the form still asks for a code and hasn't gone back to the password.
    EXPECT_FALSE(signed_in["refusal"].get<std::string>().empty()) << signed_in;
    EXPECT_EQ(signed_in["kept"], true);
    EXPECT_EQ(signed_in["path"], "/storage");
    EXPECT_EQ(signed_in["account"]["claims"]["email"], "mfa@example.com") << signed_in;
    // Searched as one string, so a token would be found at any depth of the account data. Scripts
    // in the page can read this answer, and it must not carry the session's tokens.
    const std::string account = signed_in["account"].dump();
    EXPECT_EQ(account.find("accessToken"), std::string::npos) << account;
    EXPECT_EQ(account.find("refresh"), std::string::npos) << account;
    page.screenshot("real-window-cloud-storage");

    auto switched = page.step(1);
    ASSERT_TRUE(switched.is_object());
    EXPECT_EQ(switched["before"], "Account: Test User, Admin · Org org-1") << switched;
    EXPECT_EQ(switched["after"], "Account: Test User, Admin · Org org-2");
    EXPECT_EQ(switched["org"], "org-2");
    // The menu's label alone could change without a new token. The double's log of requests shows
    // whether the program really asked for one for org-2.
    auto tokens = cloud.log();
    bool exchanged = false;
    // The is_object test must come before value(), which throws on a body that isn't an object;
    // requests without a JSON body may be in the log too.
    for (const auto& request : tokens)
        exchanged |= request["path"] == "/api/v1/auth/token" && request["body"].is_object() &&
                     request["body"].value("organizationId", "") == "org-2";
    EXPECT_TRUE(exchanged) << "no token exchange for org-2";

    auto browsed = page.step(2);
    ASSERT_TRUE(browsed.is_object());
    // The open folder is in the address, with the slash of reports/ encoded as %2F.
    EXPECT_EQ(browsed["where"], "/storage/browse?project=p2&bucket=team-files&prefix=reports%2F") << browsed;

    auto moved = page.step(3);
    ASSERT_TRUE(moved.is_object());
    // Both calls answer with the number of transfers queued, not finished. The script waited for
    // the upload to be listed, but the download may still be running when the step returns.
    EXPECT_EQ(moved["queued"], 1) << moved;
    EXPECT_EQ(moved["downloading"], 1) << moved;
    // 1536 * 1024 bytes divided by 1024 twice is 1.5.
    EXPECT_NE(moved["row"].get<std::string>().find("1.5 MB"), std::string::npos) << moved;
    const fs::path downloaded = downloads / "notes.bin";
    // Fatal, with the program's log in the message: without the file, the comparison below would
    // only say that the bytes differ.
    ASSERT_TRUE(wait_for_file(downloaded, bytes.size(), 120s)) << page.log();
    // A plain comparison inside EXPECT_TRUE, because EXPECT_EQ would print both 1.5 MB strings on
    // a failure.
    EXPECT_TRUE(read_all(downloaded) == bytes) << "the downloaded file differs from the uploaded one";
    // Asks the double itself, so the upload is checked apart from what the program downloaded.
    EXPECT_EQ(cloud.object_digest("p2", "team-files", "reports/notes.bin")["size"], bytes.size());

    auto previewed = page.step(4);
    ASSERT_TRUE(previewed.is_object());
    // The script read this from the dialog's pre element, so the text passed through the preview
    // scheme and was rendered.
    EXPECT_EQ(previewed["text"], plan);
    page.screenshot("real-window-cloud-preview");
    EXPECT_EQ(page.step(5), true);

    auto pdf = page.step(6);
    ASSERT_TRUE(pdf.is_object()) << page.log();
    // The page's scripts can't look into the viewer's drawing, so the picture is judged from
    // outside. The preview has to stay open meanwhile, which is why step 7 begins by waiting.
    red_page_shown(page, work.path(), "real-window-cloud-pdf", 0.05);
    // Releases step 7 from wentOn(), and only then does it close the preview. Reading step 7
    // before this call would wait on a script that is itself waiting.
    ASSERT_TRUE(page.go_on());
    EXPECT_EQ(page.step(7), true);

    auto hostile = page.step(8);
    ASSERT_TRUE(hostile.is_object()) << page.log();
    // The types come back as declared, in the order of vars.hostile. The HTML named page-as.pdf
    // keeps its PDF type and isn't judged by its content.
    EXPECT_EQ(hostile["opened"], Json::parse(R"(["text/html", "image/svg+xml", "application/pdf"])")) << hostile;
    // An empty list proves something only if the frames really loaded, so the loop below asks for
    // that. It covers the HTML and the SVG, with and without the sandbox attribute; the PDF's
    // frames are left out.
    EXPECT_EQ(hostile["ran"], Json::array()) << "a script of a previewed file ran";
    for (const char* shown : {"text/html", "text/html in a sandbox", "image/svg+xml", "image/svg+xml in a sandbox"})
        EXPECT_NE(std::ranges::find(hostile["loaded"], Json(shown)), hostile["loaded"].end())
            << shown << ": " << hostile;

    auto played = page.step(9);
    ASSERT_TRUE(played.is_object()) << page.log();
    for (const char* name : {"silence.wav", "red.webm"}) {
        const auto& media = played[name];
        // The script turns a missing error into 0, so any other number is the media element's
        // error code.
        EXPECT_EQ(media["error"], 0) << name << ": " << played;
        // From 2 upwards the element has data for its current position: the file was fetched and
        // decoded, not merely recognised.
        EXPECT_GE(media["readyState"], 2) << name << ": " << played;
        // Both files last one second, and half of that leaves room for rounding by the decoder. An
        // unknown duration is NaN in the page, which the script turns into 0, so it fails here.
        EXPECT_GT(media["duration"], 0.5) << name << ": " << played;
    }
}

}  // namespace
}  // namespace av::test
