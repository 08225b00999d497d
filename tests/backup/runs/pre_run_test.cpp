// The command to run first, under the real /bin/sh.
#include "processes.hpp"
#include "runs_fixture.hpp"

#include "backup/engines/cancel.hpp"
#include "backup/plans/pre_run.hpp"

#include <signal.h>

#include <fstream>

namespace av::test {
namespace {

using plans::BeforeCommandStop;
using plans::RunStatus;

// Runs small shell commands through plans::run_before_command and checks what comes back: nothing
// when the backup may go on, otherwise a status and a message. The helper blocks the test thread
// until that outcome is known. The tests that end a whole process group have the shell write its
// own pid to a file first, read it back as the group id and wait until live_members counts nobody.
std::optional<BeforeCommandStop> run_command(const std::string& command,
                                             plans::Source source = plans::LocalFolder{"/nonexistent-folder"},
                                             std::optional<backup::CancelSignal> cancel = std::nullopt,
                                             std::chrono::steady_clock::duration limit = plans::kBeforeCommandLimit) {
    std::optional<rt::awaitable<void>> cancelled;
    // The signal is a parameter, not a capture, so the coroutine frame holds its own copy; the
    // lambda object is gone before the coroutine is awaited.
    if (cancel) cancelled = [](backup::CancelSignal s) -> rt::awaitable<void> { co_await s.wait(); }(*cancel);
    return rt::block_on(plans::run_before_command(command, source, std::move(cancelled), limit));
}

// The live (not yet reaped zombie) processes of a process group.
int live_members(int pgid) {
    int count = 0;
    // A zombie keeps its group id until it is reaped, so counting it could fail the callers' wait
    // for zero although the process is dead.
    for (const auto& process : test::processes())
        if (process.group == pgid && process.state != 'Z') ++count;
    return count;
}

TEST(PreRunCommand, OutcomesByExitAndOutput) {
    struct Case {
        std::string command;
        std::optional<std::string> message;  // nothing: the run goes on
    };
    const std::string long_line(5000, 'x');
    // The message quotes the last line that isn't blank. When stderr holds only blank lines, the
    // line comes from stdout: exit 6 gives "last-out". A shell killed by a signal has no exit
    // code, hence "unknown".
    std::vector<Case> cases = {
        {"   ", std::nullopt},
        {"true", std::nullopt},
        {"echo lots; exit 0", std::nullopt},
        {"exit 3", "The command to run first failed (exit code 3)."},
        {"echo first >&2; echo second >&2; exit 4", "The command to run first failed (exit code 4): second"},
        {"echo out1; echo out2; exit 5", "The command to run first failed (exit code 5): out2"},
        {"echo last-out; printf '\\n  \\n' >&2; exit 6", "The command to run first failed (exit code 6): last-out"},
        {"echo bye >&2; kill -9 $$", "The command to run first failed (exit code unknown): bye"},
        {"kill -TERM $$", "The command to run first failed (exit code unknown)."},
        {"printf 'a\\r\\nb\\r\\n' >&2; exit 1", "The command to run first failed (exit code 1): b"},
        {"printf '" + long_line + "' >&2; exit 2",
         "The command to run first failed (exit code 2): " + std::string(4001, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command.substr(0, 60));
        auto stop = run_command(c.command);
        if (!c.message) {
            EXPECT_FALSE(stop);
            continue;
        }
        ASSERT_TRUE(stop);
        EXPECT_EQ(stop->status, RunStatus::Failed);
        EXPECT_EQ(stop->message, *c.message);
    }
}

TEST(PreRunCommand, LastOutputLine) {
    EXPECT_EQ(plans::last_output_line(""), "");
    EXPECT_EQ(plans::last_output_line("  \n \n"), "");
    EXPECT_EQ(plans::last_output_line("one\n two \n\n"), "two");
    EXPECT_EQ(plans::last_output_line("bad \xff byte"), "bad \xEF\xBF\xBD byte");
    // 4,001 characters are counted, not bytes.
    std::string wide;
    // Each of these characters takes two bytes, so the input is 8,200 bytes and the cut leaves
    // 4,001 characters, or 8,002 bytes.
    for (int i = 0; i < 4100; ++i) wide += "\xC3\xA9";
    EXPECT_EQ(plans::last_output_line(wide).size(), 4001u * 2);
}

TEST(PreRunCommand, RunsInTheSourceFolderWhenItExists) {
    TempDir source;
    TempDir elsewhere;
    auto marker = elsewhere.path() / "where";
    EXPECT_FALSE(run_command("pwd > '" + marker.string() + "'", plans::LocalFolder{source.path().string()}));
    std::ifstream in(marker);
    std::string where;
    std::getline(in, where);
    EXPECT_EQ(std::filesystem::canonical(where), std::filesystem::canonical(source.path()));
    // A missing source folder: the command still runs, in this process's folder.
    EXPECT_FALSE(run_command("pwd > '" + marker.string() + "'", plans::LocalFolder{"/no/such/folder"}));
    std::ifstream again(marker);
    std::getline(again, where);
    EXPECT_EQ(std::filesystem::canonical(where), std::filesystem::current_path());
}

TEST(PreRunCommand, BackgroundChildDoesNotHoldTheRun) {
    TempDir work;
    auto pid_file = work.path() / "pid";
    // The background sleep inherits the shell's output, so waiting for that output to close would
    // take 1,000 seconds; the run has to end with the shell.
    auto stop = run_command("sleep 1000 & echo $! > '" + pid_file.string() + "'; echo started");
    EXPECT_FALSE(stop);
    std::ifstream in(pid_file);
    int pid = 0;
    in >> pid;
    // With a pid of 0, kill would hit the test's own process group, so an unreadable file must end
    // the test here.
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGKILL);
}

TEST(PreRunCommand, CancelEndsTheWholeGroup) {
    TempDir work;
    auto pid_file = work.path() / "pid";
    backup::CancelSource cancel;
    std::thread canceller([&] {
        // EXPECT rather than ASSERT: if the file never fills, the thread still goes on to cancel,
        // and the main thread isn't left waiting on the hour-long sleep.
        EXPECT_TRUE(eventually([&] {
            std::error_code ec;
            // On an error file_size returns the largest possible value, which passes the first
            // check, so ec has to be tested too.
            return std::filesystem::file_size(pid_file, ec) > 0 && !ec;
        }));
        cancel.set(true);
    });
    auto started = std::chrono::steady_clock::now();
    auto stop = run_command("echo $$ > '" + pid_file.string() + "'; sleep 3600 & sleep 3600", plans::LocalFolder{""},
                            cancel.signal());
    // Joined before the first ASSERT, because leaving the test with a joinable thread would
    // terminate the program.
    canceller.join();
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->status, RunStatus::Cancelled);
    EXPECT_EQ(stop->message, "Cancelled while running the command to run first.");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    std::ifstream in(pid_file);
    int pgid = 0;
    in >> pgid;
    ASSERT_GT(pgid, 0);
    EXPECT_TRUE(eventually([&] { return live_members(pgid) == 0; }));  // a killed process ends shortly after the signal
}

TEST(PreRunCommand, TimeLimitEndsTheGroupAsFailed) {
    TempDir work;
    auto pid_file = work.path() / "pid";
    auto stop = run_command("echo $$ > '" + pid_file.string() + "'; sleep 3600", plans::LocalFolder{""}, std::nullopt,
                            std::chrono::seconds(2));
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->status, RunStatus::Failed);
    // The limit here is 2 seconds, yet the text says 6 hours: the message doesn't follow the limit
    // passed in.
    EXPECT_EQ(stop->message, "The command to run first did not finish within 6 hours.");
    std::ifstream in(pid_file);
    int pgid = 0;
    in >> pgid;
    ASSERT_GT(pgid, 0);
    EXPECT_TRUE(eventually([&] { return live_members(pgid) == 0; }));  // a killed process ends shortly after the signal
}

}  // namespace
}  // namespace av::test
