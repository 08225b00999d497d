// The backup page in the real window with the real back end and the engines the build placed
// beside the program: a plan made in the plan editor and run, its relative times moving on by
// themselves, an encrypted plan with its key file and a restore from it, a PostgreSQL plan checked
// and run, a connection test against sshd, and a run to a server that is down. The page is used
// through its visible texts; the shell's folder and file dialogs are answered by the probe module.
#include "database_peers.hpp"
#include "moto_server.hpp"
#include "page_session.hpp"
#include "sftp_peer.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>

namespace av::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Finding controls inside one part of the page, answering the shell's dialogs, and the plan editor.
const char* const kBackupHelpers = R"(
const inside = (selector, label) => waitFor(label + ' in ' + selector, () => {
  const root = document.querySelector(selector);
  return root && [...root.querySelectorAll('button, [role=button]')].find((b) =>
    (text(b) === label || b.getAttribute('aria-label') === label) && !b.disabled);
});
const tab = (label) => waitFor('tab ' + label, () => [...document.querySelectorAll('[role=tab]')].find((t) => text(t).startsWith(label)));
// A check box or radio button by its label, or by one line of a label with a caption.
const labelled = (label) => waitFor(label, () => [...document.querySelectorAll('label')].find((l) =>
  text(l) === label || [...l.querySelectorAll('.MuiTypography-root')].some((line) => text(line) === label)));
// The probe answers the next file or folder dialog with this path.
const answerDialog = (path) => { window.__AVPROBE_CHOOSE__ = path; };
const select = async (label, option) => {
  const box = await field(label);
  box.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
  (await waitFor(option, () => [...document.querySelectorAll('[role=option]')].find((o) => text(o) === option))).click();
  await waitFor(label + ' set', () => text(box) === option);
};
const openBackupPage = async () => {
  await (await button('Go in')).click();
  await (await button('Backup & sync')).click();
  await shown('Backup & recovery');
};
// A new plan from one folder of this computer to another; `shape` sets how it is kept.
const createPlan = async (name, shape) => {
  await (await button('New plan')).click();
  await shown('New backup plan');
  await type('Plan name', name);
  answerDialog(vars.source);
  await (await inside('[role=dialog]', 'Choose folder')).click();
  await shown(vars.source);
  answerDialog(vars.destination);
  await (await inside('[data-destination="1"]', 'Choose folder')).click();
  await shown(vars.destination);
  await shape();
  await (await inside('[role=dialog]', 'Create plan')).click();
  await shown(name + ' saved');
  await waitFor('the plan card', () => document.querySelector('[data-plan]'));
};
const card = () => document.querySelector('[data-plan]');
// Runs the plan's only destination and gives the progress captions seen on the way.
const runToTheEnd = async () => {
  (await inside('[data-plan]', 'Run now')).click();
  const captions = [];
  await waitFor('the run to end', () => {
    const bar = card().querySelector('[role=progressbar]');
    if (bar) {
      const caption = bar.parentElement.innerText.trim();
      const seen = (bar.getAttribute('aria-valuenow') || '') + ' ' + caption;
      if (caption && captions[captions.length - 1] !== seen) captions.push(seen);
      return false;
    }
    const statuses = [...card().querySelectorAll('.MuiChip-root')].map(text);
    return !statuses.includes('Running') && statuses.some((s) => /^(Completed|Failed|Cancelled|Skipped|Stopped)/.test(s));
  }, 180000);
  return captions;
};
// The page's clock, moved by the test instead of waiting: Date.now runs `skew` seconds ahead, and
// the half-minute timers that redraw relative times fire at once when it moves. Installed before
// the backup page starts its timer.
const installClock = () => {
  const clock = { skew: 0, timers: new Map() };
  const now = Date.now.bind(Date);
  const set = window.setInterval.bind(window);
  const clear = window.clearInterval.bind(window);
  Date.now = () => now() + clock.skew * 1000;
  window.setInterval = (callback, ms, ...rest) => {
    const id = set(callback, ms, ...rest);
    if (ms === 30000) clock.timers.set(id, callback);
    return id;
  };
  window.clearInterval = (id) => { clock.timers.delete(id); clear(id); };
  clock.advance = (seconds) => { clock.skew += seconds; for (const callback of clock.timers.values()) callback(); };
  window.__clock = clock;
};
const statusTable = () => document.querySelector('table[aria-label="3-2-1 status"]');
const historyRuns = async (count) => {
  (await tab('History')).click();
  await waitFor(count + ' finished runs', () => [...document.querySelectorAll('[data-run]')].filter((r) => !r.innerText.includes('Running')).length >= count, 120000);
  return [...document.querySelectorAll('[data-run]')].map((r) => r.innerText.replace(/\s+/g, ' '));
};
)";

