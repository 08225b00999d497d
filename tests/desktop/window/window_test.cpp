// The real program in a real window: started on a private X display and session bus, its page
// driven through the test's GTK module (probe/page_probe.cpp), which the program loads like any
// GTK module and which reports what the page saw.
#include "base/json.hpp"
#include "child_process.hpp"
#include "decimal_comma_locale.hpp"
#include "display_session.hpp"
#include "http_test_server.hpp"
#include "program_run.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace av::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The exact text the bridge gives to a foreign frame's call. OnlyTheOwnTopFrameReachesTheBackEnd
// compares it as a whole, so a change to the program's wording has to be made here too.
constexpr const char* kRefusal = "Command calls are only accepted from the application's own page";

// Puts `value` in place of each `marker`. The search goes on behind the inserted text, so a value
// that itself contains the marker is not replaced again: with a value of 8 characters put in at 0,
// the next search starts at 8. The marker must not be empty, since an empty one matches at every
// position and the loop would not end.
std::string replace_all(std::string text, const std::string& marker, const std::string& value) {
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size()))
        text.replace(at, marker.size(), value);
    return text;
}

// The display session and the foreign web server are started once and shared by the suite's tests,
// while each test starts its own program in that session. What a test leaves running in the
// session can therefore be met by the next one.
class WindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        work_ = new TempDir;
        // A session that cannot start is not fatal here: `session_` stays null and the reason is
        // kept, so that SetUp can fail each test with it.
        try {
            session_ = new DisplaySession(work_->path());
        } catch (const std::exception& e) {
            session_error_ = e.what();
        }
        foreign_ = new HttpTestServer;
        // A page of another origin that tries every way into the back end and tells its parent.
        foreign_->on("/frame.html", [](const RecordedRequest&) {
            // The script calls the WebKit message handler directly, since the host object is not
            // expected in this frame. A call that throws is recorded as {"thrown": ...}, which has
            // neither "ok" nor "error" and so fails the test's checks instead of passing for a
            // refusal.
            auto reply = HttpReply::text(200, R"(<!doctype html><script>
(async () => {
  const report = { hostObject: typeof window.__AMBERVAULT__, answers: [] };
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ambervault;
  report.handler = typeof handler;
  const tries = [
    { cmd: 'get_system_language', args: {} },
    { cmd: 'List_objects', args: {} },
    { cmd: 'get_system_language', args: {}, token: '00000000000000000000000000000000' },
    { host: 'clipboard.read_text', args: {} },
    { token: '00000000000000000000000000000000', cmd: 'get_system_language', args: {} },
    // Refused as any other, not parsed first: too deep for the parser.
    '{"cmd":"get_system_language","args":{"deep":' + '['.repeat(200) + ']'.repeat(200) + '}}',
  ];
  if (handler) {
    for (const message of tries) {
      const text = typeof message === 'string' ? message : JSON.stringify(message);
      try { report.answers.push(JSON.parse(await handler.postMessage(text))); }
      catch (error) { report.answers.push({ thrown: String(error) }); }
    }
  }
  parent.postMessage(report, '*');
})();
</script>)");
            // The reply must be served as HTML, or the frame would not run the script in it.
            reply.headers = {{"Content-Type", "text/html"}};
            return reply;
        });
        // The target of the attempted navigation. It only has to be a loadable page of another
        // origin, so that staying on the own page is the program's doing and not the result of a
        // failed load.
        foreign_->on("/top.html", [](const RecordedRequest&) {
            auto reply = HttpReply::text(200, "<!doctype html><title>foreign</title>");
            reply.headers = {{"Content-Type", "text/html"}};
            return reply;
        });
    }

    static void TearDownTestSuite() {
        // The work folder goes last because the session was created inside it. Deleting a null
        // `session_` after a failed start does nothing.
        delete foreign_;
        delete session_;
        delete work_;
    }

    // A fatal failure in SetUp keeps googletest from running the test body, so session() can
    // dereference its pointer without a check.
    void SetUp() override { ASSERT_TRUE(session_) << session_error_; }

    static const DisplaySession& session() { return *session_; }
    static HttpTestServer& foreign() { return *foreign_; }

    // Asks the running program to run one of its menu actions, as any D-Bus client can.
    static void activate(const std::string& action) {
        // The arguments after the method are GVariant text: the action's name as a quoted string,
        // an empty list of parameters and an empty dictionary of platform data. ASSERT_EQ returns
        // from this helper only, so after a failure the calling test goes on to its next line.
        ASSERT_EQ(session().run({"gdbus", "call", "--session", "--dest", "cloud.ambrel.data", "--object-path",
                                 "/cloud/ambrel/data", "--method", "org.gtk.Actions.Activate", "'" + action + "'", "[]",
                                 "{}"}),
                  0)
            << "gdbus could not activate " << action;
    }

    // Raw pointers give the shared objects a set lifetime, from SetUpTestSuite to
    // TearDownTestSuite, instead of leaving their end to the destruction of statics at exit.
    static inline TempDir* work_ = nullptr;
    static inline DisplaySession* session_ = nullptr;
    static inline std::string session_error_;
    static inline HttpTestServer* foreign_ = nullptr;
};

