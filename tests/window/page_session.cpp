/*
 * Runs the program on a display of its own and drives its page with JavaScript steps. The
 * constructor writes the steps to a probe script, prepares private folders and an environment that
 * names the probe module and the script, and starts the program last. Results come back as lines
 * of the program's output, which step() searches for its number and parses. Lines it passes over
 * are dropped, so results must be asked for in ascending order.
 */
#include "page_session.hpp"

#include "keyring_session.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace av::test {
namespace {

namespace fs = std::filesystem;

// Waiting for the page (a finder may be async), finding controls by their visible text or label,
// and typing into React's inputs.
const char* const kPageHelpers = R"(
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const waitFor = async (what, find, ms = 30000) => {
  const end = Date.now() + ms;
  for (;;) {
    const found = await find();
    if (found) return found;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what + '; page: ' + document.body.innerText.replace(/\s+/g, ' ').slice(0, 3000));
    await sleep(100);
  }
};
const text = (el) => (el.textContent || '').trim();
const button = (label) =>
  waitFor(label, () => [...document.querySelectorAll('button, [role=button]')].find((b) =>
    (text(b) === label || b.getAttribute('aria-label') === label) && !b.disabled));
// Inputs are found through their label or their accessible name; a select's label (not always a
// <label>) names its combobox through aria-labelledby.
const field = (label) => waitFor(label, () => {
  const l = [...document.querySelectorAll('label')].find((x) => text(x).replace(/\s*\*$/, '') === label);
  if (l && l.htmlFor) return document.getElementById(l.htmlFor);
  return [...document.querySelectorAll('input, textarea')].find((i) => i.getAttribute('aria-label') === label) ||
    [...document.querySelectorAll('[role=combobox][aria-labelledby]')].find((c) =>
      c.getAttribute('aria-labelledby').split(' ').some((id) => { const e = document.getElementById(id); return e && text(e) === label; }));
});
const type = async (label, value) => {
  const input = await field(label);
  const prototype = input instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(prototype, 'value').set.call(input, value);
  input.dispatchEvent(new Event('input', { bubbles: true }));
};
// Before a screenshot: the last changes drawn on screen.
const painted = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
const shown = (needle, ms) => waitFor(needle, () => document.body.innerText.includes(needle), ms);
)";

// A variable that is set but empty counts as unset and gives the fallback.
std::string environment_value(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

}  // namespace

// A step body that needs the helpers above and vars.endpoint in front of it. It reads the active
// profile only after the saved list is shown, and closes the dialog so that the next step starts
// on the page behind it. With no active profile both returned fields are null, so the caller must
// compare them.
const char* const kConnectProfileStep = R"(
await (await button('Connect with S3 keys')).click();
await (await button('Create profile')).click();
await type('Profile name', 'Smoke MinIO');
const provider = await field('Storage provider');
provider.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
const option = await waitFor('provider option', () => [...document.querySelectorAll('[role=option]')].find((o) => text(o).startsWith('Other S3-compatible')));
option.click();
// The form resets the endpoint when the provider changes: type only after that.
await waitFor('provider chosen', () => text(provider).startsWith('Other S3-compatible'));
await type('Endpoint URL', vars.endpoint);
await type('Access key ID', 'AKIASMOKE');
await type('Secret access key', 'smoke-secret');
await (await button('Connect')).click();
await shown('Saved profiles');
const active = await window.__AMBERVAULT__.invoke('get_active_profile', {});
await (await button('Close')).click();
return { name: active && active.name, endpoint: active && active.credential_type.endpoint_url };
)";

PageSession::PageSession(const fs::path& work, const std::vector<std::string>& steps, const Json& vars)
    : work_(work), display_(work) {
    const std::string program = environment_value("AV_PROGRAM", "");
    // The fallback is empty, so an unset and an empty variable both end here, before any script is
    // written or program started.
    if (program.empty()) throw std::runtime_error("AV_PROGRAM names the program to start");

    // JSON is also a valid JavaScript expression, so dump() takes care of quotes and backslashes
    // in the values. For example, {"n":1} becomes: const vars = {"n":1};
    const std::string prelude = "const vars = " + vars.dump() + ";\n" + kPageHelpers;
    std::ofstream script(work / "probe.js");
    // The separator goes only between steps: two steps give one separator. Every step repeats the
    // prelude, so each must run in a scope of its own, or the repeated const names would clash. A
    // top-level await and return in a body also mean that it has to run as the body of an async
    // function.
    for (std::size_t i = 0; i < steps.size(); ++i) script << (i ? "//--- step\n" : "") << prelude << steps[i] << "\n";
    // Closed before the program starts, so that the whole script is on disk when it is read.
    script.close();

    // These folders stand in for the user's own, which keeps profiles and caches of a run inside
    // work. The runtime folder must be open to its owner only, hence the chmod.
    for (const char* dir : {"home", "data", "config", "cache", "run"}) fs::create_directories(work / dir);
    ::chmod((work / "run").c_str(), 0700);
    std::vector<std::string> env = {
        "PATH=" + environment_value("PATH", "/usr/bin:/bin"),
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
    // The keyring address is merged last, after the display's values, because it has to win over
    // the display's own bus. The constructor does not wait for the page; step() does that.
    program_ = std::make_unique<ChildProcess>(std::vector<std::string>{program},
                                              merge_env(merge_env(env, display_.env()), {keyring_bus}),
                                              work / "program.log");
}

// Reads the file anew on each call, so a failure message holds what was written up to that moment.
// A file that cannot be opened gives an empty string.
std::string PageSession::log() const {
    std::ifstream in(work_ / "program.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

Json PageSession::step(int n, std::chrono::seconds limit) {
    // The space at the end keeps step 1 from matching a line of step 10.
    const std::string prefix = "AVPROBE step " + std::to_string(n) + " ";
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // Each read may take only the time that is left, so limit covers the whole wait and chatty
        // output cannot extend it.
        auto line = program_->read_line(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
        if (!line) break;
        if (!line->starts_with(prefix)) continue;
        auto rest = line->substr(prefix.size());
        if (rest.starts_with("ERROR ")) {
            ADD_FAILURE() << "step " << n << " failed in the page: " << rest << "\nprogram log:\n" << log();
            // ADD_FAILURE marks the test as failed but does not stop it. The caller gets a null
            // value and should check it before using its fields.
            return nullptr;
        }
        return Json::parse(rest);
    }
    // Reached both when the time runs out and when read_line gives no line.
    ADD_FAILURE() << "no result of step " << n << "; program log:\n" << log();
    return nullptr;
}

void PageSession::screenshot(const std::string& name) const {
    // Pictures go under the build folder, not work. The name comes without its extension, and a
    // picture of the same name is replaced.
    const fs::path shots = fs::path(AV_BINARY_DIR) / "screenshots" / "page";
    fs::create_directories(shots);
    // Captures the root window, so the picture shows the whole display and not just the program's
    // window.
    EXPECT_EQ(display_.run({"import", "-window", "root", (shots / (name + ".png")).string()}), 0)
        << "imagemagick's import failed";
}

}  // namespace av::test
