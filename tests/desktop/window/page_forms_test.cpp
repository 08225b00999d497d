// What a newcomer's typing and choices meet in the real window: a plan editor with typed values asks
// before Escape or Cancel throws them away; an upload onto a name that is already in the folder asks
// first and replaces only when told to, and so does a retry of an upload refused for its name; the
// transfer panel leaves the settings page's last switch and the uploads page's rows in the clear.
// The questions and the settings page are shown in English and in Vietnamese.
#include "boto3_calls.hpp"
#include "moto_server.hpp"
#include "page_session.hpp"
#include "temp_dir.hpp"

#include "base64.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace av::test {
namespace {

namespace fs = std::filesystem;

// Controls shared by the steps: a dialog's button, the language chosen on the settings page, and
// whether one element lies under another on screen.
const char* const kFormHelpers = R"(
const dialog = () => document.querySelector('[role=dialog]');
const dialogs = () => [...document.querySelectorAll('[role=dialog]')];
const dialogButton = (label) => waitFor(label, () => {
  const all = dialogs();
  return [...(all[all.length - 1]?.querySelectorAll('button') || [])].find((b) => text(b) === label && !b.disabled);
});
const dialogText = () => { const all = dialogs(); return all.length ? all[all.length - 1].innerText.replace(/\s+/g, ' ') : ''; };
// The language switch of the top bar.
const chooseVietnamese = async () => {
  (await button('VI')).click();
  await waitFor('the page in Vietnamese', () => document.body.innerText.includes('Trang chủ'));
};
// A new database plan with a server and a password typed; the focus left in the password field.
const fillDatabasePlan = async (labels) => {
  await (await button(labels.newPlan)).click();
  await waitFor('the editor', () => dialog());
  await type(labels.name, 'Accounts');
  (await waitFor('the PostgreSQL tile', () => [...document.querySelectorAll('[role=dialog] .MuiButtonBase-root')].find((b) => text(b).startsWith('PostgreSQL')))).click();
  await type(labels.server, 'db.example.test');
  await type(labels.password, 'typed-secret');
  const input = await field(labels.password);
  input.focus();
  return document.activeElement === input;
};
// Whether the part of `element` that the page area shows lies under `panel`.
const shownUnder = (element, panel) => {
  const area = document.querySelector('main').getBoundingClientRect();
  const r = element.getBoundingClientRect();
  const s = panel.getBoundingClientRect();
  const top = Math.max(r.top, area.top);
  const bottom = Math.min(r.bottom, area.bottom);
  return bottom > top && bottom > s.top && top < s.bottom && r.right > s.left && r.left < s.right;
};
)";

std::vector<std::string> with_helpers(std::vector<std::string> steps) {
    for (auto& step : steps)
        if (step != kConnectProfileStep) step = kFormHelpers + step;
    return steps;
}

// The editor of a database plan with a server and a password typed, then Escape pressed on the
// display's keyboard: the editor stays with everything typed and asks; "Keep editing" goes back to
// it, "Cancel" asks again and "Discard changes" closes it. In Vietnamese the question asks the same.
TEST(FormsInRealWindow, ThePlanEditorAsksBeforeTypedValuesAreThrownAway) {
    TempDir work;
    PageSession page(work.path(),
                     with_helpers({
                         R"(
await (await button('Go in')).click();
await (await button('Backup & sync')).click();
await shown('Backup & recovery');
return await fillDatabasePlan({ newPlan: 'New plan', name: 'Plan name', server: 'Server', password: 'Password' });
)",
                         // 1: Escape asked; the editor is still there behind the question.
                         R"(
const question = await waitFor('the question', () => dialogText().includes('Discard unsaved changes?') && dialogText(), 10000);
await painted();
return { question, editors: dialogs().length };
)",
                         // 2: kept with everything typed; Cancel asks again; a clean editor closes at once.
                         R"(
await wentOn();
(await dialogButton('Keep editing')).click();
await waitFor('the question gone', () => dialogs().length === 1);
const kept = { name: (await field('Plan name')).value, server: (await field('Server')).value, password: (await field('Password')).value };
(await dialogButton('Cancel')).click();
await waitFor('the question again', () => dialogText().includes('Discard unsaved changes?'));
(await dialogButton('Discard changes')).click();
await waitFor('the editor closed', () => dialogs().length === 0);
await (await button('New plan')).click();
await waitFor('the editor', () => dialog());
(await dialogButton('Cancel')).click();
await waitFor('the clean editor closed', () => dialogs().length === 0, 10000);
return kept;
)",
                         // 3: the same in Vietnamese, up to Escape.
                         R"(
await chooseVietnamese();
return await fillDatabasePlan({ newPlan: 'Kế hoạch mới', name: 'Tên kế hoạch', server: 'Máy chủ', password: 'Mật khẩu' });
)",
                         // 4: the question in Vietnamese.
                         R"(
