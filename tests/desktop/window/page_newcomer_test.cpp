// What a new user meets first in the real window, typed on the display's keyboard where a person
// would use keys: the settings page's Updates section follows the updater, a failed connection test
// explains itself beside its chip, a search counts in words, Enter submits a dialog of one field,
// Escape closes a clean one, Ctrl+S saves in the editor and leaves edit mode, sizes and the
// select-all box are drawn whole, properties show local times, an upload onto a taken name says so
// in words, and the transfer panel keeps clear of the rows' actions and stays hidden once hidden.
#include "boto3_calls.hpp"
#include "moto_server.hpp"
#include "page_session.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace av::test {
namespace {

// Reaches the scripts as vars.bucket, so the set-up calls in C++ and the steps in the page work on
// the same bucket.
constexpr const char* kNewcomerBucket = "newcomer";

// Two scripts run one after the other in one window. The first leaves Settings open and the second
// begins with wentOn(), so each result can be read and its picture taken before the page moves on.
TEST(NewcomerInRealWindow, UpdatesAndAFailedConnectionTestExplainThemselves) {
    // Declared before the session, so it is destroyed after it and the folder outlives the window
    // that uses it.
    TempDir work;
    // Nothing listens here: the connection test is refused.
    const std::string endpoint = "http://127.0.0.1:" + std::to_string(free_loopback_port());
    // The first script reads the section only after the version reported by update_status is
    // shown, and collapses its white space so that line breaks cannot split a searched phrase. The
    // second waits for an error-coloured alert, then for alert and chip to lie inside the dialog's
    // scrolling area with one pixel of tolerance: a bottom edge 0.5 px past the area passes, 2 px
    // does not.
    PageSession page(work.path(),
                     {R"(
await (await button('Go in')).click();
await (await button('Settings')).click();
const state = await window.__AMBERVAULT__.invoke('update_status', {});
await shown('Version ' + state.current_version);
const section = await waitFor('the Updates section', () => {
  const heading = [...document.querySelectorAll('h6')].find((h) => text(h) === 'Updates');
  return heading && heading.parentElement;
});
section.scrollIntoView({ block: 'start' });
await painted();
return { section: section.innerText.replace(/\s+/g, ' ') };
)",
                      R"(
await wentOn();
await (await button('Connect with S3 keys')).click();
await (await button('Create profile')).click();
await fillProfileForm(vars.endpoint);
await (await button('Test connection')).click();
const alert = await waitFor('the explanation', () => [...document.querySelectorAll('[role=dialog] [role=alert]')].find((a) => /colorError|standardError/.test(a.className)), 60000);
const area = alert.closest('.MuiDialogContent-root');
const chip = await waitFor('the chip', () => [...document.querySelectorAll('[role=dialog] .MuiChip-root')].find((c) => text(c) === 'Failed'));
const inView = (el) => { const a = area.getBoundingClientRect(); const b = el.getBoundingClientRect(); return b.top >= a.top - 1 && b.bottom <= a.bottom + 1; };
await waitFor('the explanation in view', () => inView(alert) && inView(chip), 10000);
await painted();
return { explanation: text(alert), chip: inView(chip) };
)"},
                     {{"endpoint", endpoint}});

    // A step that failed gives no object, so this stops the test with the page's log before the
    // result is indexed.
    auto updates = page.step(0);
    ASSERT_TRUE(updates.is_object()) << page.log();
    // Taken before go_on(), which releases the second script to leave Settings.
    page.screenshot("real-window-settings-updates");
    ASSERT_TRUE(page.go_on());
    const std::string section = updates["section"].get<std::string>();
    // The absence of this sentence would also hold for an empty section, so the next two checks
    // require the updater's own controls to be there.
    EXPECT_EQ(section.find("only available in the desktop app"), std::string::npos) << section;
    EXPECT_NE(section.find("Check Now"), std::string::npos) << section;
    EXPECT_NE(section.find("Download updates automatically"), std::string::npos) << section;

    auto test = page.step(1);
    ASSERT_TRUE(test.is_object()) << page.log();
    page.screenshot("real-window-profile-test-failed");
    // Only the beginning is compared, so the explanation may go on with further detail.
    EXPECT_TRUE(test["explanation"].get<std::string>().starts_with(
        "Connection failed: Could not reach the endpoint. Please verify the endpoint URL is correct"))
        << test;
    // Measured again after the last paint, so a chip that was in view and then moved out by a late
    // layout change gives false.
    EXPECT_TRUE(test["chip"].get<bool>()) << test;
}

