// One start of the real program on a display session: its own home, data, configuration, cache
// and runtime folders, and the probe module (probe/page_probe.cpp) loaded with `steps` as the
// script it runs in the page, each step after the one before it. The probe reports on standard
// output as "AVPROBE <what> <json>" lines.
#pragma once
#include "child_process.hpp"
#include "temp_dir.hpp"

#include "base/json.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace av::test {

// The program under test: AV_PROGRAM, else the one in the build folder.
std::string program_path();

// The program to start and what it adds to its environment ("NAME=value").
struct ProgramChoice {
    std::string path = program_path();
    std::vector<std::string> env;
};

class ProgramRun {
public:
    // `session_env`: the display and session bus to run on, as "NAME=value".
    ProgramRun(const std::vector<std::string>& session_env, const std::string& lang,
               const std::vector<std::string>& steps, const ProgramChoice& program = {});

    const std::filesystem::path& folder() const { return folder_.path(); }
    ChildProcess& process() { return *process_; }
    std::string log() const;

    // The JSON of the next probe line "AVPROBE <what> ...", or true for a bare "AVPROBE <what>";
    // null, with a test failure that shows the page's error or the program's log, when the step
    // failed in the page or the line does not come within `timeout`.
    Json expect(const std::string& what, std::chrono::milliseconds timeout = std::chrono::seconds(60));
    Json step(int n, std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Starts the program once more with `args`, from the folder `cwd`, with the same user folders
    // and session (as a file manager's entry does while it runs); its exit status, or -1 when it
    // kept running for 30 seconds.
    int launch_again(const std::vector<std::string>& args, const std::filesystem::path& cwd);

private:
    TempDir folder_;
    std::string program_;
    std::vector<std::string> env_;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace av::test