const question = await waitFor('the question', () => dialogText().includes('Bỏ các thay đổi chưa lưu?') && dialogText(), 10000);
await painted();
return question;
)",
                     }));

    ASSERT_EQ(page.step(0), true) << "the password field has no focus\n" << page.log();
    ASSERT_TRUE(page.press_keys({"Escape"}));
    auto asked = page.step(1);
    ASSERT_TRUE(asked.is_object()) << page.log();
    page.screenshot("real-window-plan-editor-discard-question");
    EXPECT_NE(asked["question"].get<std::string>().find("Your edits have not been saved."), std::string::npos) << asked;
    EXPECT_EQ(asked["editors"], 2) << "the editor closed under the question";
    ASSERT_TRUE(page.go_on());

    auto kept = page.step(2);
    ASSERT_TRUE(kept.is_object()) << page.log();
    EXPECT_EQ(kept["name"], "Accounts") << kept;
    EXPECT_EQ(kept["server"], "db.example.test") << kept;
    EXPECT_EQ(kept["password"], "typed-secret") << kept;

    ASSERT_EQ(page.step(3), true) << page.log();
    ASSERT_TRUE(page.press_keys({"Escape"}));
    auto vietnamese = page.step(4);
    ASSERT_TRUE(vietnamese.is_string()) << page.log();
    page.screenshot("real-window-plan-editor-discard-question-vi");
    EXPECT_NE(vietnamese.get<std::string>().find("Bỏ thay đổi"), std::string::npos) << vietnamese;
    EXPECT_NE(vietnamese.get<std::string>().find("Tiếp tục chỉnh sửa"), std::string::npos) << vietnamese;
}

std::string object_text(const std::string& endpoint, const std::string& bucket, const std::string& key) {
    auto got = boto3_call(endpoint, "get_object", {{"Bucket", bucket}, {"Key", key}});
    return unbase64(got.value("Body_b64", ""));
}

