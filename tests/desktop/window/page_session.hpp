// The real program on a private display with its page driven by the probe module
// (probe/page_probe.cpp): each step is the body of an async function run in the page after the one
// before it, with small helpers to find and use the page's controls. Secrets go to the tests'
// unlocked keyring.
#pragma once
#include "display_session.hpp"
#include "program_run.hpp"

#include "base/json.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace av::test {

// The step that adds a profile "Smoke MinIO" for the endpoint `vars.endpoint` through the profile
// dialog; it answers the active profile's name and endpoint.
extern const char* const kConnectProfileStep;

class PageSession {
public:
    // Starts the program (AV_PROGRAM) on a display of its own, kept in `work`; every step sees `vars`
    // as a constant of the same name.
    PageSession(const std::filesystem::path& work, const std::vector<std::string>& steps,
                const Json& vars = Json::object(), const ProgramChoice& program = {});

    // The result of step `n`; null, with a test failure that shows the page's error or the program's
    // log, when the step failed or gave nothing within `limit`.
    Json step(int n, std::chrono::seconds limit = std::chrono::seconds(120));
    // The screen as <artifacts_dir()>/screenshots/page/<name>.png; its path (empty, with a test
    // failure, when it could not be taken).
    std::filesystem::path screenshot(const std::string& name) const;
    std::string log() const;
    // Starts the program once more with `args` from `cwd`, as a file manager's entry does; its exit
    // status.
    int launch_again(const std::vector<std::string>& args, const std::filesystem::path& cwd);
    // Drags the files at `paths` from a window of their own onto the middle of the program's window
    // and drops them there, through the display's pointer; true when the window took them (a test
    // failure with the reason otherwise).
    bool drop_files(const std::vector<std::string>& paths);
    // Types `keys` (X key names: "F1", "F10", "Left", "Return"; a chord joined by "+": "Control_L+s")
    // into the program's window through the display's keyboard; false, with a test failure that says
    // why, when they could not be sent.
    bool press_keys(const std::vector<std::string>& keys);
    // Clicks the middle of the program's window through the display's pointer; false, with a test
    // failure that says why, when the click could not be made.
    bool click_middle();
    // Lets a step that waits in `await wentOn()` go on, once the test has seen what it needed.
    bool go_on();

private:
    // Runs a helper program that gives the window input (`argv`), its messages kept in `log_name`.
    bool run_input(const std::vector<std::string>& argv, const std::string& log_name, const std::string& failure);

    DisplaySession display_;
    ProgramRun program_;
};

}  // namespace av::test
