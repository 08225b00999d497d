// The user guide and the guided tour in the real window: F1 and the Help menu, typed on the
// display's keyboard, open the guide; the tour starts by itself for a new user and, run over the real
// shell, puts its spotlight on each element it talks about.
#include "page_session.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace av::test {
namespace {

// Waits until the page shows `vars.path` (the guide at /guide) and gives what it shows.
const char* const kGuideShownStep = R"(
await waitFor('the guide', () => location.pathname === '/guide' && document.querySelector('[data-component="GuidePage"] h2'));
await painted();
return { path: location.pathname, section: text(document.querySelector('[data-component="GuidePage"] h2')) };
)";

// Leaves the guide for the settings page, so that the next key has somewhere to bring it back from.
const char* const kToSettingsStep = R"(
await (await button('Settings')).click();
await waitFor('the settings page', () => location.pathname === '/settings');
return location.pathname;
)";

TEST(GuideInRealWindow, F1AndTheHelpMenuOpenTheGuide) {
    TempDir work;
    PageSession page(work.path(),
                     {R"(
await (await button('Go in')).click();
await waitFor('the shell', () => document.querySelector('[data-component="AppShell"]'));
// A new user who is not a test robot gets the tour by itself; it is closed here to reach the menu.
const region = await waitFor('the tour starting by itself', () => document.querySelector('[role=region][aria-label="Guided tour"]'), 60000);
const first = region.querySelector('[data-tour-cue]').getAttribute('data-tour-cue');
await (await button('Close the tour')).click();
await waitFor('the tour closed', () => !document.querySelector('[role=region][aria-label="Guided tour"]'));
await (await button('Settings')).click();
await waitFor('the settings page', () => location.pathname === '/settings');
return { first, seen: localStorage.getItem('ambrel-data-tours-seen'), path: location.pathname };
)",
                      kGuideShownStep, kToSettingsStep, kGuideShownStep},
                     Json::object(), ProgramChoice{.env = {"AV_PROBE_TOUR_STARTS=1"}});

    auto start = page.step(0);
    ASSERT_TRUE(start.is_object()) << page.log();
    EXPECT_EQ(start["first"], "welcome.intro") << start;
    EXPECT_EQ(start["seen"], R"({"overview":1})") << "the tour starts by itself only once";

    ASSERT_TRUE(page.press_keys({"F1"}));
    auto by_key = page.step(1);
    ASSERT_TRUE(by_key.is_object()) << page.log();
    EXPECT_EQ(by_key["path"], "/guide");
    EXPECT_FALSE(by_key["section"].get<std::string>().empty()) << by_key;
    page.screenshot("real-window-guide-f1");

    ASSERT_EQ(page.step(2), "/settings") << page.log();
    // The menu bar from the keyboard: F10 opens its first menu, Left wraps round to Help, Down
    // selects its guide item.
    ASSERT_TRUE(page.press_keys({"F10", "Left", "Down", "Return"}));
    auto by_menu = page.step(3);
    ASSERT_TRUE(by_menu.is_object()) << page.log();
    EXPECT_EQ(by_menu["path"], "/guide");
    page.screenshot("real-window-guide-help-menu");
}