// The helpers are const declarations put in front of a step's own script, so a step can use them
// without an earlier one having defined them. Whatever has to outlive a step goes on window
// instead, as installClock() does with __clock.
std::string backup_step(const std::string& body) { return std::string(kBackupHelpers) + body; }

// The list is taken by value because each script is rewritten in place. A script's position in it
// is the number later passed to page.step(), and the entries of `vars` are what the scripts read
// as vars.source, vars.destination and so on.
PageSession backup_page(const fs::path& work, std::vector<std::string> steps, const Json& vars) {
    for (auto& s : steps) s = backup_step(s);
    return PageSession(work, steps, vars);
}

// The stream is a temporary, so it is flushed and closed at the end of the statement and the file
// is complete before a page or a run looks at it. Binary mode and the string's own length keep
// zero bytes from block() intact.
void write_bytes(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

// Every file under `root` by its relative path, with its content.
std::map<std::string, std::string> tree_of(const fs::path& root) {
    // Keys are paths such as "album 0/img-0.raw", sorted by the map, so comparing two results with
    // == checks names and contents in one go. Folders get no entry, which means an empty folder
    // makes no difference to a comparison.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file()) files[fs::relative(entry.path(), root).string()] = read_file(entry.path());
    return files;
}

// Content no two files share, so a file copied under the wrong name is seen.
std::string block(std::size_t size, int seed) {
    // The same size and seed give the same bytes again, so expected content can be rebuilt or kept
    // for comparison. Seeds differ by a multiple of 7919 in the start state: seed 1 starts at
    // 2463534242 + 7919 = 2463542161.
    std::string out(size, '\0');
    std::uint32_t state = 2463534242u + std::uint32_t(seed) * 7919u;
    for (auto& c : out) {
        // One xorshift round per byte, of which the low eight bits are kept. A state of zero would
        // stay zero for good; a nonzero state does not reach it, since each of the three shifts
        // can be undone. The small seeds used here start well away from zero.
        state ^= state << 13, state ^= state >> 17, state ^= state << 5;
        c = char(state);
    }
    return out;
}

// Follows one plan through three scripts in the same page: make it, run it, then look at its times
// after the page's clock was moved. The page must not be reloaded in between, because the replaced
// clock and the timers it caught live on window.
TEST(BackupPageInRealWindow, AFolderPlanRunsWithMovingProgressAndItsFilesArrive) {
    TempDir work;
    const auto source = work / "photos";
    const auto destination = work / "usb";
    // Ten MiB at the slowest bandwidth setting (1 MB/s): long enough to see the progress move.
    for (int i = 0; i < 10; ++i)
        write_bytes(source / ("album " + std::to_string(i / 4)) / ("img-" + std::to_string(i) + ".raw"),
                    block(1 << 20, i));
    // The eleventh file. i / 4 puts images 0 to 3 in "album 0", 4 to 7 in "album 1", and 8 and 9
    // in "album 2"; with this one at the top that makes the "11 copied" expected from the history.
    write_bytes(source / "notes.txt", "kept as it is\n");
    // Starts out empty, so whatever tree_of() finds here afterwards was written by the run.
    fs::create_directories(destination);

    // installClock() comes first in the first script because it can catch only timers set after it
    // replaced setInterval. The last script opens with wentOn(), the counterpart of the go_on()
    // call below, so that the history stays on screen for its screenshot.
    auto page = backup_page(work.path(),
                            {R"(
installClock();
await openBackupPage();
await shown('No backup plans yet');
await createPlan('Photos', async () => {
  (await labelled('A new dated folder for each run')).click();
  await select('Bandwidth', '1 MB/s');
});
return { card: card().innerText.replace(/\s+/g, ' ') };
)",
                             R"(
const captions = await runToTheEnd();
await painted();
return { captions, card: card().innerText.replace(/\s+/g, ' '), history: await historyRuns(1) };
)",
                             // Half an hour later by the page's clock, without a reload: the times moved.
                             R"(
await wentOn();
(await tab('Plans')).click();
await waitFor('the plan card', () => card());
const before = { card: card().innerText.replace(/\s+/g, ' '), table: statusTable().innerText.replace(/\s+/g, ' ') };
window.__clock.advance(31 * 60);
await waitFor('the times to move', () => card().innerText.includes('31 minutes ago') && statusTable().innerText.includes('31 minutes ago'), 10000);
await painted();
return { timers: window.__clock.timers.size, before, card: card().innerText.replace(/\s+/g, ' '), table: statusTable().innerText.replace(/\s+/g, ' ') };
)"},
                            {{"source", source.string()}, {"destination", destination.string()}});

    // The shape is asserted before any member is read. A script hands back its object on its last
    // line, so anything else means that one of its waits or clicks did not succeed.
    auto created = page.step(0);
    ASSERT_TRUE(created.is_object());
    const std::string card = created["card"].get<std::string>();
    EXPECT_NE(card.find("Not run yet."), std::string::npos) << card;
    EXPECT_NE(card.find("Files as they are · copy"), std::string::npos) << card;

    // The limit outlasts the 180 seconds that runToTheEnd() gives the run itself, so a run that
    // hangs is ended by the script's own wait.
    auto ran = page.step(1, 240s);
    ASSERT_TRUE(ran.is_object());
    page.screenshot("real-window-backup-history");
    // The bar moved: captions with sizes done of the total, more than one of them.
    std::set<std::string> sized;
    // runToTheEnd() puts the bar's aria-valuenow in front of its caption, so two entries differ
    // when either the value or the text moved. Captions without " of " carry no total and are left
    // out, and the set drops repeats.
    for (const auto& c : ran["captions"])
        if (c.get<std::string>().find(" of ") != std::string::npos) sized.insert(c.get<std::string>());
    EXPECT_GE(sized.size(), 2u) << ran["captions"];
    EXPECT_NE(ran["card"].get<std::string>().find("Completed"), std::string::npos) << ran["card"];
    // historyRuns(1) waits for at least one finished run but returns every row it finds, so this
    // also catches a second run that nobody asked for. It guards the index below as well.
    ASSERT_EQ(ran["history"].size(), 1u) << ran["history"];
    const std::string run = ran["history"][0].get<std::string>();
    // The script collapsed all white space to single spaces, which is why text from several
    // elements of the row can be matched as one line here.
    EXPECT_TRUE(run.starts_with("Completed Photos → This computer · " + destination.string())) << run;
    EXPECT_NE(run.find("Run by hand"), std::string::npos) << run;
    EXPECT_NE(run.find("11 copied"), std::string::npos) << run;
    // Equal maps mean the same relative paths with the same bytes, nothing missing and nothing
    // extra. As block() gives each image its own content, two swapped files would show up too.
    EXPECT_EQ(tree_of(destination), tree_of(source));
    // Lets the last script go on, once the history has been photographed and checked; that script
    // switches to another tab straight away.
    ASSERT_TRUE(page.go_on());

    auto later = page.step(2);
    ASSERT_TRUE(later.is_object()) << page.log();
    page.screenshot("real-window-backup-times-moved");
    // Counts the 30000 ms intervals that installClock() caught and that were not cleared since.
    // advance() calls just these, so with none of them the clock would move without anything being
    // redrawn by it.
    EXPECT_GE(later["timers"].get<int>(), 1) << "no half-minute timer redraws the backup page's times";
    // The card and the 3-2-1 table are checked separately, each before and after the move. Without
    // the look at the earlier text, a part that had never said "just now" would pass the second
    // check for the wrong reason.
    for (const char* part : {"card", "table"}) {
        EXPECT_NE(later["before"][part].get<std::string>().find("just now"), std::string::npos) << later["before"];
        EXPECT_EQ(later[part].get<std::string>().find("just now"), std::string::npos) << later;
    }
}