// Files picked for a folder that already lists one of their names: the question comes before
// anything is queued; Cancel queues nothing and Replace replaces the object. An upload refused for
// its name (queued without the question) offers the same choice on Retry, in both languages.
TEST(FormsInRealWindow, UploadsOntoATakenNameAskFirstAndReplaceWhenTold) {
    TempDir work;
    MotoServer& moto = MotoServer::shared();
    moto.reset();
    ASSERT_FALSE(boto3_call(moto.endpoint(), "create_bucket", {{"Bucket", "clashes"}}).contains("error"));
    ASSERT_FALSE(
        boto3_call(moto.endpoint(), "put_object", {{"Bucket", "clashes"}, {"Key", "notes.txt"}, {"Body", "old text"}})
            .contains("error"));
    const auto upload = work / "notes.txt";
    std::ofstream(upload) << "new text";

    PageSession page(work.path(),
                     with_helpers({
                         kConnectProfileStep,
                         // 1: into the bucket, the file picked: the question.
                         R"(
await openFolder('s3://clashes/', 'notes.txt');
window.__AVPROBE_CHOOSE__ = vars.upload;
await (await button('Upload')).click();
(await waitFor('Files', () => [...document.querySelectorAll('[role=menuitem]')].find((m) => text(m) === 'Files'))).click();
const question = await waitFor('the question', () => dialogText().includes('Replace files with the same name?') && dialogText());
await painted();
return { question, queued: (await window.__AMBERVAULT__.invoke('list_transfers', {})).length };
)",
                         // 2: Cancel queues nothing; picked again and replaced.
                         R"(
await wentOn();
(await dialogButton('Cancel')).click();
await waitFor('the question gone', () => !dialog());
const afterCancel = (await window.__AMBERVAULT__.invoke('list_transfers', {})).length;
window.__AVPROBE_CHOOSE__ = vars.upload;
await (await button('Upload')).click();
(await waitFor('Files', () => [...document.querySelectorAll('[role=menuitem]')].find((m) => text(m) === 'Files'))).click();
(await dialogButton('Replace')).click();
const done = await waitFor('the replacement', async () => (await window.__AMBERVAULT__.invoke('list_transfers', {})).find((j) => j.key === 'notes.txt' && (j.status === 'Completed' || j.status.Failed)), 60000);
return { afterCancel, status: done.status };
)",
                         // 3: an upload queued without the question is refused; its Retry asks.
                         R"(
const active = await window.__AMBERVAULT__.invoke('get_active_profile', {});
await window.__AMBERVAULT__.invoke('queue_upload', { bucketName: 'clashes', bucketRegion: 'us-east-1', key: 'notes.txt', localPath: vars.upload, totalBytes: 0, expectedProfileId: active.id });
await waitFor('the refusal', async () => (await window.__AMBERVAULT__.invoke('list_transfers', {})).find((j) => j.status.Failed), 60000);
await (await button('Transfer queue')).click();
await (await button('Uploads')).click();
const retry = (label) => waitFor('the refused row', () => [...document.querySelectorAll('main tr')].map((r) => r.querySelector(`button[aria-label="${label}"]:not([disabled])`)).find(Boolean), 30000);
(await retry('Retry upload')).click();
const question = await waitFor('the question', () => dialogText().includes('Replace files with the same name?') && dialogText());
await painted();
return question;
)",
                         // 4: replaced through the retry; then the question in Vietnamese.
                         R"(
await wentOn();
(await dialogButton('Replace')).click();
await waitFor('the retried upload', async () => (await window.__AMBERVAULT__.invoke('list_transfers', {})).filter((j) => j.status === 'Completed').length === 2, 60000);
await chooseVietnamese();
const retry = await waitFor('the refused row', () => [...document.querySelectorAll('main tr')].map((r) => r.querySelector('button[aria-label="Thử tải lên lại"]:not([disabled])')).find(Boolean), 30000);
retry.click();
const question = await waitFor('the question', () => dialogText().includes('Thay thế các tệp trùng tên?') && dialogText());
await painted();
return question;
)",
                     }),
                     {{"endpoint", moto.endpoint()}, {"upload", upload.string()}});

    ASSERT_TRUE(page.step(0).is_object()) << page.log();
    auto asked = page.step(1);
    ASSERT_TRUE(asked.is_object()) << page.log();
    page.screenshot("real-window-upload-clash-question");
    EXPECT_NE(asked["question"].get<std::string>().find("\"notes.txt\" is already in this folder."), std::string::npos)
        << asked;
    EXPECT_EQ(asked["queued"], 0) << "the upload was queued before the user answered";
    ASSERT_TRUE(page.go_on());

    auto replaced = page.step(2);
    ASSERT_TRUE(replaced.is_object()) << page.log();
    EXPECT_EQ(replaced["afterCancel"], 0) << "Cancel queued the upload";
    EXPECT_EQ(replaced["status"], "Completed") << replaced;
    EXPECT_EQ(object_text(moto.endpoint(), "clashes", "notes.txt"), "new text");

    std::ofstream(upload) << "newer text";
    auto retry = page.step(3);
    ASSERT_TRUE(retry.is_string()) << page.log();
    page.screenshot("real-window-retry-clash-question");
    EXPECT_NE(retry.get<std::string>().find("Replace"), std::string::npos) << retry;
    EXPECT_EQ(retry.get<std::string>().find("Skip those"), std::string::npos) << "one name has no others to keep";
    EXPECT_EQ(object_text(moto.endpoint(), "clashes", "notes.txt"), "new text") << "the refused upload replaced it";
    ASSERT_TRUE(page.go_on());

    auto vietnamese = page.step(4);
    ASSERT_TRUE(vietnamese.is_string()) << page.log();
    page.screenshot("real-window-retry-clash-question-vi");
    EXPECT_EQ(object_text(moto.endpoint(), "clashes", "notes.txt"), "newer text");
    EXPECT_NE(vietnamese.get<std::string>().find("Thay thế"), std::string::npos) << vietnamese;
}

