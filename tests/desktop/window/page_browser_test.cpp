// The storage browser in the real window against moto_server, cross-checked with boto3: paged and
// sorted listings, the text editor's conflict guard, presigned URLs, folder deletion and version
// restore.
#include "boto3_calls.hpp"
#include "moto_server.hpp"
#include "page_session.hpp"
#include "s3_test_client.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace av::test {
namespace {

using namespace std::chrono_literals;

// The page's scripts get this name as vars.bucket, so both sides of a test work on the same
// bucket.
constexpr const char* kBucket = "page-browse";

// The rows of the object table, its row menus and its dialogs.
const char* const kBrowserHelpers = R"(
const scroller = () => document.querySelector('[data-component=ObjectTable] [data-virtuoso-scroller]');
// The key of the n-th row (counted from 1), scrolled into view.
const rowKey = async (n) => {
  const row = await waitFor('row ' + n, () => {
    const found = [...document.querySelectorAll('[data-component=ObjectTable] tbody tr')]
      .find((r) => r.cells.length > 2 && text(r.cells[0]) === String(n));
    if (!found) scroller().scrollTop = Math.max(0, (n - 5) * 40);
    return found;
  });
  return row.cells[2].querySelector('[title]').title;
};
const menuItem = (label) =>
  waitFor(label, () => [...document.querySelectorAll('[role=menuitem]')].find((m) => text(m) === label));
const rowMenu = async (name, item) => {
  await (await button('More actions for ' + name)).click();
  (await menuItem(item)).click();
};
const dialogButton = (label) => waitFor(label, () => [...document.querySelectorAll('[role=dialog] button')]
  .find((b) => text(b) === label && !b.disabled));
// The object's text as the server has it now.
const content = async (key) => {
  const active = await window.__AMBERVAULT__.invoke('get_active_profile', {});
  const got = await window.__AMBERVAULT__.invoke('get_object_content', {
    bucketName: vars.bucket, bucketRegion: 'us-east-1', key, maxBytes: null, expectedProfileId: active.id });
  return got.content;
};
)";

// Puts the helpers ahead of a step's own code. They lean on names the page session must supply,
// such as waitFor, button, text and vars, and so work only inside a step.
std::string browser_step(const std::string& body) { return std::string(kBrowserHelpers) + body; }

// Ties one test to the S3 server, its bucket and the program's working folder. Objects are written
// and checked with boto3 here, past the program, so a fault in the program's own S3 code can't
// hide itself. Declare it before the PageSession it starts: the session runs in work_, which must
// still exist when the session ends.
class BrowserPage {
public:
    // The reset comes first because the server is shared and may still hold the last test's bucket
    // and objects. ADD_FAILURE stands here since gtest's ASSERT macros return from the function,
    // which a constructor doesn't allow; the test is marked failed but runs on.
    BrowserPage() {
        moto_.reset();
        if (boto3_call(moto_.endpoint(), "create_bucket", {{"Bucket", kBucket}}).contains("error"))
            ADD_FAILURE() << "boto3 could not create the bucket";
    }
    // Returns boto3's whole answer unchecked. A caller can take the VersionId from it, as the
    // version test does.
    Json put(const std::string& key, const std::string& body) {
        return boto3_call(moto_.endpoint(), "put_object", {{"Bucket", kBucket}, {"Key", key}, {"Body", body}});
    }
    // A body arrives as base64 under Body_b64. When that key is absent, the answer itself comes
    // back as text, so a comparison fails with the server's error in its message instead of an
    // exception.
    std::string body_of(const std::string& key) {
        auto got = boto3_call(moto_.endpoint(), "get_object", {{"Bucket", kBucket}, {"Key", key}});
        return got.contains("Body_b64") ? unbase64(got["Body_b64"].get<std::string>()) : got.dump();
    }
    // The program with a profile for this server, then `steps`.
    PageSession start(std::vector<std::string> steps, Json vars = Json::object()) {
        // The order matters: the helpers go to the caller's steps first, then the connect step is
        // put in front without them. It becomes step 0, so the caller's first script is read with
        // page.step(1).
        for (auto& s : steps) s = browser_step(s);
        steps.insert(steps.begin(), kConnectProfileStep);
        // Set after the caller's vars are taken, so these two names are reserved: a caller's own
        // endpoint or bucket would be overwritten.
        vars["endpoint"] = moto_.endpoint();
        vars["bucket"] = kBucket;
        return PageSession(work_.path(), steps, vars);
    }
    MotoServer& moto() { return moto_; }

private:
    TempDir work_;
    // The program's one server (each start costs seconds of CPU), emptied for each test.
    MotoServer& moto_ = MotoServer::shared();
};