// Runs an encrypted plan, saves its key file and restores the snapshot in four scripts on one
// page. Between the run and the restore the test deletes a source file, so the copy found at the
// end can have come only from the backup.
TEST(BackupPageInRealWindow, AnEncryptedPlanWarnsUntilItsKeyFileIsSavedAndRestoresADeletedFile) {
    TempDir work;
    const auto source = work / "ledger";
    const auto destination = work / "vault";
    const auto keys = work / "keys";
    const auto restored = work / "restored";
    // 307,200 generated bytes and a 16-byte text mark, 307,216 in all. A restore that stops early
    // loses the mark, and the zero bytes inside would show up any handling that takes the content
    // for text.
    const std::string invoice = block(300 * 1024, 7) + "\nend of invoice\n";
    write_bytes(source / "2026" / "invoice 0042.pdf", invoice);
    write_bytes(source / "accounts.csv", "name,total\nrent,1200\n");
    // These folders have to be empty at the start: the key folder is later expected to hold
    // exactly one file, and the restore dialog accepts only an empty target.
    for (const auto& dir : {destination, keys, restored}) fs::create_directories(dir);

    // Also passed to the page as vars.warning. One script waits for this text to appear on the
    // card and the next for it to go, so both depend on the same spelling as the program's.
    const std::string kWarning = "Save the key file of this encrypted backup and keep it offline.";
    // The third script waits in wentOn() for the test; the fourth has no such wait. Nothing that
    // the restore needs may therefore be left for the test to do after it has read the third
    // script's result.
    auto page = backup_page(work.path(),
                            {R"(
await openBackupPage();
await createPlan('Ledger', async () => { (await labelled('Encrypted snapshots')).click(); });
return { card: card().innerText.replace(/\s+/g, ' ') };
)",
                             R"(
await runToTheEnd();
await waitFor('the key-file warning', () => card().innerText.includes(vars.warning));
await painted();
return { card: card().innerText.replace(/\s+/g, ' ') };
)",
                             R"(
await wentOn();
answerDialog(vars.keys + '/');
(await inside('[data-plan]', 'Save key file')).click();
await shown('Key file saved. Keep it offline, apart from this computer.');
await waitFor('the warning gone', () => !card().innerText.includes(vars.warning));
// The 3-2-1 table's mark for a second copy: its tooltip says what the mark says.
const secondCopy = await waitFor('the second-copy mark', () => document.querySelector('[aria-label="Second copy: no"], [aria-label="Second copy: yes"]'));
return { card: card().innerText.replace(/\s+/g, ' '), secondCopy: secondCopy.getAttribute('aria-label'),
         secondCopyTip: secondCopy.parentElement.getAttribute('aria-label') };
)",
                             R"(
