/*
 * Runs real child processes through process::run and checks their output, exit status, input,
 * environment and ending. Most tests build a Command, let run_to_end block until the coroutine
 * finishes, and inspect the Output. The cancel tests instead spawn the coroutine on the shared
 * executor with a cancellation slot and a future, wait until the child has printed something, and
 * then emit the signal. Where a whole process group has to die, the script prints its process ids
 * and process_ended looks them up in /proc.
 */
#include "temp_dir.hpp"

#include "base/error.hpp"
#include "platform/process/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

namespace av {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using process::Command;

// Blocks the calling thread until the run is over. An exception from the coroutine comes out here,
// which the test for programs that cannot start relies on.
process::Output run_to_end(Command command) { return rt::block_on(process::run(std::move(command))); }

Command command(std::string program, std::vector<std::string> args = {}) {
    Command c;
    c.program = std::move(program);
    c.args = std::move(args);
    return c;
}

Command shell(std::string script) { return command("/bin/sh", {"-c", std::move(script)}); }

// Gone, or a zombie waiting for whoever adopted it.
bool process_ended(pid_t pid) {
    // 500 rounds of 10 ms give a process about five seconds to disappear.
    for (int i = 0; i < 500; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        // No readable stat entry means that the process has gone.
        if (!std::getline(stat, line)) return true;
        // The line reads "pid (name) state ...", and the name may itself contain spaces or
        // brackets, so the search is for the last one. In "42 (sh) Z 1" the bracket is at index 6
        // and the state letter at 8, hence close + 2.
        auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
        std::this_thread::sleep_for(10ms);  // a killed process takes a moment to go
    }
    return false;
}

TEST(ProcessTest, CollectsBothStreamsAndTheExitCode) {
    auto out = run_to_end(shell("echo out; echo err >&2; exit 3"));
    EXPECT_EQ(out.stdout_text, "out\n");
    EXPECT_EQ(out.stderr_text, "err\n");
    EXPECT_EQ(out.status.code, 3);
    // Code and signal are both optional, and only the one that applies holds a value.
    EXPECT_FALSE(out.status.signal);
    EXPECT_FALSE(out.status.success());
    EXPECT_FALSE(out.timed_out);

    EXPECT_TRUE(run_to_end(shell("true")).status.success());
}

TEST(ProcessTest, SignalThatEndsTheChildIsReported) {
    // $$ is the shell's own process id, so the child ends itself by a signal and has no exit code.
    auto out = run_to_end(shell("kill -TERM $$"));
    EXPECT_FALSE(out.status.code);
    EXPECT_EQ(out.status.signal, SIGTERM);
}

TEST(ProcessTest, FollowedStreamsArriveLineByLine) {
    std::vector<std::string> out_lines, err_lines;
    // The doubled backslashes leave the escapes to the shell's printf. The stream
    // "one\r\ntwo\n\nthree" must give four lines: the carriage return is dropped, the empty line
    // is kept, and the unfinished "three" is still delivered.
    auto cmd = shell("printf 'one\\r\\ntwo\\n\\nthree'; printf 'e1\\ne2\\n' >&2");
    cmd.on_stdout_line = [&](std::string_view line) { out_lines.emplace_back(line); };
    cmd.on_stderr_line = [&](std::string_view line) { err_lines.emplace_back(line); };
    auto out = run_to_end(std::move(cmd));
    EXPECT_EQ(out_lines, (std::vector<std::string>{"one", "two", "", "three"}));
    EXPECT_EQ(err_lines, (std::vector<std::string>{"e1", "e2"}));
    // A stream that has a line callback is not collected as text as well.
    EXPECT_TRUE(out.stdout_text.empty());
    EXPECT_TRUE(out.stderr_text.empty());
}

TEST(ProcessTest, GatheredLinesArriveWholeAndInOrder) {
    // Many short writes, each line on its own, and a last line without a line break: followed line
    // by line, and collected whole.
    for (const bool followed : {true, false}) {
        SCOPED_TRACE(followed ? "followed" : "collected");
        std::vector<std::string> lines;
        auto cmd = shell("i=0; while [ $i -lt 3000 ]; do echo \"line $i\"; i=$((i+1)); done; printf last");
        cmd.gather_lines = 5ms;
        if (followed) cmd.on_stdout_line = [&](std::string_view line) { lines.emplace_back(line); };
        auto out = run_to_end(std::move(cmd));
        EXPECT_TRUE(out.status.success());
        if (!followed) {
            std::istringstream text(out.stdout_text);
            // getline also returns a last piece without a line break, so both rounds come to 3000
            // numbered lines plus "last", 3001 in all.
            for (std::string line; std::getline(text, line);) lines.push_back(line);
        }
        ASSERT_EQ(lines.size(), 3001u);
        for (int i = 0; i < 3000; ++i) ASSERT_EQ(lines[static_cast<std::size_t>(i)], "line " + std::to_string(i));
        EXPECT_EQ(lines.back(), "last");
    }
}

TEST(ProcessTest, CancelEndsARunWhileItGathersLines) {
    std::promise<void> started;
    // exec replaces the shell with sleep. Just one line is printed, which matters because a second
    // set_value on the promise would throw.
    auto cmd = shell("echo started; exec sleep 30");
    // Far longer than the ten-second waits below, so a cancel that had to sit out the pause would
    // fail the test.
    cmd.gather_lines = 1h;
    cmd.on_stdout_line = [&](std::string_view) { started.set_value(); };
    boost::asio::cancellation_signal cancel;
    auto finished = boost::asio::co_spawn(rt::executor(), process::run(std::move(cmd)),
                                          boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::use_future));
    // Once the first line has arrived the child is known to be running, so the cancel hits a run
    // in progress and not one that is yet to start.
    ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
    cancel.emit(boost::asio::cancellation_type::terminal);
    ASSERT_EQ(finished.wait_for(10s), std::future_status::ready) << "the pause held the cancel up";
    EXPECT_THROW(finished.get(), boost::system::system_error);
}