// A folder picked for a folder whose loaded rows do not list it yet (another writer saved it since)
// is found by its look-up and asked about; on Replace each file replaces only the version the
// question read: one changed since, and one that appeared since under a free key, stay.
TEST(FormsInRealWindow, APickedFolderReplacesOnlyTheVersionsTheQuestionRead) {
    TempDir work;
    MotoServer& moto = MotoServer::shared();
    moto.reset();
    auto put = [&](const std::string& key, const std::string& body) {
        ASSERT_FALSE(boto3_call(moto.endpoint(), "put_object", {{"Bucket", "folders"}, {"Key", key}, {"Body", body}})
                         .contains("error"));
    };
    ASSERT_FALSE(boto3_call(moto.endpoint(), "create_bucket", {{"Bucket", "folders"}}).contains("error"));
    put("listed.txt", "listed");
    std::filesystem::create_directories(work / "docs");
    for (const char* name : {"kept.txt", "changed.txt", "appeared.txt"}) std::ofstream(work / "docs" / name) << "new";

    PageSession page(work.path(),
                     with_helpers({
                         kConnectProfileStep,
                         // 1: the bucket's rows loaded, without the folder.
                         R"(
await openFolder('s3://folders/', 'listed.txt');
const active = await window.__AMBERVAULT__.invoke('get_active_profile', {});
window.savedBy = async (key) => Object.keys(await window.__AMBERVAULT__.invoke('read_taken_versions', { bucketName: 'folders', bucketRegion: 'us-east-1', key, folder: false, expectedProfileId: active.id })).length > 0;
return true;
)",
                         // 2: once the other writer saved the folder, it is picked: the question.
                         R"(
await waitFor('the other writer', () => window.savedBy('docs/changed.txt'), 60000);
window.__AVPROBE_CHOOSE__ = vars.folder;
await (await button('Upload')).click();
(await waitFor('Folder', () => [...document.querySelectorAll('[role=menuitem]')].find((m) => text(m) === 'Folder'))).click();
return await waitFor('the question', () => dialogText().includes('Replace files with the same name?') && dialogText());
)",
                         // 3: once the other writer saved again, replaced; every file's upload ends.
                         R"(
await waitFor('the other writer again', () => window.savedBy('docs/appeared.txt'), 60000);
(await dialogButton('Replace')).click();
const ended = (j) => j.status === 'Completed' || j.status.Failed;
const jobs = await waitFor('the uploads', async () => { const all = await window.__AMBERVAULT__.invoke('list_transfers', {}); return all.length === 3 && all.every(ended) && all; }, 60000);
return Object.fromEntries(jobs.map((j) => [j.key, j.status]));
)",
                     }),
                     {{"endpoint", moto.endpoint()}, {"folder", (work / "docs").string()}});

    ASSERT_TRUE(page.step(0).is_object()) << page.log();
    ASSERT_EQ(page.step(1), true) << page.log();
    put("docs/kept.txt", "old");
    put("docs/changed.txt", "old");
    auto asked = page.step(2);
    ASSERT_TRUE(asked.is_string()) << page.log();
    EXPECT_NE(asked.get<std::string>().find("\"docs\" is already in this folder."), std::string::npos) << asked;
    put("docs/changed.txt", "the other writer's");
    put("docs/appeared.txt", "the other writer's");

    auto statuses = page.step(3);
    ASSERT_TRUE(statuses.is_object()) << page.log();
    EXPECT_EQ(statuses["docs/kept.txt"], "Completed") << statuses;
    EXPECT_TRUE(statuses["docs/changed.txt"].contains("Failed")) << statuses;
    EXPECT_TRUE(statuses["docs/appeared.txt"].contains("Failed")) << statuses;
    EXPECT_EQ(object_text(moto.endpoint(), "folders", "docs/kept.txt"), "new");
    EXPECT_EQ(object_text(moto.endpoint(), "folders", "docs/changed.txt"), "the other writer's");
    EXPECT_EQ(object_text(moto.endpoint(), "folders", "docs/appeared.txt"), "the other writer's");
}