// An earlier look at the plan's own history leaves its filter set.
(await inside('[data-plan]', 'History')).click();
await shown('Plan: Ledger');
(await tab('Restore')).click();
const repository = await waitFor('the repository', () => document.querySelector('[data-repository]'));
await waitFor('the key file date', () => repository.innerText.includes('Key file saved'));
const keyLine = repository.innerText.replace(/\s+/g, ' ');
(await inside('[data-repository]', 'Restore')).click();
await shown('Restore an encrypted backup');
await waitFor('the snapshot', () => document.querySelector('[role=dialog] .Mui-selected'));
// A folder with files in it is refused; the refusal goes once an empty one is chosen.
const dialogText = () => (document.querySelector('[role=dialog]') || document.body).innerText;
answerDialog(vars.source);
await (await inside('[role=dialog]', 'Choose folder')).click();
await waitFor('the full folder chosen', () => dialogText().includes(vars.source));
(await inside('[role=dialog]', 'Restore')).click();
await waitFor('the refusal', () => dialogText().includes('Choose an empty folder to restore into'));
answerDialog(vars.restored);
await (await inside('[role=dialog]', 'Choose folder')).click();
await waitFor('the empty folder chosen', () => dialogText().includes(vars.restored));
const refusalKept = dialogText().includes('Choose an empty folder to restore into');
await painted();
(await inside('[role=dialog]', 'Restore')).click();
await shown('Restore started. Follow it here and in History.');
return { history: await historyRuns(2), keyLine, refusalKept, planFilter: document.body.innerText.includes('Plan: Ledger') };
)"},
                            {{"source", source.string()},
                             {"destination", destination.string()},
                             {"keys", keys.string()},
                             {"restored", restored.string()},
                             {"warning", kWarning}});

    auto created = page.step(0);
    ASSERT_TRUE(created.is_object());
    EXPECT_NE(created["card"].get<std::string>().find("Encrypted snapshots"), std::string::npos) << created;

    auto ran = page.step(1, 240s);
    ASSERT_TRUE(ran.is_object());
    // Taken before go_on(), because the next script saves the key file and so removes the warning
    // that this picture is meant to show.
    page.screenshot("real-window-backup-key-warning");
    EXPECT_NE(ran["card"].get<std::string>().find("Completed"), std::string::npos) << ran;
    ASSERT_TRUE(page.go_on());
    // The backup holds the invoice now; it goes from the source.
    fs::remove(source / "2026" / "invoice 0042.pdf");

    // accounts.csv stays behind in the source on purpose: the last script offers that folder as a
    // restore target and expects a refusal because it has files in it. Deleting both files would
    // leave only folders there and change what is being tried.
    auto saved = page.step(2);
    ASSERT_TRUE(saved.is_object());
    // One plan with one destination: no second copy, and the tooltip does not claim one.
    EXPECT_EQ(saved["secondCopy"], "Second copy: no") << saved;
    EXPECT_EQ(saved["secondCopyTip"], "No other plan or destination keeps this data in another place yet") << saved;
    // The dialog was answered with the folder and a closing slash but no file name, so the name
    // checked below is the program's own. All entries are collected first, which makes a leftover
    // temporary file fail the count.
    std::vector<fs::path> key_files;
    for (const auto& entry : fs::directory_iterator(keys)) key_files.push_back(entry.path());
    ASSERT_EQ(key_files.size(), 1u);
    const auto name = key_files[0].filename().string();
    EXPECT_TRUE(name.starts_with("Ambervault - ") && name.ends_with(".ambrelkey")) << name;
    // The word struct is needed because the function stat hides the type of the same name.
    struct stat st {};
    ASSERT_EQ(::stat(key_files[0].c_str(), &st), 0);
    // st_mode also holds the file type, which the mask removes: a regular file with mode 0100600
    // becomes 0600. The key may be read and written by its owner and by nobody else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_GT(st.st_size, 0);

    auto restore = page.step(3, 240s);
    ASSERT_TRUE(restore.is_object());
    page.screenshot("real-window-backup-restored");
    // Both flags were sampled in the page at the moment that counts: refusalKept right after the
    // empty folder was chosen, planFilter after the history had listed its runs. The filter had
    // been set earlier by opening History from the plan's card.
    EXPECT_FALSE(restore["refusalKept"].get<bool>()) << "the refusal of the full folder stayed";
    EXPECT_FALSE(restore["planFilter"].get<bool>()) << "History still filtered by the plan";
    // Saved seconds ago, by a clock the page read before: still in the past.
    EXPECT_NE(restore["keyLine"].get<std::string>().find("Key file saved just now"), std::string::npos)
        << restore["keyLine"];
    // At least two rows are here, as the script waited for two finished runs: the backup and the
    // restore. They are told apart by "Restore " in the text. Both count two files, the invoice
    // and accounts.csv; the restore still counts the invoice because it reads the snapshot and not
    // the source.
    for (const auto& run : restore["history"]) {
        const std::string line = run.get<std::string>();
        EXPECT_TRUE(line.starts_with("Completed")) << restore["history"];
        // Files are counted as files (the folder 2026 is none), and the backup's figure is named
        // for what it is: data added to the encrypted backup.
        if (line.find("Restore ") != std::string::npos)
            EXPECT_NE(line.find(" 2 copied ("), std::string::npos) << line;
        else
            EXPECT_NE(line.find("2 new or changed · "), std::string::npos) << line;
    }
    // Not const, because operator[] is used on it below. That operator would add an empty entry
    // for a missing path, so the presence of the invoice is asserted first and reported with the
    // number of files that did arrive.
    auto back = tree_of(restored);
    ASSERT_TRUE(back.count("2026/invoice 0042.pdf")) << "restored: " << back.size() << " files";
    // Compared inside EXPECT_TRUE, so a difference prints the short message; EXPECT_EQ would print
    // both strings, some 300 KiB of binary each.
    EXPECT_TRUE(back["2026/invoice 0042.pdf"] == invoice) << "the restored invoice differs";
    EXPECT_EQ(back["accounts.csv"], "name,total\nrent,1200\n");
}