// Sorting has to cover the whole folder and not just the rows already loaded. A page of 1,000
// names sorted by itself would end with item-0000.txt, the 1-byte object; in the right order row
// 1,000 is item-0100.txt with 51 bytes.
TEST(PageInRealWindow, AFolderOfTwoPagesSortedBySizeDescending) {
    BrowserPage browser;
    // 1,050 objects with the sizes 1 to 1,050 bytes in an order unlike that of their names.
    constexpr int kCount = 1050;
    Json calls = Json::array();
    std::vector<std::pair<int, std::string>> by_size;
    for (int i = 0; i < kCount; ++i) {
        char key[32];
        std::snprintf(key, sizeof key, "many/item-%04d.txt", i);
        // 389 and 1,050 share no factor, so the sizes are a permutation of 1 to 1,050 with no
        // ties: i = 0 gives 1, i = 1 gives 390, i = 2 gives 779, i = 3 wraps round to 118. Without
        // ties, the expected order never depends on how equal sizes are ranked.
        const int size = (i * 389) % kCount + 1;
        by_size.emplace_back(size, key);
        calls.push_back(
            {{"call", "put_object"}, {"args", {{"Bucket", kBucket}, {"Key", key}, {"Body", std::string(size, 'x')}}}});
    }
    // Sent as one batch, not as 1,050 separate calls.
    boto3_calls(browser.moto().endpoint(), calls);
    // Sorting through reverse iterators leaves the largest first: by_size[0] is 1,050 bytes,
    // item-0691.txt.
    std::sort(by_size.rbegin(), by_size.rend());

    auto page = browser.start({R"(
await openFolder('s3://' + vars.bucket + '/many/');
await shown('1,000 items visible');
const size = await waitFor('Size', () => [...document.querySelectorAll('[data-component=ObjectTable] th button')].find((b) => text(b) === 'Size'));
size.click();
await waitFor('sorted by size', () => text(size).includes('↓'));
await shown('1,000 items visible');
const first = await rowKey(1);
await (await button('Load more')).click();
await shown('1,050 items visible');
const keys = { first, last_of_first_page: await rowKey(1000), first_of_second_page: await rowKey(1001), last: await rowKey(1050) };
await rowKey(1);
await painted();
return { keys, more: [...document.querySelectorAll('button')].some((b) => text(b) === 'Load more') };
)"});
    ASSERT_TRUE(page.step(0).is_object());
    auto listed = page.step(1);
    ASSERT_TRUE(listed.is_object());
    const Json& keys = listed["keys"];
    // Rows count from 1 and by_size from 0, so row n is by_size[n - 1]. Rows 1,000 and 1,001 sit
    // on either side of the page break, where a skipped or repeated object would show.
    EXPECT_EQ(keys["first"], by_size[0].second) << listed;
    EXPECT_EQ(keys["last_of_first_page"], by_size[999].second) << listed;
    EXPECT_EQ(keys["first_of_second_page"], by_size[1000].second) << listed;
    EXPECT_EQ(keys["last"], by_size[kCount - 1].second) << listed;
    EXPECT_EQ(listed["more"], false);
    // The script scrolled back to row 1 and waited for painting before it returned, so the picture
    // shows the top of the table.
    page.screenshot("real-window-browser");
}

TEST(PageInRealWindow, AStaleSaveShowsTheConflictAndKeepsTheEdits) {
    BrowserPage browser;
    browser.put("notes/todo.txt", "buy milk\n");
    const std::string kConflict =
        "This object has changed since it was opened. Copy your edits, then reopen it before saving.";

    // The first script makes an ordinary save, which has to succeed. The second waits until the
    // server holds the outside change before it edits again, so its save is sure to be the stale
    // one.
    auto page = browser.start({R"(
await openFolder('s3://' + vars.bucket + '/notes/');
await (await button('Edit todo.txt')).click();
await typeInEditor('milk', 'call home\n');
await (await button('Save Changes')).click();
await waitFor('the saved text', async () => (await content('notes/todo.txt')).includes('call home'));
return { saved: true };
)",
                               R"(
// The test changes the object with boto3 now.
await waitFor('the change from elsewhere', async () => (await content('notes/todo.txt')).includes('changed elsewhere'));
// The save ended the editing; the next edit starts it again.
await (await button('Edit File')).click();
await typeInEditor('call home', 'water plants\n');
await (await button('Save Changes')).click();
await shown(vars.conflict);
await painted();
const lines = editorText();
return { lines, canSaveAgain: [...document.querySelectorAll('button')].some((b) => text(b) === 'Save Changes' && !b.disabled) };
)"},
                              {{"conflict", kConflict}});
    ASSERT_TRUE(page.step(0).is_object());
    ASSERT_TRUE(page.step(1).is_object());
    EXPECT_EQ(browser.body_of("notes/todo.txt"), "call home\nbuy milk\n");
    // This has to follow the check of the first save. The second script is held up until it sees
    // this text, while the editor still has the content it saved before.
    browser.put("notes/todo.txt", "changed elsewhere\n");
    auto conflict = page.step(2);
    ASSERT_TRUE(conflict.is_object());
    const std::string lines = conflict["lines"].get<std::string>();
    // One line from the refused edit, one from the saved edit and one from the original object:
    // the editor must keep its full text and not reload the server's.
    for (const char* edit : {"water plants", "call home", "buy milk"})
        EXPECT_NE(lines.find(edit), std::string::npos) << edit << " is gone from the editor: " << lines;
    // The refused save must not have reached the server either.
    EXPECT_EQ(browser.body_of("notes/todo.txt"), "changed elsewhere\n");
    page.screenshot("real-window-editor-conflict");
}