// With the transfer panel open, the settings page's last switch is never under the panel, in
// both languages; on the uploads page the panel keeps to its header, leaving the rows the
// page's height.
TEST(FormsInRealWindow, TheTransferPanelLeavesTheSettingsAndUploadsInTheClear) {
    TempDir work;
    MotoServer& moto = MotoServer::shared();
    moto.reset();
    ASSERT_FALSE(boto3_call(moto.endpoint(), "create_bucket", {{"Bucket", "panel"}}).contains("error"));
    Json files = Json::array();
    for (int i = 0; i < 6; ++i) {
        const auto file = work / ("part-" + std::to_string(i) + ".txt");
        std::ofstream(file) << "part " << i;
        files.push_back(file.string());
    }

    // The settings page as it opens and scrolled to its end: its last switch is clear of the panel
    // both times, and the page area ends left of the panel.
    const char* const settings_in_view = R"(
const main = document.querySelector('main');
await waitFor('the switch', () => document.querySelector(`input[aria-label="${label}"]`));
await painted();
const panel = document.querySelector('[data-component=TransferPanel]');
const toggle = () => document.querySelector(`input[aria-label="${label}"]`).closest('.MuiSwitch-root');
const coveredAtTop = shownUnder(toggle(), panel);
main.scrollTop = main.scrollHeight;
await painted();
return { coveredAtTop, coveredAtEnd: shownUnder(toggle(), panel), areaUnder: main.getBoundingClientRect().right > panel.getBoundingClientRect().left + 1, rows: panel.querySelectorAll('[data-testid=transfer-row]').length };
)";
    PageSession page(work.path(),
                     with_helpers({
                         kConnectProfileStep,
                         // 1: uploads fill the panel; opened; the settings page scrolled to its end.
                         std::string(R"(
const active = await window.__AMBERVAULT__.invoke('get_active_profile', {});
for (const [i, path] of vars.files.entries())
  await window.__AMBERVAULT__.invoke('queue_upload', { bucketName: 'panel', bucketRegion: 'us-east-1', key: 'part-' + i + '.txt', localPath: path, totalBytes: 0, expectedProfileId: active.id });
await waitFor('the uploads done', async () => (await window.__AMBERVAULT__.invoke('list_transfers', {})).filter((j) => j.status === 'Completed').length === vars.files.length, 60000);
const shownPanel = await waitFor('the transfer panel', () => document.querySelector('[data-component=TransferPanel]'));
const expand = shownPanel.querySelector('[aria-label="Expand transfers"]');
if (expand) expand.click();
await waitFor('the panel open', () => shownPanel.querySelectorAll('[data-testid=transfer-row]').length === vars.files.length);
await (await button('Settings')).click();
const label = 'Install updates in the background';
)") + settings_in_view,
                         // 2: the uploads page with the panel.
                         R"(
await wentOn();
await (await button('Transfer queue')).click();
await (await button('Uploads')).click();
await waitFor('the rows', () => document.querySelectorAll('main tbody tr').length >= vars.files.length, 30000);
await painted();
const panel = document.querySelector('[data-component=TransferPanel]');
const rows = [...document.querySelectorAll('main tbody tr')];
return { panelRows: panel.querySelectorAll('[data-testid=transfer-row]').length, coveredRows: rows.filter((r) => shownUnder(r, panel)).length, rows: rows.length };
)",
                         // 3: the settings page in Vietnamese.
                         std::string(R"(
await wentOn();
await (await button('Settings')).click();
await chooseVietnamese();
const label = 'Cài bản cập nhật trong nền';
)") + settings_in_view,
                     }),
                     {{"endpoint", moto.endpoint()}, {"files", files}});

    ASSERT_TRUE(page.step(0).is_object()) << page.log();
    auto settings = page.step(1);
    ASSERT_TRUE(settings.is_object()) << page.log();
    page.screenshot("real-window-settings-with-transfer-panel");
    EXPECT_EQ(settings["rows"], 6) << settings;
    EXPECT_EQ(settings["coveredAtTop"], false) << "the panel covers the switch: " << settings;
    EXPECT_EQ(settings["coveredAtEnd"], false) << "the panel covers the switch: " << settings;
    EXPECT_EQ(settings["areaUnder"], false) << "the page area goes on under the panel: " << settings;
    ASSERT_TRUE(page.go_on());

    auto uploads = page.step(2);
    ASSERT_TRUE(uploads.is_object()) << page.log();
    page.screenshot("real-window-uploads-with-transfer-panel");
    EXPECT_EQ(uploads["panelRows"], 0) << uploads;
    EXPECT_EQ(uploads["coveredRows"], 0) << uploads;
    EXPECT_GE(uploads["rows"].get<int>(), 6) << uploads;
    ASSERT_TRUE(page.go_on());

    auto vietnamese = page.step(3);
    ASSERT_TRUE(vietnamese.is_object()) << page.log();
    page.screenshot("real-window-settings-with-transfer-panel-vi");
    EXPECT_EQ(vietnamese["rows"], 6) << vietnamese;
    EXPECT_EQ(vietnamese["coveredAtTop"], false) << "the panel covers the switch: " << vietnamese;
    EXPECT_EQ(vietnamese["coveredAtEnd"], false) << "the panel covers the switch: " << vietnamese;
}

}  // namespace
}  // namespace av::test