// As a new user who is no test robot: the welcome screen's "Guided tour", pressed on the display's
// keyboard (so the page may play the narration), gives way to the shell with the tour over it.
TEST(GuideInRealWindow, TheWelcomeTourButtonOpensTheShellUnderTheTour) {
    TempDir work;
    PageSession page(work.path(),
                     {R"(
await waitFor('the welcome screen', () => document.querySelector('[data-component="Welcome"]'));
const start = await button('Guided tour');
start.focus();
return document.activeElement === start;
)",
                      R"(
await waitFor('the tour', () => document.querySelector('[role=region][aria-label="Guided tour"]'), 60000);
// The shell has to be there for the tour's later cues; give it the time a user would.
await waitFor('the shell', () => document.querySelector('[data-component="AppShell"]'), 10000).catch(() => null);
await painted();
return { welcome: Boolean(document.querySelector('[data-component="Welcome"]')),
         shell: Boolean(document.querySelector('[data-component="AppShell"]')), path: location.pathname };
)"},
                     Json::object(), ProgramChoice{.env = {"AV_PROBE_TOUR_STARTS=1"}});
    ASSERT_EQ(page.step(0), true) << page.log();
    ASSERT_TRUE(page.press_keys({"Return"}));
    auto shown = page.step(1);
    ASSERT_TRUE(shown.is_object()) << page.log();
    page.screenshot("real-window-tour-from-welcome");
    EXPECT_FALSE(shown["welcome"].get<bool>()) << shown;
    EXPECT_TRUE(shown["shell"].get<bool>()) << shown;
}

// One cue of the running tour: waits for the next cue and for the spotlight to settle, then gives the
// spotlight's and the marked element's rectangles. {ended: true} once the tour is over.
const char* const kTourCueStep = R"(
const region = () => document.querySelector('[role=region][aria-label="Guided tour"]');
const cueNow = () => { const c = document.querySelector('[data-tour-cue]'); return c && c.getAttribute('data-tour-cue'); };
const last = window.__lastCue || null;
const next = await waitFor('the next cue', () => {
  if (!region()) return { ended: true };
  const cue = cueNow();
  return cue && cue !== last ? { cue } : null;
}, 60000);
if (next.ended) return next;
window.__lastCue = next.cue;
const caption = text(document.querySelector('[data-tour-cue]'));
const entry = vars.cues.find((c) => c[0] === next.cue);
if (!entry) return { cue: next.cue, unknown: true };
const mark = entry.length > 1 ? entry.slice(1) : null;
const spotlight = () => document.querySelector('[data-tour-spotlight]');
if (!mark) {
  const clear = await waitFor('no spotlight', () => !spotlight(), 2000).catch(() => false);
  return { cue: next.cue, caption, spotlight: !clear };
}
const target = () => {
  const root = document.querySelector('[data-component="' + mark[0] + '"]');
  return root && mark[1] ? root.querySelector('[data-subcomponent="' + mark[1] + '"]') : root;
};
const box = (el) => { const r = el.getBoundingClientRect(); return { top: r.top, left: r.left, width: r.width, height: r.height }; };
const pad = 6;
const fits = (s, t) => Math.abs(s.top - (t.top - pad)) <= 1 && Math.abs(s.left - (t.left - pad)) <= 1 &&
  Math.abs(s.width - (t.width + 2 * pad)) <= 1 && Math.abs(s.height - (t.height + 2 * pad)) <= 1;
// The spotlight glides and the page may scroll the element into view: wait for it to come to rest.
let seen = { cue: next.cue, caption, found: false };
const end = Date.now() + 2500;
while (Date.now() < end && cueNow() === next.cue) {
  const el = target();
  const spot = spotlight();
  if (el && spot) {
    const s = box(spot);
    const t = box(el);
    seen = { cue: next.cue, caption, found: true, spot: s, target: t, fits: fits(s, t),
             visible: t.top < innerHeight && t.top + t.height > 0 && t.left < innerWidth && t.left + t.width > 0 };
    if (seen.fits) break;
  }
  await painted();
}
return seen;
)";