TEST(PageInRealWindow, APresignedUrlThatCurlFetches) {
    BrowserPage browser;
    browser.put("share/report.csv", "year,total\n2026,42\n");

    auto page = browser.start({R"(
await openFolder('s3://' + vars.bucket + '/share/');
await rowMenu('report.csv', 'Get Presigned URL');
await (await dialogButton('Generate URL')).click();
const url = await waitFor('the URL', async () => { const f = await field('Presigned URL'); return f.value; });
return { url };
)"});
    ASSERT_TRUE(page.step(0).is_object());
    auto made = page.step(1);
    ASSERT_TRUE(made.is_object());
    const std::string url = made["url"].get<std::string>();
    // Fatal, because the URL goes into a shell command next. The question mark at the end of the
    // prefix requires a query, which is where a presigned URL carries its signature.
    ASSERT_TRUE(url.starts_with(browser.moto().endpoint() + "/" + kBucket + "/share/report.csv?")) << url;
    TempDir out;
    // The single quotes keep the shell from splitting the command at an & in the query. With
    // --fail an HTTP error gives a non-zero exit status; without it curl would store the error
    // page and report success.
    const std::string command = "curl -sS --fail -o '" + (out / "got").string() + "' '" + url + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    EXPECT_EQ(read_file(out / "got"), "year,total\n2026,42\n");
}

TEST(PageInRealWindow, DeletingATwoLevelFolderLeavesNothingUnderIt) {
    BrowserPage browser;
    // Two levels below old/ and one sibling outside it, to show that the deletion goes deep enough
    // and no further.
    for (const char* key : {"old/a.txt", "old/deeper/b.txt", "old/deeper/c.txt", "keep/d.txt"}) browser.put(key, key);

    auto page = browser.start({R"(
await openFolder('s3://' + vars.bucket + '/');
await rowMenu('old', 'Delete');
await (await dialogButton('Delete')).click();
await shown('Successfully deleted');
await waitFor('old/ gone', () => ![...document.querySelectorAll('[data-component=ObjectTable] tbody tr')].some((r) => r.innerText.includes('old/')));
return { rows: document.querySelector('[data-component=ObjectTable]').innerText.replace(/\s+/g, ' ') };
)"});
    ASSERT_TRUE(page.step(0).is_object());
    auto deleted = page.step(1);
    ASSERT_TRUE(deleted.is_object());
    auto left = boto3_call(browser.moto().endpoint(), "list_objects_v2", {{"Bucket", kBucket}, {"Prefix", "old/"}});
    // The default of -1 matters: an error answer has no KeyCount, and a default of 0 would let it
    // pass as an empty folder. The listing has no delimiter, so objects under old/deeper/ count
    // too.
    EXPECT_EQ(left.value("KeyCount", -1), 0) << left;
    auto kept = boto3_call(browser.moto().endpoint(), "list_objects_v2", {{"Bucket", kBucket}, {"Prefix", "keep/"}});
    EXPECT_EQ(kept.value("KeyCount", -1), 1) << kept;
}

TEST(PageInRealWindow, VersionHistoryRestoresAnOlderVersion) {
    BrowserPage browser;
    // Versioning must be on before the first put, or that object would get no version ID to
    // restore.
    boto3_call(browser.moto().endpoint(), "put_bucket_versioning",
               {{"Bucket", kBucket}, {"VersioningConfiguration", {{"Status", "Enabled"}}}});
    const std::string first_version = browser.put("docs/plan.txt", "first draft\n").value("VersionId", "");
    browser.put("docs/plan.txt", "second draft\n");

    auto page = browser.start({R"(
await openFolder('s3://' + vars.bucket + '/docs/');
await rowMenu('plan.txt', 'Version history');
await (await button('Select version ' + vars.version)).click();
(await waitFor('the confirmation', () => [...document.querySelectorAll('[role=dialog] label')]
  .find((l) => text(l).startsWith('Create a new current version')))).click();
await (await dialogButton('Restore selected version')).click();
await shown('Version restore queued');
return { queued: true };
)"},
                              {{"version", first_version}});
    ASSERT_TRUE(page.step(0).is_object());
    ASSERT_TRUE(page.step(1).is_object());
    // The restore runs as a transfer: the current version follows once it is done.
    std::string current;
    // The wait sits in the loop's increment, so a match breaks out without a last sleep. After 60
    // seconds current still holds the last body read, which the check below then prints.
    for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(200ms))
        if ((current = browser.body_of("docs/plan.txt")) == "first draft\n") break;
    EXPECT_EQ(current, "first draft\n");
    auto versions =
        boto3_call(browser.moto().endpoint(), "list_object_versions", {{"Bucket", kBucket}, {"Prefix", "docs/"}});
    // Two puts and the restore make three: restoring adds the old text as a new current version
    // and removes none of the others.
    EXPECT_EQ(versions["Versions"].size(), 3u) << versions;
}

}  // namespace
}  // namespace av::test