// Calls a command and gives {"value": result} or {"error": the rejection}.
const char* kInvoke = R"(
const call = (cmd, args) => window.__AMBERVAULT__.invoke(cmd, args)
  .then((value) => ({ value }), (error) => ({ error }));
)";

// The command's name goes in as a JSON string, so odd names such as "list_objects " with its
// trailing space reach the back end unchanged. `args_js` is pasted in as JavaScript source, which
// lets a step write { language: 5 }. Each step carries its own copy of `call`.
std::string invoke_step(const std::string& cmd, const std::string& args_js) {
    return std::string(kInvoke) + "return await call(" + Json(cmd).dump() + ", " + args_js + ");";
}

// The expression must give a promise. A rejection is turned into an {"error": ...} value, so a
// refused call is a step result to compare and not a failure of the step itself.
std::string host_step(const std::string& expression) {
    return "return await " + expression + ".then((value) => ({ value }), (error) => ({ error }));";
}

// The first two steps miss a real command's name by one capital letter and by one trailing space,
// and both must be unknown: names are matched exactly. The next two tell a missing argument from
// one of the wrong type, and the fifth shows that a surplus argument is ignored.
TEST_F(WindowTest, PageCallsCommandsAndHostFunctions) {
    ProgramRun run(session().env(), "vi_VN.UTF-8",
                   {
                       invoke_step("List_objects", "{}"),
                       invoke_step("list_objects ", "{}"),
                       invoke_step("set_ui_language", "{}"),
                       invoke_step("set_ui_language", "{ language: 5 }"),
                       invoke_step("get_system_language", "{ ignored: true }"),
                       host_step("window.__AMBERVAULT__.appVersion()"),
                       host_step("window.__AMBERVAULT__.appDataDir()"),
                       host_step("window.__AMBERVAULT__.openUrl('file:///etc/passwd')"),
                       "await window.__AMBERVAULT__.writeClipboardText('Ambervault ✓ clipboard');\n" +
                           host_step("window.__AMBERVAULT__.readClipboardText()"),
                   });

    // In the menu report an item's shortcut follows the "|", and "-" stands for a separator. Only
    // the Help menu is translated here; the other titles stay English under the Vietnamese locale.
    auto menu = run.expect("menu");
    EXPECT_EQ(menu, Json::parse(R"([
        {"title": "File", "items": ["Quit|<Primary>q"]},
        {"title": "Edit", "items": ["Undo|<Primary>z", "Redo|<Primary><Shift>z", "-", "Cut|<Primary>x",
                                    "Copy|<Primary>c", "Paste|<Primary>v", "Select All|<Primary>a"]},
        {"title": "Window", "items": ["Minimize", "Maximize or Restore", "-", "Reload Page|<Primary>r",
                                      "Close Window|<Primary>w"]},
        {"title": "Trợ giúp", "items": ["Hướng dẫn sử dụng Ambervault|F1"]}
    ])"))
        << "the Help submenu follows the Vietnamese system language";

    // The folder the program should report is its own subfolder of the run's private data folder,
    // not one in the home of whoever runs the tests.
    const std::string data_dir = (run.folder() / "data" / "cloud.ambrel.data").string();
    // Entry i is the answer to step i above, so a step added or moved there needs the same change
    // here.
    const Json expected[] = {
        {{"error", "Command List_objects not found"}},
        {{"error", "Command list_objects  not found"}},
        {{"error",
          "invalid args `language` for command `set_ui_language`: command set_ui_language missing required "
          "key language"}},
        {{"error",
          "invalid args `language` for command `set_ui_language`: invalid type: integer `5`, expected a "
          "string"}},
        {{"value", "vi"}},
        {{"value", "0.1.20"}},
        {{"value", data_dir}},
        {{"error", "Only http, https and mailto links can be opened."}},
        {{"value", "Ambervault ✓ clipboard"}},
    };
    for (std::size_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(run.step(int(i)), expected[i]) << "step " << i;
    run.expect("done");

    // What the user sees: the window with its menu bar and the page, not an empty screen.
    const fs::path shot = session().screenshot("main-window");
    ASSERT_FALSE(shot.empty());
    const fs::path colours = work_->path() / "colours.txt";
    // ImageMagick's %k is the number of distinct colours. It goes through a file because
    // std::system gives back only the command's status.
    ASSERT_EQ(std::system(("identify -format %k " + shot.string() + " > " + colours.string()).c_str()), 0);
    int distinct = 0;
    std::ifstream(colours) >> distinct;
    // A window filled with one colour counts 1, and an unreadable count leaves 0, so both fail
    // here.
    EXPECT_GT(distinct, 16) << "the screenshot " << shot << " looks blank";
}

TEST_F(WindowTest, SystemLanguageAndMenuFollowLang) {
    ProgramRun run(session().env(), "C.UTF-8", {invoke_step("get_system_language", "{}")});
    auto menu = run.expect("menu");
    // Checked as fatal because the next line reads the fourth menu.
    ASSERT_EQ(menu.size(), 4u);
    EXPECT_EQ(menu[3], Json::parse(R"({"title": "Help", "items": ["Ambervault Guide|F1"]})"));
    EXPECT_EQ(run.step(0), (Json{{"value", "en"}}));
}

// GTK takes the user's locale; the numbers the back end reads and writes stay in the C form.
TEST_F(WindowTest, NumbersKeepTheCFormUnderAUsersLocale) {
    {
        // Shows first that a locale with a decimal comma works on this machine, since without one
        // the "C" answer below would prove little. The braces end this object before the program
        // starts.
        DecimalCommaLocale comma;
        ASSERT_TRUE(comma.active()) << comma.missing();
    }
    ProgramRun run(session().env(), "de_DE.UTF-8", {"return 'ready';"});
    EXPECT_EQ(run.expect("numeric-locale"), "C") << run.log();
}

TEST_F(WindowTest, OnlyTheOwnTopFrameReachesTheBackEnd) {
    // The page compares event.origin with this text, so it has to be a bare origin, scheme, host
    // and port, with no slash at the end.
    const std::string base = foreign().base_url();
    // The first step adds its message listener before it attaches the frame, so the report cannot
    // be missed, and its timer turns silence into a {"timedOut": true} value after 20 seconds. The
    // second step tries to leave the page; the last two can give their answers only if the page is
    // still there.
    ProgramRun run(session().env(), "C.UTF-8",
                   {
                       replace_all(R"(
const report = new Promise((resolve) => {
  const timer = setTimeout(() => resolve({ timedOut: true }), 20000);
  window.addEventListener('message', (event) => {
    if (event.origin !== 'BASE') return;
    clearTimeout(timer);
    resolve(event.data);
  });
});
const frame = document.createElement('iframe');
frame.src = 'BASE/frame.html';
document.body.appendChild(frame);
return await report;
)",
                                   "BASE", base),
                       replace_all(R"(
location.href = 'BASE/top.html';
await new Promise((resolve) => setTimeout(resolve, 2000));
return { href: location.href, host: typeof window.__AMBERVAULT__ };
)",
                                   "BASE", base),
                       R"(
const response = await fetch(location.href);
return response.headers.get('content-security-policy');
)",
                       R"(
window.inlineScriptRan = false;
const script = document.createElement('script');
script.textContent = 'window.inlineScriptRan = true;';
document.head.appendChild(script);
await new Promise((resolve) => setTimeout(resolve, 200));
return window.inlineScriptRan;
)",
                   });

    auto frame = run.step(0);
    ASSERT_FALSE(frame.contains("timedOut")) << "the foreign frame never reported; program log:\n" << run.log();
    EXPECT_EQ(frame["hostObject"], "undefined") << "the host object is the top frame's only";
    // The foreign frame does see the message handler, so its calls really are sent and the
    // refusals below come from the bridge.
    EXPECT_EQ(frame["handler"], "object");
    // One answer for each entry of `tries`. Without this count an empty list would pass the loop
    // below unchecked.
    ASSERT_EQ(frame["answers"].size(), 6u);
    for (const auto& answer : frame["answers"]) {
        // Not even the command-not-found answer: no call of a foreign frame gets past the bridge.
        EXPECT_EQ(answer.value("ok", true), false) << answer;
        // The defaults of both lookups are values that fail, true for "ok" and an empty text for
        // "error", so an answer that lacks either key does not count as a refusal.
        EXPECT_EQ(answer.value("error", ""), kRefusal) << answer;
    }

    auto navigation = run.step(1);
    EXPECT_EQ(navigation["href"], "ambervault://localhost/index.html") << "the window stays on its own page";
    EXPECT_EQ(navigation["host"], "object");

    auto policy = run.step(2);
    ASSERT_TRUE(policy.is_string()) << "no Content-Security-Policy header on the page";
    // The hash entry is matched by its opening part only, so the test need not change with the
    // script that is hashed.
    for (const char* directive : {"default-src 'self'", "script-src 'self'", "'sha256-", "worker-src 'self' blob:"})
        EXPECT_NE(policy.get<std::string>().find(directive), std::string::npos) << directive << " in " << policy;
    EXPECT_EQ(run.step(3), false) << "an inline script without a listed hash does not run";
    run.expect("done");
}

