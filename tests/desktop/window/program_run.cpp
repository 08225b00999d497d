/*
 * Runs the program in a private folder tree under a hand-built environment and reads back what the
 * page probe prints. The constructor writes the steps to a script file, names that file in the
 * environment and spawns the child. After that, expect consumes the child's output line by line,
 * and step is the same wait under a numbered name. Lines that don't match are dropped for good, so
 * results have to be asked for in the order the probe prints them.
 */
#include "program_run.hpp"
#include "test_paths.hpp"
#include "window_programs.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

namespace av::test {
namespace {

namespace fs = std::filesystem;

// A variable that is set but empty counts as unset and gives the fallback.
std::string environment_value(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

}  // namespace

std::string program_path() { return environment_value("AV_PROGRAM", av::test::binary_dir().string() + "/ambrel-data"); }

ProgramRun::ProgramRun(const std::vector<std::string>& session_env, const std::string& lang,
                       const std::vector<std::string>& steps, const ProgramChoice& program) {
    for (const char* dir : {"home", "data", "config", "cache", "run"}) fs::create_directories(folder_ / dir);
    ::chmod((folder_ / "run").c_str(), 0700);
    std::ofstream script(folder_ / "probe.js");
    // The separator goes between steps, on a line of its own, because the probe splits only on
    // that exact line. With no steps the file is empty, which the probe still reads as one empty
    // step.
    for (std::size_t i = 0; i < steps.size(); ++i) script << (i ? "//--- step\n" : "") << steps[i] << "\n";
    // Closed here so the text is flushed to disk before the child starts and reads it.
    script.close();

    std::vector<std::string> env = {
        "PATH=" + environment_value("PATH", "/usr/bin:/bin"),
        "HOME=" + (folder_ / "home").string(),
        "XDG_DATA_HOME=" + (folder_ / "data").string(),
        "XDG_CONFIG_HOME=" + (folder_ / "config").string(),
        "XDG_CACHE_HOME=" + (folder_ / "cache").string(),
        "XDG_RUNTIME_DIR=" + (folder_ / "run").string(),
        "LANG=" + lang,
        "GDK_BACKEND=x11",
        "NO_AT_BRIDGE=1",
        "GTK_MODULES=" + av::test::window_probe_path(),
        "AV_PROBE_SCRIPT=" + (folder_ / "probe.js").string(),
    };
    program_ = program.path;
    env_ = merge_env(merge_env(env, session_env), program.env);
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{program.path}, env_, folder_ / "program.log");
}

std::string ProgramRun::log() const {
    std::ifstream in(folder_ / "program.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

Json ProgramRun::expect(const std::string& what, std::chrono::milliseconds timeout) {
    const std::string prefix = "AVPROBE " + what + " ";
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // Only the time left is passed on, so skipped lines can't stretch the total wait.
        auto line = process_->read_line(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
        if (!line) break;
        if (*line == "AVPROBE " + what) return true;
        // The prefix ends in a space, so waiting for "step 1" does not accept a line for "step
        // 10".
        if (!line->starts_with(prefix)) continue;
        auto rest = line->substr(prefix.size());
        if (rest.starts_with("ERROR ")) {
            ADD_FAILURE() << what << " failed in the page: " << rest << "\nprogram log:\n" << log();
            return nullptr;
        }
        return Json::parse(rest);
    }
    ADD_FAILURE() << "no \"" << prefix << "\" line from the program; its log:\n" << log();
    return nullptr;
}

int ProgramRun::launch_again(const std::vector<std::string>& args, const fs::path& cwd) {
    // The later start runs without the probe: it only hands its arguments over.
    std::vector<std::string> env;
    for (const auto& entry : env_)
        if (!entry.starts_with("GTK_MODULES=") && !entry.starts_with("AV_PROBE_SCRIPT=")) env.push_back(entry);
    // The second "sh" fills $0, which makes the folder $1; shift drops it and exec turns the shell
    // into the program, so the exit status is the program's own. If cd fails, the program is not
    // started and the shell's failure status comes back.
    std::vector<std::string> argv = {"sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh", cwd.string(), program_};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess later(argv, env, folder_ / "later-launch.log");
    later.close_input();
    auto status = later.wait_exit(std::chrono::seconds(30));
    return status ? *status : -1;
}

Json ProgramRun::step(int n, std::chrono::milliseconds timeout) { return expect("step " + std::to_string(n), timeout); }

}  // namespace av::test
