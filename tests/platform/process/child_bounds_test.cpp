// What a child may not do to this program: grow it without bound by writing without line breaks,
// create files others can read when asked not to, or outlive it when it dies.
#include "eventually.hpp"
#include "platform/process/process.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace av {
namespace {
namespace fs = std::filesystem;

// Runs the script through sh -c, which gives the tests pipes, redirections and builtins such as
// umask.
process::Command shell(std::string script) {
    process::Command c;
    c.program = "/bin/sh";
    c.args = {"-c", std::move(script)};
    return c;
}

// Keeps the nine permission bits and drops the file type. If stat fails, the zeroed struct yields
// 0, which matches none of the expected modes.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

// Feeds one long line, then a short one, then a last one without a line break, on either stream,
// and expects exactly three callbacks.
TEST(ChildBounds, AnOverlongLineIsCutAndTheNextOneArrivesWhole) {
    struct Case {
        const char* stream;
        std::size_t bytes;
    };
    for (const auto& c : std::vector<Case>{{"stdout", 20'000'000}, {"stderr", 300'000}, {"stdout", 65'536}}) {
        SCOPED_TRACE(std::string(c.stream) + " " + std::to_string(c.bytes));
        std::vector<std::string> lines;
        const std::string redirect = std::string(c.stream) == "stderr" ? " >&2" : "";
        // The braces group both commands so that the redirection covers all of their output. For
        // 65'536 the child writes that many x, a break, "next", a break and "last".
        auto cmd = shell("{ head -c " + std::to_string(c.bytes) +
                         " /dev/zero | tr '\\0' x; printf '\\nnext\\nlast'; }" + redirect);
        auto keep = [&lines](std::string_view line) { lines.emplace_back(line); };
        if (redirect.empty())
            cmd.on_stdout_line = keep;
        else
            cmd.on_stderr_line = keep;
        auto out = rt::block_on(process::run(std::move(cmd)));
        EXPECT_TRUE(out.status.success());
        ASSERT_EQ(lines.size(), 3u);
        // The minimum covers cases on both sides of the limit: a line longer than kMaxLineBytes
        // arrives cut to it, a shorter one whole.
        EXPECT_EQ(lines[0], std::string(std::min(c.bytes, process::kMaxLineBytes), 'x'));
        // Shows that the cut-off remainder is dropped up to its line break instead of arriving as
        // further lines.
        EXPECT_EQ(lines[1], "next");
        EXPECT_EQ(lines[2], "last");
    }
}

TEST(ChildBounds, AFileModeMaskMakesWhatTheChildCreatesPrivate) {
    test::TempDir dir;
    auto cmd = shell("umask; echo data > file; mkdir folder");
    cmd.working_dir = dir.path();
    // New files start from 0666 and folders from 0777; clearing the bits of 077 leaves 0600 and
    // 0700, as checked below.
    cmd.file_mode_mask = 077;
    auto out = rt::block_on(process::run(std::move(cmd)));
    EXPECT_EQ(out.stdout_text, "0077\n");
    EXPECT_EQ(mode_of(dir / "file"), 0600u);
    EXPECT_EQ(mode_of(dir / "folder"), 0700u);

    // Without one the child has this program's mask.
    const auto mine = ::umask(022);
    // The program's own mask was just set to a known 022, so the output does not depend on the
    // environment. The mask is process-wide, so the previous one is put back afterwards.
    auto plain = shell("umask");
    EXPECT_EQ(rt::block_on(process::run(std::move(plain))).stdout_text, "0022\n");
    ::umask(mine);
}

// Gone, or a zombie waiting for whoever adopted it.
bool process_ended(pid_t pid) {
    // The state letter follows the command name in parentheses. That name may itself contain a
    // parenthesis, so the last one is searched: in "42 (a) b) Z 1" the state is two characters
    // after it.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Serves as both switch and argument: its presence lets InsideADyingProgram run, and its value is
// the path for the child's pid.
constexpr const char* kPidFileVar = "AV_CHILD_BOUNDS_PID_FILE";

// The program that dies: it starts a long child and waits for it.
TEST(ChildBounds, InsideADyingProgram) {
    const char* pid_file = std::getenv(kPidFileVar);
    if (!pid_file) GTEST_SKIP() << "runs inside ChildrenEndWhenTheProgramDies only";
    // Writing to a temporary name and renaming it means the waiting test never reads a
    // half-written pid. The exec keeps the shell's pid, so the recorded number is that of the
    // sleep.
    auto cmd = shell("echo $$ > '" + std::string(pid_file) + ".tmp'; mv '" + pid_file + ".tmp' '" + pid_file +
                     "'; exec sleep 600");
    rt::block_on(process::run(std::move(cmd)));
}

// Starts this test binary again as a separate program, kills it once its child runs, and watches
// whether the child ends too.
TEST(ChildBounds, ChildrenEndWhenTheProgramDies) {
    test::TempDir dir;
    const auto pid_file = (dir / "child.pid").string();
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string filter = "--gtest_filter=ChildBounds.InsideADyingProgram";
    const std::string variable = std::string(kPidFileVar) + "=" + pid_file;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back(variable);
    // Pointers are taken only after env is complete, since growing the vector could move the
    // strings they point into.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv{const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};
    pid_t program = 0;
    ASSERT_EQ(::posix_spawn(&program, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);

    ASSERT_TRUE(test::eventually([&] { return fs::exists(pid_file); })) << "the child did not start";
    pid_t child = 0;
    std::ifstream(pid_file) >> child;
    ASSERT_GT(child, 0);
    // Without this check a child that had ended early by itself would make the final expectation
    // pass for the wrong reason.
    EXPECT_FALSE(process_ended(child));

    ::kill(program, SIGKILL);
    ::waitpid(program, nullptr, 0);
    // SIGKILL leaves the program no chance to clean up, so the child's end cannot rely on its
    // destructors or handlers. It may come slightly later, hence the polling.
    EXPECT_TRUE(test::eventually([&] { return process_ended(child); })) << "the child outlived its program";
    // Keeps a failed test from leaving the sleep running for up to ten minutes.
    if (!process_ended(child)) ::kill(child, SIGKILL);
}

}  // namespace
}  // namespace av