// A PostgreSQL plan made in the plan editor: its connection check lists the server's databases
// (templates left out), two of them are picked from that list, kept as plain dump files, and the
// saved plan runs: its dumps arrive, readable by pg_restore, and the history says what was copied.
TEST(BackupPageInRealWindow, ADatabasePlanListsTheServersDatabasesAndItsDumpsArrive) {
    TempDir work;
    auto& pg = PostgresPeer::shared();
    for (const char* database : {"sales", "stock"}) {
        // The server is shared, so databases of these names may be left from earlier use. Dropping
        // them first gives the tables below a fresh place, and "if exists" covers the case where
        // there is nothing to drop.
        pg.sql(std::string("drop database if exists ") + database + "; create database " + database);
        const std::string table = std::string(database) + "_rows";
        // The second argument of sql() names the database in which the table is made. The table is
        // handed to pg.user() because the plan logs in as that user, and an owner may read the
        // table that pg_dump has to copy.
        pg.sql("create table " + table + " (id int primary key, note text); insert into " + table +
                   " select i, 'row ' || i from generate_series(1, 500) i; alter table " + table + " owner to " +
                   pg.user(),
               database);
    }
    const auto destination = work / "dumps";
    fs::create_directories(destination);

    // The first script ends with the plan editor and its database list still open, and the second
    // carries on in that dialog, opening the list again only when no option is showing. The wait
    // for the connection check accepts an error alert as well as a version line, so a refused
    // login comes back as text to compare instead of running into the time limit.
    auto page = backup_page(work.path(),
                            {R"(
await openBackupPage();
await (await button('New plan')).click();
await shown('New backup plan');
await type('Plan name', 'Accounts');
(await waitFor('the PostgreSQL tile', () => [...document.querySelectorAll('[role=dialog] .MuiButtonBase-root')].find((b) => text(b).startsWith('PostgreSQL')))).click();
await shown('Database connection');
await type('Server', '127.0.0.1');
await type('Port', vars.port);
await type('User', vars.user);
await type('Password', vars.password);
(await inside('[role=dialog]', 'Check connection')).click();
const answer = await waitFor('the check', () => [...document.querySelectorAll('[role=dialog] p, [role=dialog] [role=alert]')]
  .find((e) => /^PostgreSQL \d/.test(text(e)) || (e.getAttribute('role') === 'alert' && /colorError|standardError/.test(e.className))), 60000);
// The databases it found, offered in the list of the databases to dump, above the check's answer.
answer.scrollIntoView({ block: 'end' });
const databases = await field('Databases');
databases.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
await waitFor('the offered databases', () => document.querySelector('[role=option]'), 10000);
await painted();
return { check: text(answer), offered: [...document.querySelectorAll('[role=option]')].map(text) };
)",
                             R"(
await wentOn();
for (const name of ['sales', 'stock']) {
  const databases = await field('Databases');
  if (!document.querySelector('[role=option]')) databases.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
  (await waitFor(name, () => [...document.querySelectorAll('[role=option]')].find((o) => text(o) === name))).click();
  await waitFor(name + ' picked', () => [...document.querySelectorAll('[role=dialog] .MuiChip-root')].some((c) => text(c) === name));
}
answerDialog(vars.destination);
await (await inside('[data-destination="1"]', 'Choose folder')).click();
await shown(vars.destination);
(await labelled('Plain dump files')).click();
await (await inside('[role=dialog]', 'Create plan')).click();
await shown('Accounts saved');
await waitFor('the plan card', () => card());
await runToTheEnd();
const history = await historyRuns(1);
await painted();
return { card: card() ? card().innerText.replace(/\s+/g, ' ') : '', history };
)"},
                            {{"port", std::to_string(pg.port())},
                             {"user", pg.user()},
                             {"password", pg.password()},
                             {"destination", destination.string()}});

    auto checked = page.step(0);
    ASSERT_TRUE(checked.is_object()) << page.log();
    page.screenshot("real-window-database-check");
    const std::string check = checked["check"].get<std::string>();
    // Ties the test to major version 15 of the server and, on the next line, of the pg_dump that
    // the program uses. Moving either to another major version means changing the matching text
    // here.
    EXPECT_TRUE(check.starts_with("PostgreSQL 15.")) << check;
    EXPECT_NE(check.find(" · pg_dump 15."), std::string::npos) << check;
    std::set<std::string> offered;
    for (const auto& name : checked["offered"]) offered.insert(name.get<std::string>());
    // "postgres" is the database a new server comes with, so the list must hold more than the two
    // made above. The names are gathered in a set, where presence can be asked for without relying
    // on the order of the list.
    EXPECT_TRUE(offered.count("sales") && offered.count("stock") && offered.count("postgres")) << checked["offered"];
    EXPECT_FALSE(offered.count("template0") || offered.count("template1")) << checked["offered"];
    // The number in the check's answer is compared with the list offered, not with a fixed figure,
    // since a shared server may hold further databases. With just postgres, sales and stock, the
    // answer has to contain "3 database(s)".
    EXPECT_NE(check.find(std::to_string(offered.size()) + " database(s)"), std::string::npos) << check;
    // Called after the screenshot, because the second script starts picking databases and so
    // changes the dialog.
    ASSERT_TRUE(page.go_on());

    auto ran = page.step(1, 240s);
    ASSERT_TRUE(ran.is_object()) << page.log();
    page.screenshot("real-window-database-history");
    ASSERT_EQ(ran["history"].size(), 1u) << ran["history"];
    const std::string run = ran["history"][0].get<std::string>();
    EXPECT_TRUE(run.starts_with("Completed Accounts → This computer · " + destination.string())) << run;
    EXPECT_NE(run.find("Copied 2 dump file(s) to " + destination.string() + ". Verified."), std::string::npos) << run;
    EXPECT_NE(run.find("2 copied ("), std::string::npos) << run;
    // One dump per picked database, "<name>/<name>-<UTC>Z.dump", that pg_restore reads.
    const auto files = tree_of(destination);
    ASSERT_EQ(files.size(), 2u);
    // The map is sorted by path and "sales/" comes before "stock/", so this iterator keeps step
    // with the names in the loop. A further database has to be put into that list in alphabetical
    // order, and the count asserted above keeps the iterator from running past the end.
    auto file = files.begin();
    for (const std::string database : {"sales", "stock"}) {
        const std::string path = (file++)->first;
        EXPECT_TRUE(path.starts_with(database + "/" + database + "-") && path.ends_with("Z.dump")) << path;
        // --list prints the archive's table of contents without connecting to a server. It fails
        // on anything that is not a pg_dump archive, so finding the table in it shows both that
        // the format is right and that the dump came from the database its folder is named after.
        const auto listing = run_program({"pg_restore", "--list", (destination / path).string()});
        EXPECT_NE(listing.find("TABLE public " + database + "_rows"), std::string::npos) << listing;
    }
}

