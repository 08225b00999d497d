// The real page in the real window with the real back end: a profile added through the profile
// dialog against moto_server, an upload queued, and the uploads page showing it completed.
#include "child_process.hpp"
#include "display_session.hpp"
#include "keyring_session.hpp"
#include "moto_server.hpp"
#include "platform/json/json.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

namespace av::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Small helpers the steps share: waiting for the page, finding controls by their visible text or
// label, and typing into React's inputs.
const char* kPageHelpers = R"(
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const waitFor = async (what, find, ms = 30000) => {
  const end = Date.now() + ms;
  for (;;) {
    const found = find();
    if (found) return found;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what + '; page: ' + document.body.innerText.replace(/\s+/g, ' ').slice(0, 3000));
    await sleep(100);
  }
};
const text = (el) => (el.textContent || '').trim();
const button = (label) =>
  waitFor(label, () => [...document.querySelectorAll('button, [role=button]')].find((b) => text(b) === label && !b.disabled));
// Inputs are found through their label; a select's label (not always a <label>) names its
// combobox through aria-labelledby.
const field = (label) => waitFor(label, () => {
  const l = [...document.querySelectorAll('label')].find((x) => text(x).replace(/\s*\*$/, '') === label);
  if (l) return document.getElementById(l.htmlFor);
  return [...document.querySelectorAll('[role=combobox][aria-labelledby]')].find((c) =>
    c.getAttribute('aria-labelledby').split(' ').some((id) => { const e = document.getElementById(id); return e && text(e) === label; }));
});
const type = async (label, value) => {
  const input = await field(label);
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, value);
  input.dispatchEvent(new Event('input', { bubbles: true }));
};
const shown = (needle) => waitFor(needle, () => document.body.innerText.includes(needle));
)";

// Puts the helpers in front of a body, so every step carries its own copy and relies on no names
// declared by another step.
std::string step(const std::string& body) { return std::string(kPageHelpers) + body; }