// Controls of the storage browser: the row menus and the open dialog.
const char* const kNewcomerHelpers = R"(
const menuItem = (label) => waitFor(label, () => [...document.querySelectorAll('[role=menuitem]')].find((m) => text(m) === label));
const dialog = () => document.querySelector('[role=dialog]');
const closeDialog = async () => {
  (await waitFor('the close button', () => [...document.querySelectorAll('[role=dialog] button')].find((b) => (b.getAttribute('aria-label') || '').toLowerCase() === 'close' && !b.disabled))).click();
  await waitFor('the dialog closed', () => !dialog());
};
// The field that a key typed next goes into.
const focusField = async (label) => { const input = await field(label); input.focus(); input.select(); return document.activeElement === input; };
)";

// Each step declares its own constants and sees none from another step, so the helpers are put in
// front of every body that needs them.
std::string newcomer_step(const std::string& body) { return std::string(kNewcomerHelpers) + body; }

// Page and test take turns. A script ends with the wanted control focused, the test presses keys
// on the display, and the next script first waits for what those keys should have caused. Results
// must therefore be read in step order, each before the keys that follow it, or a key could arrive
// before its field has the focus.
TEST(NewcomerInRealWindow, KeysSizesAndTheTransferPanelInTheBrowser) {
    TempDir work;
    MotoServer& moto = MotoServer::shared();
    // The server is shared between tests, so it is emptied before anything is created. A bucket
    // left over from another test would change the "in 1 bucket" that the search is expected to
    // report.
    moto.reset();
    ASSERT_FALSE(boto3_call(moto.endpoint(), "create_bucket", {{"Bucket", kNewcomerBucket}}).contains("error"));
    // The body is 11 bytes, ten characters and a newline. The size cell is later expected to read
    // "11 B", and the text typed in the editor lands after that newline.
    ASSERT_FALSE(boto3_call(moto.endpoint(), "put_object",
                            {{"Bucket", kNewcomerBucket}, {"Key", "notes.txt"}, {"Body", "first line\n"}})
                     .contains("error"));
    // Small enough to end at once, so that the panel lists a finished upload.
    const auto upload = work / "photo.bin";
    // The unnamed stream closes at the end of this statement, so all 32 bytes are on disk before
    // the page queues the file.
    std::ofstream(upload, std::ios::binary) << std::string(32, 'p');

    // The connecting step takes index 0, so the body marked 1 below is page.step(1), and so on. A
    // step inserted in the middle shifts the later indexes.
    std::vector<std::string> steps = {kConnectProfileStep};
    for (const char* body : {
             // 1: a search over the only bucket, counted in words; then a new bucket's name, then Enter.
             R"(
const search = await field('Search files in all buckets…');
search.focus();
await type('Search files in all buckets…', 'notes');
search.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
const found = (await waitFor('the search to end', () => document.body.innerText.match(/\d+ files? found in \d+ buckets?/), 60000))[0];
await (await button('Home')).click();
await (await button('List All Buckets')).click();
await (await button('Create bucket')).click();
await type('Bucket name', 'made-with-enter');
return { found, focused: await focusField('Bucket name') };
)",
             // 2: the dialog is gone and the bucket is there; into the first bucket, a new folder's name, then Enter.
             R"(
await waitFor('the dialog closed', () => !dialog());
const buckets = await window.__AMBERVAULT__.invoke('list_buckets_with_regions', { expectedProfileId: (await window.__AMBERVAULT__.invoke('get_active_profile', {})).id });
await (await button('Home')).click();
await openFolder('s3://' + vars.bucket + '/', 'notes.txt');
await (await button('New Folder')).click();
await type('Folder Name', 'made-with-enter');
return { buckets: buckets.map((b) => b.name), focused: await focusField('Folder Name') };
)",
             // 3: the folder is listed; the file's new name, then Enter.
             R"(
await waitFor('the new folder', () => listedRow('made-with-enter/'));
await (await button('More actions for notes.txt')).click();
(await menuItem('Rename')).click();
await type('New Name', 'renamed.txt');
return await focusField('New Name');
)",
             // 4: renamed; a dialog with nothing typed in it, for Escape.
             R"(
await waitFor('the renamed file', () => listedRow('renamed.txt'), 30000);
await (await button('New Folder')).click();
await waitFor('the dialog', () => dialog());
return true;
)",
             // 5: Escape closed it. Sizes on one line and the select-all box drawn whole; then the editor.
             R"(
await waitFor('the dialog closed by Escape', () => !dialog(), 10000);
const row = listedRow('renamed.txt');
const sizeCell = [...row.cells].find((c) => /\d+(\.\d+)? B$/.test(text(c)));
const range = document.createRange();
range.selectNodeContents(sizeCell);
const head = document.querySelector('[data-component=ObjectTable] thead input[type=checkbox]');
const box = head.getBoundingClientRect();
const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
const cell = head.closest('th').getBoundingClientRect();
const checks = {
  size: text(sizeCell),
  lines: new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top))).size,
  selectAllHit: hit === head || head.parentElement.contains(hit),
  selectAllInside: box.left >= cell.left - 1 && box.right <= cell.right + 1,
};
await painted();
await (await button('More actions for renamed.txt')).click();
(await menuItem('Edit')).click();
const editor = await waitFor('the editor', () => document.querySelector('[role=dialog] .monaco-editor textarea'), 60000);
editor.focus();
return checks;
)",
             // 6: typed and saved with Ctrl+S; the editor is back to reading.
             R"(