// The folders a login of `user` sees at the top of its home over SFTP (the archive folder is never
// offered).
std::set<std::string> home_folders(const std::string& user) {
    // Reads the home straight from the local file system, so the SFTP peer's user has to be an
    // account of this machine. The result is the reference against which the program's own listing
    // is compared.
    std::set<std::string> folders;
    const passwd* pw = ::getpwnam(user.c_str());
    // An unknown user gives the same empty set as a home without folders; the caller then expects
    // the text for an empty top level.
    if (!pw) return folders;
    for (const auto& entry : fs::directory_iterator(pw->pw_dir))
        if (entry.is_directory() && entry.path().filename() != ".ambrel-archive")
            folders.insert(entry.path().filename().string());
    return folders;
}

// Tests an SFTP connection, then runs a plan to a share whose server is down: the card says why in
// words, with the engine's line after them.
TEST(BackupPageInRealWindow, AConnectionTestListsFoldersAndAFailedRunSaysWhy) {
    TempDir work;
    auto& sftp = SftpPeer::shared();
    const auto source = work / "letters";
    write_bytes(source / "letter.txt", "dear reader\n");
    // A port that was free a moment ago. With no server listening there, connecting to it on
    // loopback is refused at once, which is the cause the card is expected to name.
    const std::string down_port = std::to_string(free_loopback_port());
    // The first script leaves its dialog open with a typed but unsaved connection, and the second
    // has to cancel it and confirm the discard before it can add another. The folder on the share
    // is typed, as a server that is down cannot list any. Its box is filled through the
    // prototype's value setter plus an input event, because React does not notice a value assigned
    // to the element directly.
    auto page = backup_page(work.path(),
                            {R"(
await openBackupPage();
(await tab('Connections')).click();
(await button('Add connection')).click();
await shown('Add a connection');
await type('Server address', vars.host);
await type('Port', vars.port);
await type('User name', vars.user);
(await labelled('Private key')).click();
answerDialog(vars.key);
await (await inside('[role=dialog]', 'Choose key file')).click();
await shown(vars.key);
(await inside('[role=dialog]', 'Test')).click();
const result = await waitFor('the test result', () => [...document.querySelectorAll('[role=dialog] *')]
  .find((e) => e.children.length === 0 && /^Connected\./.test(text(e))), 60000);
await painted();
return { result: text(result) };
)",
                             R"(
await wentOn();
(await inside('[role=dialog]', 'Cancel')).click();
// The typed connection is thrown away only once the discard question is answered.
(await button('Discard changes')).click();
await waitFor('the dialog closed', () => !document.querySelector('[role=dialog]'));
(await button('Add connection')).click();
await shown('Add a connection');
await select('Type', 'SMB / Windows share');
await type('Name', 'Office share');
await type('Server address', '127.0.0.1');
await type('Port', vars.downPort);
(await inside('[role=dialog]', 'Save')).click();
await waitFor('the connection saved', () => !document.querySelector('[role=dialog]'));
(await tab('Plans')).click();
(await button('New plan')).click();
await shown('New backup plan');
await type('Plan name', 'Letters');
answerDialog(vars.source);
await (await inside('[role=dialog]', 'Choose folder')).click();
await shown(vars.source);
const destination = () => document.querySelector('[data-destination="1"]');
(await waitFor('the server tile', () => [...destination().querySelectorAll('.MuiButtonBase-root')].find((b) => text(b).startsWith('Server')))).click();
// The only connection is chosen already when the page knew it as the editor opened; when it
// arrives later, it is offered all the same.
const chooser = await waitFor('the connection box', () => [...destination().querySelectorAll('[role=combobox][aria-labelledby]')].find((c) =>
  c.getAttribute('aria-labelledby').split(' ').some((id) => { const e = document.getElementById(id); return e && text(e) === 'Connection'; })));
if (text(chooser) !== 'Office share') {
  chooser.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
  (await waitFor('Office share', () => [...document.querySelectorAll('[role=option]')].find((o) => text(o) === 'Office share'))).click();
  await waitFor('the connection chosen', () => text(chooser) === 'Office share');
}
const path = await waitFor('the path box', () => destination().querySelector('input[placeholder^="Path"]'));
Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(path, 'backups/letters');
path.dispatchEvent(new Event('input', { bubbles: true }));
(await inside('[data-destination="1"]', 'Open')).click();
await waitFor('the folder chosen', () => [...destination().querySelectorAll('nav button')].some((b) => text(b) === 'letters'));
(await inside('[role=dialog]', 'Create plan')).click();
await shown('Letters saved');
await runToTheEnd();
await painted();
return { card: card().innerText.replace(/\s+/g, ' ') };
)"},
                            {{"host", sftp.host()},
                             {"port", std::to_string(sftp.port())},
                             {"user", sftp.user()},
                             {"key", sftp.key_file().string()},
                             {"source", source.string()},
                             {"downPort", down_port}});

    auto tested = page.step(0);
    ASSERT_TRUE(tested.is_object());
    // Shows the test result in the dialog, which the second script closes first thing after
    // go_on().
    page.screenshot("real-window-backup-connection-test");
    ASSERT_TRUE(page.go_on());

    auto failed = page.step(1, 240s);
    ASSERT_TRUE(failed.is_object()) << page.log();
    page.screenshot("real-window-backup-server-down");
    const std::string card = failed["card"].get<std::string>();
    EXPECT_NE(card.find("Failed"), std::string::npos) << card;
    // The port is the one picked at run time. The match stops after "The engine reported: ", since
    // the words that follow belong to the engine and are not fixed by this test.
    EXPECT_NE(card.find("Could not connect to 127.0.0.1:" + down_port +
                        " (connection refused). Check that the server is running and that the address and port are "
                        "right. The engine reported: "),
              std::string::npos)
        << card;

    // The answer of the first script is judged last, because the branch for a home without folders
    // returns from the test and would otherwise skip the checks of the failed run.
    const std::string result = tested["result"].get<std::string>();
    const auto folders = home_folders(sftp.user());
    if (folders.empty()) {
        EXPECT_EQ(result, "Connected. No folders at the top level.");
        return;
    }
    const std::string prefix = "Connected. Top-level folders: ";
    // Asserted and not merely expected: the substr() below cuts by the length of the prefix and
    // would give nonsense, or throw on a shorter text, if the prefix were absent.
    ASSERT_TRUE(result.starts_with(prefix)) << result;
    std::string list = result.substr(prefix.size());
    const bool more = list.ends_with("…");
    // The ellipsis is one character but several bytes, three in UTF-8, so its size is taken from a
    // string and not written as 1. "docs, mail…" becomes "docs, mail".
    if (more) list.resize(list.size() - std::string("…").size());
    std::vector<std::string> shown;
    // Splits at ", ". For "docs, mail" the first pass finds the comma at 4, stores "docs" and goes
    // on at 6; the second finds none, stores "mail" and leaves the loop. The <= lets an empty list
    // through once, which yields one empty name, and that is no folder of the home, so the last
    // check fails.
    for (std::size_t at = 0; at <= list.size();) {
        auto comma = list.find(", ", at);
        shown.push_back(list.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        if (comma == std::string::npos) break;
        at = comma + 2;
    }
    // At most eight names are shown, and the ellipsis stands for the rest. Three folders give
    // three names without it, eight give eight without it, and eleven give eight with it. The
    // template argument is needed because size() and the literal 8 have different types.
    EXPECT_EQ(shown.size(), std::min<std::size_t>(folders.size(), 8)) << result;
    EXPECT_EQ(more, folders.size() > 8) << result;
    // Checks membership alone: which eight names were chosen and in what order they appear is left
    // open.
    for (const auto& name : shown) EXPECT_TRUE(folders.count(name)) << name << " is no folder of the home: " << result;
}

}  // namespace
}  // namespace av::test