// The order matters: the bucket, the file to upload and the finished script must exist before the
// program starts, since the page begins to act on them without further word from the test. After
// the start the test only reads results, step 0 and then step 1.
TEST(PageInRealWindow, ProfileThroughTheDialogThenAnUploadCompletes) {
    TempDir work;
    DisplaySession session(work.path());
    MotoServer moto;
    // The upload goes to this bucket and no step creates it. The assertion ends the test here,
    // before a long wait in the page.
    ASSERT_EQ(loopback_http_status(moto.port(), "PUT", "/page-smoke"), 200) << "moto did not create the bucket";

    const fs::path upload = work / "report.bin";
    {
        // The inner block closes the stream, so all 48 blocks of 65,536 bytes, 3,145,728 in total,
        // are in the file before anything reads it.
        std::ofstream out(upload, std::ios::binary);
        std::string block(64 * 1024, 'a');
        for (int i = 0; i < 48; ++i) out << block;  // 3 MiB
    }

    // ENDPOINT and UPLOAD are markers, filled in below. The second step continues where the first
    // left the page, with the profile dialog still open, and passes the new profile's id to
    // queue_upload. It gives totalBytes as 0, yet the row is later expected to show 3.0 MB, so the
    // displayed size cannot come from that argument. The wait for the completed row is 60 seconds
    // instead of the helpers' usual 30.
    const std::vector<std::string> steps = {
        step(R"(
await (await button('Connect with S3 keys')).click();
await (await button('Create profile')).click();
await type('Profile name', 'Smoke MinIO');
const provider = await field('Storage provider');
provider.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
const option = await waitFor('provider option', () => [...document.querySelectorAll('[role=option]')].find((o) => text(o).startsWith('Other S3-compatible')));
option.click();
// The form resets the endpoint when the provider changes: type only after that.
await waitFor('provider chosen', () => text(provider).startsWith('Other S3-compatible'));
await type('Endpoint URL', 'ENDPOINT');
await type('Access key ID', 'AKIASMOKE');
await type('Secret access key', 'smoke-secret');
await (await button('Connect')).click();
await shown('Saved profiles');
const active = await window.__AMBERVAULT__.invoke('get_active_profile', {});
return { name: active && active.name, endpoint: active && active.credential_type.endpoint_url };
)"),
        step(R"(
const active = await window.__AMBERVAULT__.invoke('get_active_profile', {});
await (await button('Close')).click();
const id = await window.__AMBERVAULT__.invoke('queue_upload', {
  bucketName: 'page-smoke', bucketRegion: 'us-east-1', key: 'reports/report.bin',
  localPath: 'UPLOAD', totalBytes: 0, expectedProfileId: active.id,
});
await (await button('Transfer queue')).click();
await (await button('Uploads')).click();
await shown('1 total upload');
const row = await waitFor('completed row', () => [...document.querySelectorAll('tr')].find((r) => r.innerText.includes('report.bin') && r.innerText.includes('Completed')), 60000);
return { queued: typeof id, row: row.innerText.replace(/\s+/g, ' ') };
)"),
    };
    std::ofstream script(work / "probe.js");
    for (std::size_t i = 0; i < steps.size(); ++i) {
        std::string s = steps[i];
        // Markers are replaced as plain, case-sensitive text, so queue_upload and 'Uploads' stay
        // as they are. The values land inside single-quoted JavaScript strings and must therefore
        // hold no quote or backslash.
        for (auto [marker, value] : {std::pair<std::string, std::string>{"ENDPOINT", moto.endpoint()},
                                     {"UPLOAD", upload.string()}}) {
            // The search goes on behind the inserted value: a value of 20 characters put in at
            // position 10 resumes it at 30. A value that contained its own marker would therefore
            // not loop forever.
            for (auto at = s.find(marker); at != std::string::npos; at = s.find(marker, at + value.size()))
                s.replace(at, marker.size(), value);
        }
        // The separator stands between steps, not before the first, so the step numbers in the
        // results start at 0 with the profile step.
        script << (i ? "//--- step\n" : "") << s << "\n";
    }
    // Flushes and closes the script; the program started below needs all of it.
    script.close();

    // Private home, data, config and cache folders make the run start without saved profiles,
    // which the first step's clicks count on. The runtime folder is limited to its owner.
    for (const char* dir : {"home", "data", "config", "cache", "run"}) fs::create_directories(work / dir);
    ::chmod((work / "run").c_str(), 0700);
    const char* program = std::getenv("AV_PROGRAM");
    // Checks for null before reading the first character; an empty value is refused too.
    ASSERT_TRUE(program && *program) << "AV_PROGRAM names the program to start";
    std::vector<std::string> env = {
        "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
        "HOME=" + (work / "home").string(),
        "XDG_DATA_HOME=" + (work / "data").string(),
        "XDG_CONFIG_HOME=" + (work / "config").string(),
        "XDG_CACHE_HOME=" + (work / "cache").string(),
        "XDG_RUNTIME_DIR=" + (work / "run").string(),
        "LANG=C.UTF-8",
        "GDK_BACKEND=x11",
        "NO_AT_BRIDGE=1",
        "GTK_MODULES=" + std::string(AV_WINDOW_PROBE),
        "AV_PROBE_SCRIPT=" + (work / "probe.js").string(),
    };
    // The secret goes to a real keyring that is already unlocked: the display's own bus would start
    // one that asks for a new password on screen.
    const std::string keyring_bus = "DBUS_SESSION_BUS_ADDRESS=" + KeyringSession::shared().bus_address();
    // The keyring address is merged last so that it replaces the display's bus. The process is
    // declared after the server, the display and the folder, so it is destroyed first, while all
    // three still exist.
    ChildProcess run({program}, merge_env(merge_env(env, session.env()), {keyring_bus}), work / "program.log");
    auto log = [&] {
        std::ifstream in(work / "program.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // Waits up to 120 seconds for the output line of step n and returns its JSON. The return type
    // is spelled out because the branches return both nullptr and Json, which could not be deduced
    // as one type.
    auto expect_step = [&](int n) -> Json {
        // Ends with a space so that a number matches whole: step 1 does not accept a line of step
        // 10.
        const std::string prefix = "AVPROBE step " + std::to_string(n) + " ";
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto line = run.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()));
            if (!line) break;
            // Skips ordinary program output, but also drops results of other steps, so the calls
            // must follow the order of the script.
            if (!line->starts_with(prefix)) continue;
            auto rest = line->substr(prefix.size());
            if (rest.starts_with("ERROR ")) {
                ADD_FAILURE() << "step " << n << " failed in the page: " << rest << "\nprogram log:\n" << log();
                // The failure is recorded without ending the test, so the caller receives null.
                return nullptr;
            }
            return Json::parse(rest);
        }
        ADD_FAILURE() << "no result of step " << n << "; program log:\n" << log();
        return nullptr;
    };

    auto profile = expect_step(0);
    EXPECT_EQ(profile.value("name", ""), "Smoke MinIO") << profile;
    // Compares with the same address that replaced the marker, which shows that the typed endpoint
    // survived the form's reset on the provider change.
    EXPECT_EQ(profile.value("endpoint", ""), moto.endpoint()) << profile;
    auto uploaded = expect_step(1);
    // A failed step gives null; stopping here keeps the lookups below from running on it.
    ASSERT_TRUE(uploaded.is_object());
    // The step returns typeof id, so this checks that queue_upload answered with a string, not
    // what the string is.
    EXPECT_EQ(uploaded["queued"], "string");
    const std::string row = uploaded["row"].get<std::string>();
    // 3,145,728 bytes divided by 1,048,576 is exactly 3.0; units of 1,000,000 would show 3.1
    // instead.
    EXPECT_NE(row.find("3.0 MB"), std::string::npos) << row;
    // The row has to name the bucket together with the folder part of the key, reports/.
    EXPECT_NE(row.find("page-smoke/reports/"), std::string::npos) << row;

    const fs::path shots = fs::path(AV_BINARY_DIR) / "screenshots" / "page";
    fs::create_directories(shots);
    const fs::path shot = shots / "real-window-uploads.png";
    // Taken last, while the program still runs, so the picture shows the uploads page with the
    // completed row.
    EXPECT_EQ(session.run({"import", "-window", "root", shot.string()}), 0) << "imagemagick's import failed";
}

}  // namespace
}  // namespace av::test