await shown('File Saved', 30000);
const active = await window.__AMBERVAULT__.invoke('get_active_profile', {});
const got = await window.__AMBERVAULT__.invoke('get_object_content', { bucketName: vars.bucket, bucketRegion: 'us-east-1', key: 'renamed.txt', maxBytes: null, expectedProfileId: active.id });
await button('Edit File');
await painted();
const labels = [...dialog().querySelectorAll('button')].map(text);
return { content: got.content, editing: labels.includes('Save Changes') };
)",
             // 7: properties in local time; then an upload fills the transfer panel.
             R"(
await wentOn();
await closeDialog();
await (await button('More actions for renamed.txt')).click();
(await menuItem('Properties')).click();
const properties = await waitFor('the properties', () => dialog() && dialog().innerText.includes('Modified') && dialog());
await painted();
const shownText = properties.innerText.replace(/\s+/g, ' ');
await closeDialog();
const active = await window.__AMBERVAULT__.invoke('get_active_profile', {});
await window.__AMBERVAULT__.invoke('queue_upload', { bucketName: vars.bucket, bucketRegion: 'us-east-1', key: 'photo.bin', localPath: vars.upload, totalBytes: 0, expectedProfileId: active.id });
const panel = await waitFor('the transfer panel', () => document.querySelector('[data-component=TransferPanel]'), 30000);
await waitFor('the upload listed', () => listedRow('photo.bin'), 30000);
// An upload onto a name that is taken fails, saying so in words.
await window.__AMBERVAULT__.invoke('queue_upload', { bucketName: vars.bucket, bucketRegion: 'us-east-1', key: 'renamed.txt', localPath: vars.upload, totalBytes: 0, expectedProfileId: active.id });
const failed = await waitFor('the refused upload', async () => (await window.__AMBERVAULT__.invoke('list_transfers', {})).find((j) => j.key === 'renamed.txt' && j.status && j.status.Failed), 60000);
const expand = panel.querySelector('[aria-label="Expand transfers"]');
if (expand) expand.click();
const refusal = await waitFor('the refusal in the panel', () => [...document.querySelectorAll('[data-component=TransferPanel] [data-testid=transfer-row]')].find((r) => r.innerText.includes(failed.status.Failed)));
// The last row's actions scroll clear of the panel.
const main = document.querySelector('main');
main.scrollTop = main.scrollHeight;
document.querySelector('[data-component=ObjectTable] [data-virtuoso-scroller]').scrollTop = 1e6;
await painted();
const rows = [...document.querySelectorAll('[data-component=ObjectTable] tbody tr')];
const last = rows[rows.length - 1].querySelector('button[aria-label^="More actions"]').getBoundingClientRect();
const over = panel.getBoundingClientRect();
const covered = last.bottom > over.top && last.top < over.bottom && last.right > over.left && last.left < over.right;
return { properties: shownText, local: /Modified \d+\/\d+\/\d+, \d+:\d\d:\d\d [AP]M/.test(shownText), covered, refusal: refusal.innerText.replace(/\s+/g, ' ') };
)",
             // 8: hidden, and remembered for the next start.
             R"(