TEST(GuideInRealWindow, TheTourSpotlightsEachElement) {
    // The tour's cues in order, each with the element it points at as component and subcomponent;
    // none for a cue about the whole window.
    const Json cues = Json::parse(R"([
      ["welcome.intro"], ["welcome.controls"],
      ["topBar.account", "TopBar", "ProfileSelector"], ["topBar.search", "TopBar", "GlobalSearch"],
      ["topBar.appearance", "TopBar", "AppearanceControls"],
      ["sidebar.nav", "Sidebar", "SidebarNav"], ["sidebar.buckets", "Sidebar", "BucketList"],
      ["sidebar.more", "Sidebar", "SidebarFooter"],
      ["home.start", "Dashboard", "HomeStart"], ["home.rule", "Dashboard", "BackupRule"],
      ["home.status", "Dashboard", "BackupStatus"],
      ["transfers.bar", "StatusBar"], ["transfers.resume", "StatusBar", "TransferStatus"],
      ["backup.page", "BackupPage", "BackupHeader"], ["backup.newPlan", "BackupPage", "NewPlanButton"],
      ["backup.guard", "BackupPage", "BackupIntro"], ["backup.restore", "BackupPage", "RestoreButton"],
      ["backup.key", "BackupPage"],
      ["closing.where", "Sidebar", "SidebarFooter"], ["closing.done"]
    ])");
    // Cues of elements a new user without a connection may not have are skipped by the tour.
    const std::vector<std::string> optional = {"topBar.account", "topBar.search", "sidebar.buckets"};
    const int cue_count = int(cues.size());

    std::vector<std::string> steps = {R"(
await (await button('Go in')).click();
await waitFor('the shell', () => document.querySelector('[data-component="AppShell"]'));
// The side bar's button, as a user who closed the tour would start it again.
const start = await waitFor('the side bar tour button', () => document.querySelector('[data-component="Sidebar"] button[aria-label="Guided tour"]'));
start.click();
await waitFor('the tour', () => document.querySelector('[role=region][aria-label="Guided tour"]'));
return 'started';
)"};
    // One step for each cue and one that sees the tour end.
    for (int i = 0; i <= cue_count; ++i) steps.push_back(kTourCueStep);
    TempDir work;
    PageSession page(work.path(), steps, {{"cues", cues}});
    ASSERT_EQ(page.step(0), "started") << page.log();

    std::vector<std::string> walked;
    bool ended = false;
    for (int n = 1; n <= cue_count + 1 && !ended; ++n) {
        auto cue = page.step(n);
        ASSERT_TRUE(cue.is_object()) << page.log();
        if (cue.contains("ended")) {
            ended = true;
            break;
        }
        const std::string id = cue["cue"].get<std::string>();
        // An optional cue is captioned while its element is looked for, then skipped when it is not
        // there (no search box without a connection).
        const bool is_optional = std::find(optional.begin(), optional.end(), id) != optional.end();
        if (is_optional && cue.contains("found") && !cue["found"].get<bool>()) continue;
        walked.push_back(id);
        SCOPED_TRACE(id);
        if (cue.contains("unknown")) {
            ADD_FAILURE() << "a cue the test does not know";
            continue;
        }
        EXPECT_FALSE(cue.value("caption", std::string()).empty()) << cue;
        if (!cue.contains("found")) {
            EXPECT_FALSE(cue["spotlight"].get<bool>()) << "a cue about the whole window has no spotlight";
        } else {
            EXPECT_TRUE(cue["found"].get<bool>()) << "no spotlight on the marked element: " << cue;
            if (cue["found"].get<bool>()) {
                EXPECT_TRUE(cue["fits"].get<bool>()) << cue;
                EXPECT_TRUE(cue["visible"].get<bool>()) << cue;
            }
        }
        page.screenshot("real-window-tour-" + id);
    }
    EXPECT_TRUE(ended) << "the tour did not end after its last cue";

    // Every cue in the tour's order; only the optional ones may be left out.
    std::vector<std::string> expected;
    for (const auto& entry : cues) {
        const auto id = entry[0].get<std::string>();
        const bool skipped = std::find(walked.begin(), walked.end(), id) == walked.end();
        if (!skipped || std::find(optional.begin(), optional.end(), id) == optional.end()) expected.push_back(id);
    }
    EXPECT_EQ(walked, expected);
}

}  // namespace
}  // namespace av::test