TEST_F(WindowTest, BackEndEventsReachPageListeners) {
    // One listener is removed before the event, and one that throws stands between two that
    // record. The recorded list thus shows both that removal works and that a failure does not
    // stop the listener after it.
    ProgramRun run(session().env(), "C.UTF-8",
                   {
                       R"(
const host = window.__AMBERVAULT__;
window.guideEvents = [];
const stopped = host.listen('open-guide', () => window.guideEvents.push('stopped listener'));
stopped();
window.guideOpened = new Promise((resolve) => {
  host.listen('open-guide', (payload) => { window.guideEvents.push(payload); resolve(); });
  host.listen('open-guide', () => { throw new Error('a failing listener stops no other'); });
  host.listen('open-guide', (payload) => window.guideEvents.push('second'));
});
return 'listening';
)",
                       R"(
await Promise.race([window.guideOpened, new Promise((resolve) => setTimeout(resolve, 20000))]);
return window.guideEvents;
)",
                   });
    // Waits until the listeners are in place; an action activated earlier could send its event
    // before anyone listens.
    EXPECT_EQ(run.step(0), "listening");
    // The guide item of the Help menu (F1), reached over D-Bus like every action of the menu.
    activate("help-guide");
    // The event carries no payload, which the first listener records as null. The exact list also
    // shows that the stopped listener was not called and that the others ran once, in the order
    // they were added.
    EXPECT_EQ(run.step(1), Json::array({nullptr, "second"}));
    run.expect("done");
}

