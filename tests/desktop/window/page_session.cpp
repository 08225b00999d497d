/*
 * Runs a test's steps in the page of the real program and gives its window input from outside. The
 * constructor brings up the display, puts the helpers and `vars` before each step, and starts the
 * program with the whole list, so a test steers it afterwards only by reading results and sending
 * input. Drops, keys and clicks all go through `run_input`, which starts a helper program aimed at
 * the program's process id and turns its exit status into true or a test failure. `go_on` joins
 * the two sides: its key press wakes a step that waits in `wentOn`.
 */
#include "page_session.hpp"
#include "window_programs.hpp"

#include "keyring_session.hpp"

#include <gtest/gtest.h>

#include <fstream>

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
// Types into the code editor once it shows `shows`. Its text area is looked up each time, as the
// editor may be made anew when the file arrives (anything typed before the file would be replaced
// by it); an insert that does not show within a few seconds was not taken, and is tried again.
const editorText = () => (document.querySelector('.monaco-editor .view-lines')?.innerText || '').replace(/\u00a0/g, ' ');
const typeInEditor = async (shows, value) => {
  await waitFor('the file in the editor', () => editorText().includes(shows));
  let typedAt = 0;
  await waitFor('the typed text in the editor', () => {
    if (editorText().includes(value.trim())) return true;
    const area = document.querySelector('.monaco-editor textarea');
    if (Date.now() - typedAt < 3000 || !area || !editorText().includes(shows)) return false;
    area.focus();
    if (document.activeElement === area && document.execCommand('insertText', false, value)) typedAt = Date.now();
    return false;
  }, 60000);
};
// The object table's row that names `name`, if it shows.
const listedRow = (name) => [...document.querySelectorAll('[data-component=ObjectTable] tbody tr')].find((r) => r.innerText.includes(name));
// Opens a folder through the home page's direct access; waits for its table, and for a row that
// names `listed` when one is given.
const openFolder = async (path, listed) => {
  await type('Direct access', path);
  await (await button('Go')).click();
  await waitFor('the folder table', () => document.querySelector('[data-component=ObjectTable]'));
  if (listed) await waitFor(listed + ' listed', () => listedRow(listed));
};
// Before a screenshot: the last changes drawn on screen.
const painted = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
const shown = (needle, ms) => waitFor(needle, () => document.body.innerText.includes(needle), ms);
// Steps run one after the other: a step that would change what the test's screenshot of the step
// before shows first waits for the test to go on (PageSession::go_on, a Shift key on the display).
const wentOn = () => new Promise((resolve) => {
  const seen = (event) => { if (event.key === 'Shift') { removeEventListener('keydown', seen, true); resolve(); } };
  addEventListener('keydown', seen, true);
});
// The open profile form: another S3-compatible service at `endpoint`, with test keys.
const fillProfileForm = async (endpoint) => {
  const provider = await field('Storage provider');
  provider.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
  const option = await waitFor('provider option', () => [...document.querySelectorAll('[role=option]')].find((o) => text(o).startsWith('Other S3-compatible')));
  option.click();
  // The form resets the endpoint when the provider changes: type only after that.
  await waitFor('provider chosen', () => text(provider).startsWith('Other S3-compatible'));
  await type('Endpoint URL', endpoint);
  await type('Access key ID', 'AKIASMOKE');
  await type('Secret access key', 'smoke-secret');
};
)";

// Each step with the page helpers and `vars` before it.
std::vector<std::string> with_prelude(std::vector<std::string> steps, const Json& vars) {
    // The JSON text serves as a JavaScript literal: {"language":"en"} becomes `const vars =
    // {"language":"en"};`. Only the name is constant, so a step may assign `vars.language`, but
    // the next step starts from a fresh copy and has to assign it again.
    const std::string prelude = "const vars = " + vars.dump() + ";\n" + kPageHelpers;
    // The helpers are `const`, so they must come before the step's own code. They share its scope:
    // a step that declares a top-level `text`, `button` or `field` of its own would be a syntax
    // error.
    for (auto& step : steps) step = prelude + step;
    return steps;
}

// The display's session bus, but the tests' keyring: it is already unlocked, where the display's
// own bus would start one that asks for a new password on screen.
std::vector<std::string> with_keyring_bus(std::vector<std::string> env) {
    // Only the program gets this bus; the input helpers in `run_input` run with the display's
    // environment as it is.
    return merge_env(std::move(env), {"DBUS_SESSION_BUS_ADDRESS=" + KeyringSession::shared().bus_address()});
}

}  // namespace