TEST(ProcessTest, InputIsWrittenWhileOutputIsReadThenClosed) {
    // Larger than any pipe buffer in both directions: writing and reading must overlap.
    std::string input(4 * 1024 * 1024, 'a');
    // Puts a line break at 0, 81, 162 and so on, which gives lines of 80 letters after an empty
    // first one.
    for (std::size_t i = 0; i < input.size(); i += 81) input[i] = '\n';
    Command cat = command("cat");
    cat.input = input;
    auto out = run_to_end(std::move(cat));
    EXPECT_TRUE(out.status.success());
    EXPECT_EQ(out.stdout_text.size(), input.size());
    // Comparing inside EXPECT_TRUE keeps a failure from printing both 4 MiB strings.
    EXPECT_TRUE(out.stdout_text == input);

    // No input: the null device, so a reader of standard input ends at once.
    EXPECT_EQ(run_to_end(command("cat")).stdout_text, "");
}

TEST(ProcessTest, ChildThatIgnoresItsInputStillCompletes) {
    auto cmd = shell("exit 0");
    // One MiB is more than a pipe holds by default on Linux, so the write is cut short when the
    // child exits. That broken pipe must not turn a successful run into an error.
    cmd.input = std::string(1024 * 1024, 'x');
    EXPECT_TRUE(run_to_end(std::move(cmd)).status.success());
}

TEST(ProcessTest, EnvironmentCanBeClearedSetAndUnset) {
    Command env = command("/usr/bin/env");
    env.env.clear = true;
    env.env.set = {{"A", "1"}, {"B", "two words"}};
    // The whole output is compared, so a single inherited variable would fail this. The program is
    // given by its full path and needs no PATH.
    EXPECT_EQ(run_to_end(env).stdout_text, "A=1\nB=two words\n");

    ::setenv("AV_PROCESS_TEST_KEEP", "kept", 1);
    ::setenv("AV_PROCESS_TEST_DROP", "dropped", 1);
    ::setenv("AV_PROCESS_TEST_OVERRIDE", "old", 1);
    Command inherited = command("/usr/bin/env");
    inherited.env.unset = {"AV_PROCESS_TEST_DROP"};
    inherited.env.set = {{"AV_PROCESS_TEST_OVERRIDE", "new"}};
    auto text = run_to_end(inherited).stdout_text;
    EXPECT_NE(text.find("AV_PROCESS_TEST_KEEP=kept\n"), std::string::npos);
    EXPECT_EQ(text.find("AV_PROCESS_TEST_DROP"), std::string::npos);
    EXPECT_NE(text.find("AV_PROCESS_TEST_OVERRIDE=new\n"), std::string::npos);
    // The old value must be replaced; a second entry beside it would leave the choice to whoever
    // reads the environment.
    EXPECT_EQ(text.find("AV_PROCESS_TEST_OVERRIDE=old"), std::string::npos);
    ::unsetenv("AV_PROCESS_TEST_KEEP");
    ::unsetenv("AV_PROCESS_TEST_DROP");
    ::unsetenv("AV_PROCESS_TEST_OVERRIDE");
}