TEST_F(WindowTest, SecondLaunchHandsOverToTheRunningProgram) {
    ProgramRun first(session().env(), "C.UTF-8", {"return 'ready';"});
    // The first program must be up before the second starts, or the two could race for the place
    // of the running instance.
    first.expect("step 0");

    // Same session, same user folders: the second start finds the first on the bus.
    TempDir elsewhere;
    // PATH has to be set in the test's own environment, since a std::string cannot be made from a
    // null pointer.
    std::vector<std::string> env = {
        "PATH=" + std::string(std::getenv("PATH")),
        "HOME=" + (first.folder() / "home").string(),
        "XDG_DATA_HOME=" + (first.folder() / "data").string(),
        "XDG_CONFIG_HOME=" + (first.folder() / "config").string(),
        "LANG=C.UTF-8",
    };
    // The shell takes the second "sh" as $0, the folder as $1 and the program as $2. It changes to
    // a folder of its own so that the reported "cwd" can only be the second launch's, and exec
    // puts the program in the shell's place, so the status read below is the program's.
    std::vector<std::string> argv = {
        "sh", "-c", "cd \"$1\" && exec \"$2\" --second-launch-marker", "sh", elsewhere.path().string(), program_path()};
    ChildProcess second(argv, merge_env(env, session().env()), elsewhere / "second.log");
    auto status = second.wait_exit(30s);
    ASSERT_TRUE(status) << "the second launch kept running";
    EXPECT_EQ(*status, 0);

    auto handed = first.expect("command-line");
    // The list handed over begins with the program's path, as argv does, and the marker argument
    // follows.
    EXPECT_EQ(handed["args"], Json::array({program_path(), "--second-launch-marker"}));
    EXPECT_EQ(handed["cwd"], elsewhere.path().string());
    EXPECT_TRUE(first.process().running()) << "the first instance goes on";
}

TEST_F(WindowTest, QuitAndCloseWithoutTrayEndTheProgram) {
    // Each action gets a fresh program. The one before must have ended by then, or the new start
    // would hand over to it as in the test above.
    for (const char* action : {"quit", "close"}) {
        ProgramRun run(session().env(), "C.UTF-8", {"return 'ready';"});
        run.expect("step 0");
        activate(action);
        auto status = run.process().wait_exit(20s);
        ASSERT_TRUE(status) << action << " left the program running";
        EXPECT_EQ(*status, 0) << action << "; log:\n" << run.log();
    }
}

}  // namespace
}  // namespace av::test