// Needs `endpoint` in `vars`. Labels are matched whole, so 'Connect' does not find 'Connect with
// S3 keys', and `button` passes over disabled buttons, so the click waits until the form can be
// sent. The active profile is asked for only after 'Saved profiles' shows. With no active profile
// both fields come back null. Closing the dialog leaves the page free for the next step.
const char* const kConnectProfileStep = R"(
await (await button('Connect with S3 keys')).click();
await (await button('Create profile')).click();
await type('Profile name', 'Smoke MinIO');
await fillProfileForm(vars.endpoint);
await (await button('Connect')).click();
await shown('Saved profiles');
const active = await window.__AMBERVAULT__.invoke('get_active_profile', {});
await (await button('Close')).click();
return { name: active && active.name, endpoint: active && active.credential_type.endpoint_url };
)";

// `display_` is declared before `program_` and so is built first, which `display_.env()` here
// relies on; in reverse, the program goes away before its display. Keep that order in the class.
PageSession::PageSession(const fs::path& work, const std::vector<std::string>& steps, const Json& vars,
                         const ProgramChoice& program)
    : display_(work), program_(with_keyring_bus(display_.env()), "C.UTF-8", with_prelude(steps, vars), program) {}

std::string PageSession::log() const { return program_.log(); }

// Steps count from 0 in the order given to the constructor. `limit` covers the whole step, while
// `waitFor` gives up on one wait after 30 s unless told otherwise; a step with a 120000 ms wait
// needs more than the default 120 s here.
Json PageSession::step(int n, std::chrono::seconds limit) { return program_.step(n, limit); }

int PageSession::launch_again(const std::vector<std::string>& args, const fs::path& cwd) {
    return program_.launch_again(args, cwd);
}

// The drag helper turns each path into a file URI, so paths must be absolute, and it wants at
// least one.
bool PageSession::drop_files(const std::vector<std::string>& paths) {
    std::vector<std::string> argv = {av::test::window_drag_path(), std::to_string(program_.process().pid())};
    argv.insert(argv.end(), paths.begin(), paths.end());
    return run_input(argv, "drag.log", "the drop did not happen");
}

// Each entry stays one argument, so a chord is not split: {"Control_L+s"} gives helper, process
// id, chord. True means the helper exited with 0; what the page did with the keys has to be read
// from a step.
bool PageSession::press_keys(const std::vector<std::string>& keys) {
    std::vector<std::string> argv = {av::test::window_keys_path(), std::to_string(program_.process().pid())};
    argv.insert(argv.end(), keys.begin(), keys.end());
    return run_input(argv, "keys.log", "the keys were not typed");
}

bool PageSession::click_middle() {
    return run_input({av::test::window_click_path(), std::to_string(program_.process().pid())}, "click.log",
                     "the click did not happen");
}

// `wentOn` listens only while a step waits in it and removes its listener at the first Shift, so
// one call releases one wait.
bool PageSession::go_on() { return press_keys({"Shift_L"}); }

bool PageSession::run_input(const std::vector<std::string>& argv, const std::string& log_name,
                            const std::string& failure) {
    const fs::path messages = program_.folder() / log_name;
    // The helpers work through X11, so GTK is held to that backend, and NO_AT_BRIDGE keeps it from
    // reaching for an accessibility bus.
    ChildProcess helper(argv, merge_env({"PATH=/usr/bin:/bin", "GDK_BACKEND=x11", "NO_AT_BRIDGE=1"}, display_.env()),
                        messages);
    helper.close_input();
    // Longer than the drag helper's own limit of 1500 ticks of 20 ms, about 30 s, so that it can
    // give up by itself and leave its reason in the log.
    auto status = helper.wait_exit(std::chrono::seconds(60));
    // An empty status, meaning the helper still runs, does not equal 0 and falls through to the
    // failure.
    if (status == 0) return true;
    if (!status) helper.stop();
    std::ifstream in(messages);
    // Marks the test failed without ending it, so callers assert on the result when later steps
    // depend on it. A refused drop reads "the drop did not happen (1): " and then the helper's
    // messages.
    ADD_FAILURE() << failure << " (" << (status ? std::to_string(*status) : "still running")
                  << "): " << std::string(std::istreambuf_iterator<char>(in), {}) << "\nprogram log:\n"
                  << log();
    return false;
}

// Shows the display as it is at this moment; steps end with `await painted()` when their last
// change must be in the picture.
fs::path PageSession::screenshot(const std::string& name) const { return display_.screenshot("page/" + name); }

}  // namespace av::test