TEST(ProcessTest, RunsInTheGivenWorkingFolder) {
    test::TempDir dir;
    auto cmd = shell("pwd -P");
    cmd.working_dir = dir.path();
    // pwd -P prints the path with links resolved, so the expected path is made canonical too, in
    // case the temporary folder is reached through a link.
    EXPECT_EQ(run_to_end(std::move(cmd)).stdout_text, fs::canonical(dir.path()).string() + "\n");
}

TEST(ProcessTest, ProgramThatCannotStartIsAnIoError) {
    test::TempDir dir;
    std::ofstream(dir / "not-executable") << "#!/bin/sh\n";
    // Without an execute bit, exec fails with EACCES, error 13, even for root. The other two
    // cases, a missing path and a name not found on PATH, give ENOENT, error 2.
    fs::permissions(dir / "not-executable", fs::perms(0644));
    std::string not_executable = (dir / "not-executable").string();
    struct Case {
        std::string program;
        std::string text;
    };
    for (const auto& c : std::vector<Case>{
             {"/nonexistent/ambrel-rclone",
              "IO error: Could not start /nonexistent/ambrel-rclone: No such file or directory (os error 2)"},
             {"av-no-such-program",
              "IO error: Could not start av-no-such-program: No such file or directory (os error 2)"},
             {not_executable, "IO error: Could not start " + not_executable + ": Permission denied (os error 13)"},
         }) {
        try {
            run_to_end(command(c.program));
            ADD_FAILURE() << "started " << c.program;
        } catch (const AppError& e) {
            EXPECT_EQ(e.text(), c.text);
        }
    }
}

TEST(ProcessTest, TimeLimitKillsTheWholeGroup) {
    // The script prints the id of a background sleep and then waits in a second one. Killing the
    // shell alone would leave the background process running.
    auto cmd = shell("sleep 30 & echo $!; sleep 30");
    cmd.time_limit = 300ms;
    auto started = std::chrono::steady_clock::now();
    auto out = run_to_end(std::move(cmd));
    // Ten seconds lies well between the 300 ms limit and the 30 s sleeps, so it leaves room for a
    // slow machine and still detects a limit that had no effect.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_TRUE(out.timed_out);
    EXPECT_EQ(out.status.signal, SIGKILL);
    ASSERT_FALSE(out.stdout_text.empty()) << "output read before the limit is kept";
    // stoi stops at the line break after the number.
    EXPECT_TRUE(process_ended(std::stoi(out.stdout_text))) << "the grandchild outlived the time limit";
}

TEST(ProcessTest, CancellingTheAwaitingOperationKillsTheGroup) {
    // The callback runs on the executor's side while the test thread reads the list at the end, so
    // both take this lock.
    std::mutex mutex;
    std::vector<pid_t> pids;
    std::promise<void> both_started;
    // Two ids are printed: the background sleep's and the shell's own.
    auto cmd = shell("sleep 30 & echo $!; echo $$; sleep 30");
    cmd.on_stdout_line = [&](std::string_view line) {
        std::lock_guard lock(mutex);
        pids.push_back(std::stoi(std::string(line)));
        // Compared with exactly 2, so the promise is fulfilled once.
        if (pids.size() == 2) both_started.set_value();
    };
    boost::asio::cancellation_signal cancel;
    auto finished = boost::asio::co_spawn(rt::executor(), process::run(std::move(cmd)),
                                          boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::use_future));
    ASSERT_EQ(both_started.get_future().wait_for(10s), std::future_status::ready);
    cancel.emit(boost::asio::cancellation_type::terminal);
    ASSERT_EQ(finished.wait_for(10s), std::future_status::ready) << "cancel did not end the run";
    try {
        finished.get();
        FAIL() << "a cancelled run answered normally";
    } catch (const boost::system::system_error& e) {
        // A cancelled run ends in an exception, not in an Output with a flag as with the time
        // limit.
        EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
    }
    std::lock_guard lock(mutex);
    for (pid_t pid : pids) EXPECT_TRUE(process_ended(pid)) << pid;
}

}  // namespace
}  // namespace av