await wentOn();
(await button('Hide transfers')).click();
await waitFor('the panel hidden', () => !document.querySelector('[data-component=TransferPanel]'));
await painted();
return JSON.parse(localStorage.getItem('ambrel-data-transfer-panel') || '{}');
)",
         })
        steps.push_back(newcomer_step(body));
    // The scripts read these values as vars.endpoint, vars.bucket and vars.upload.
    PageSession page(work.path(), steps,
                     {{"endpoint", moto.endpoint()}, {"bucket", kNewcomerBucket}, {"upload", upload.string()}});

    ASSERT_TRUE(page.step(0).is_object()) << page.log();
    auto bucket = page.step(1);
    ASSERT_TRUE(bucket.is_object()) << page.log();
    // The script's pattern accepts singular and plural, so "1 files found in 1 buckets" would end
    // its wait too; the exact wording is decided here.
    EXPECT_EQ(bucket["found"], "1 file found in 1 bucket");
    // Stops the test here, because a Return pressed without this focus would go to some other
    // control.
    ASSERT_EQ(bucket["focused"], true) << "the bucket name field has no focus";
    // No go_on() is needed around this picture: the next script waits for the dialog to close,
    // which only the Return below brings about.
    page.screenshot("real-window-create-bucket-typed");
    ASSERT_TRUE(page.press_keys({"Return"}));

    auto folder = page.step(2);
    ASSERT_TRUE(folder.is_object()) << page.log();
    // The names come from the backend's own listing, so a dialog that closed without creating the
    // bucket does not pass.
    EXPECT_NE(folder["buckets"].dump().find("made-with-enter"), std::string::npos) << folder;
    ASSERT_EQ(folder["focused"], true);
    // Creates the folder; step 3 goes on once the row "made-with-enter/" is listed.
    ASSERT_TRUE(page.press_keys({"Return"}));

    // This step returns the focus check itself, not an object, so a failed step and a missing
    // focus both stop the test here.
    ASSERT_EQ(page.step(3), true) << page.log();
    ASSERT_TRUE(page.press_keys({"Return"}));

    ASSERT_EQ(page.step(4), true) << page.log();
    // The dialog was opened and nothing typed, so it has no input to lose. Step 5 gives it ten
    // seconds to close.
    ASSERT_TRUE(page.press_keys({"Escape"}));

    auto drawn = page.step(5);
    ASSERT_TRUE(drawn.is_object()) << page.log();
    // The measurements were taken before this step opened the editor, so the picture shows a later
    // state than the values checked below.
    page.screenshot("real-window-browser-keys");
    EXPECT_EQ(drawn["size"], "11 B") << drawn;
    // Counts the distinct rounded tops of the text's rectangles. Tops of 100.2 and 100.4 both
    // round to 100 and make one line; "11" wrapped above "B" would make two.
    EXPECT_EQ(drawn["lines"], 1) << drawn;
    // The element found at the centre of the box must be the checkbox or part of its wrapper, so
    // anything drawn over it fails.
    EXPECT_TRUE(drawn["selectAllHit"].get<bool>()) << drawn;
    EXPECT_TRUE(drawn["selectAllInside"].get<bool>()) << drawn;
    // The order matters: Control+End puts the caret after the final newline, so the x gets a line
    // of its own wherever the caret stood before, and the save comes last to include it.
    ASSERT_TRUE(page.press_keys({"Control_L+End", "x", "Control_L+s"}));

    auto saved = page.step(6);
    ASSERT_TRUE(saved.is_object()) << page.log();
    page.screenshot("real-window-editor-saved");
    // Read back from the bucket through the backend, not from the editor, so it proves what was
    // stored.
    EXPECT_EQ(saved["content"], "first line\nx") << saved;
    // The script looks for "Save Changes" only after the "Edit File" button has appeared and the
    // page has been painted, so a button still on its way out is not mistaken for edit mode.
    EXPECT_FALSE(saved["editing"].get<bool>()) << "the editor stayed in edit mode after the save";
    // Step 7 starts by closing the editor, so it is held until the picture above is taken.
    ASSERT_TRUE(page.go_on());

    // This step queues two uploads: photo.bin, which fills the panel, then the same file under the
    // taken key renamed.txt, which must end as Failed. It then scrolls page and table to their
    // ends, where the last row comes nearest to the panel, and measures.
    auto panel = page.step(7);
    ASSERT_TRUE(panel.is_object()) << page.log();
    page.screenshot("real-window-transfer-panel");
    // Step 8 may hide the panel while the checks below run, since they use only values already
    // returned.
    ASSERT_TRUE(page.go_on());
    // The local time as the list shows it comes first; the exact stored time may follow it.
    EXPECT_TRUE(panel["local"].get<bool>()) << "no local time in the properties: " << panel["properties"];
    // Covered means that the rectangles overlap both across and down. With the panel's top at 720,
    // a button ending at 720 is clear, while one ending at 730 is covered if they also share some
    // width.
    EXPECT_FALSE(panel["covered"].get<bool>()) << "the transfer panel covers the last row's actions";
    const std::string refusal = panel["refusal"].get<std::string>();
    EXPECT_NE(refusal.find("An object named renamed.txt is already in this folder; nothing was overwritten."),
              std::string::npos)
        << refusal;
    // The sentence above could be shown with the storage service's raw error code beside it, so
    // the code's absence is checked separately.
    EXPECT_EQ(refusal.find("PreconditionFailed"), std::string::npos) << refusal;

    // The script returns what the page keeps in local storage, not what is on screen, since that
    // is what a later start can read.
    auto hidden = page.step(8);
    page.screenshot("real-window-transfer-panel-hidden");
    // With nothing stored the script returns an empty object, and the default of false then fails
    // the check instead of throwing on a missing key.
    EXPECT_EQ(hidden.value("hidden", false), true) << hidden;
}

}  // namespace
}  // namespace av::test
