/*
 * Checks what is left behind when the program dies or logs: the panic.log file, the reported log
 * paths and the regular log file. Real crashes run in a forked child that installs the panic
 * handler; the parent reads the wait status and then the file the child wrote. Panics that need no
 * crash call write_panic_log in the test process, where the folder given to install_panic_handler
 * stays in force until the next call. The remaining tests cover get_log_file_info and
 * log::init_log_file.
 */
#include "fake_env.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"

#include "app/panic_log.hpp"
#include "base/error.hpp"
#include "base/logging.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace av {
namespace {
namespace fs = std::filesystem;

// Runs `crash` in a child process whose panic handler writes into `dir`; gives its wait status.
int run_crashing_child(const fs::path& dir, const std::function<void()>& crash) {
    // The handler is installed after the fork, in the child only, so the signal handling of the
    // test process stays as it was.
    pid_t pid = ::fork();
    if (pid == 0) {
        // The child's standard error goes to the null device, so crash messages do not mix with
        // the test output.
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDERR_FILENO);
        install_panic_handler(dir);
        // If this returns, the child leaves through _exit(0), which skips the exit handlers and
        // buffers inherited from the test process. The parent then sees a normal exit, and its
        // WIFSIGNALED check fails.
        crash();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

// Not a tail call, and big frames: overflows the stack quickly.
int recurse(int depth) {
    // At 4096 bytes or more per call, an 8 MiB stack is used up within 2,048 calls. volatile keeps
    // the compiler from dropping the array.
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    return recurse(depth + 1) + frame[0];
}

// An exception that leaves a thread's function goes straight to std::terminate. Thrown on the
// calling thread, it could be caught by the test framework and never count as uncaught.
void throw_in_worker(std::function<void()> thrower) { std::thread(std::move(thrower)).join(); }

struct CrashCase {
    const char* name;
    std::function<void()> crash;
    int signal;
    std::string header;  // the text before the backtrace frames
};

class CrashTest : public ::testing::TestWithParam<CrashCase> {};

TEST_P(CrashTest, WritesPanicLogAndEndsWithTheSignal) {
    const auto& c = GetParam();
    test::TempDir dir;
    fs::path data_dir = dir / "share" / "cloud.ambrel.data";  // missing: created by the handler
    int status = run_crashing_child(data_dir, c.crash);
    // Has to be an ASSERT: WTERMSIG means nothing unless the child was ended by a signal.
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), c.signal);
    std::string text = test::read_file(data_dir / "panic.log");
    // Only the start is compared, since the frames differ from build to build.
    EXPECT_EQ(text.substr(0, c.header.size()), c.header) << text;
    EXPECT_GT(text.size(), c.header.size()) << "the backtrace has frames";
}

// Headers that stop at "0x" belong to faults whose address changes from run to run; the null write
// has the fixed address 0x0, so its header can go on to the backtrace. The closing lambda uses
// each name as the test's suffix, so names may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, CrashTest,
    ::testing::Values(
        CrashCase{"null_pointer", [] { *static_cast<volatile int*>(nullptr) = 1; }, SIGSEGV,
                  "Panic at unknown location: fatal signal SIGSEGV (invalid memory access) at address 0x0\n"
                  "Backtrace:\n"},
        CrashCase{"stack_overflow", [] { recurse(0); }, SIGSEGV,
                  "Panic at unknown location: fatal signal SIGSEGV (invalid memory access) at address 0x"},
        CrashCase{"division_by_zero",
                  [] {
                      // Both operands unknown to the compiler, or it divides without dividing.
                      volatile int seven = 7, zero = 0;
                      volatile int x = seven / zero;
                      (void)x;
                  },
                  SIGFPE, "Panic at unknown location: fatal signal SIGFPE (arithmetic fault) at address 0x"},
        CrashCase{"abort", [] { std::abort(); }, SIGABRT,
                  "Panic at unknown location: fatal signal SIGABRT (abort)\nBacktrace:\n"},
        CrashCase{"uncaught_exception", [] { throw_in_worker([] { throw std::runtime_error("boom"); }); }, SIGABRT,
                  "Panic at unknown location: uncaught exception of type std::runtime_error: boom\nBacktrace:\n"},
        CrashCase{"uncaught_app_error", [] { throw_in_worker([] { throw AppError::io("disk gone"); }); }, SIGABRT,
                  "Panic at unknown location: uncaught exception of type av::AppError: IoError(\"disk gone\")\n"
                  "Backtrace:\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PanicLogTest, FatalErrorNamesItsCaller) {
    test::TempDir dir;
    // The + 1 points at the next line, where fatal_error is called. Keep the two lines adjacent
    // and the call on a single line.
    int line = __LINE__ + 1;
    int status = run_crashing_child(dir.path(), [] { fatal_error("unable to create thread with 8MiB stack"); });
    ASSERT_TRUE(WIFSIGNALED(status));
    std::string text = test::read_file(dir / "panic.log");
    std::string location = std::string(__FILE__) + ":" + std::to_string(line) + ":";
    // rfind with position 0 can match only at the start, which makes it a prefix test. The
    // location ends at the colon after the line number; what follows it is left open, and the
    // message is searched for separately.
    EXPECT_EQ(text.rfind("Panic at " + location, 0), 0u) << text;
    EXPECT_NE(text.find(": unable to create thread with 8MiB stack\nBacktrace:\n"), std::string::npos) << text;
}

TEST(PanicLogTest, SecondPanicReplacesTheFirstAndIsLogged) {
    test::TempDir dir;
    install_panic_handler(dir / "data");
    test::LogCapture log;
    // An empty location is written as "unknown location".
    write_panic_log("", "first failure");
    write_panic_log("src/x.cpp:1:2", "second failure");
    std::string text = test::read_file(dir / "data" / "panic.log");
    EXPECT_EQ(text.rfind("Panic at src/x.cpp:1:2: second failure\nBacktrace:\n", 0), 0u) << text;
    // The file keeps only the latest panic, while the log still has the earlier one.
    EXPECT_EQ(text.find("first failure"), std::string::npos);
    EXPECT_TRUE(log.contains("[error] [ambrel_data_lib] Panic at unknown location: first failure\nBacktrace:\n"));
    // Clears the folder, which would otherwise still point into the temporary directory after its
    // removal and affect later tests.
    install_panic_handler(std::nullopt);
}

TEST(PanicLogTest, UnknownDataFolderOnlyLogs) {
    install_panic_handler(std::nullopt);
    test::LogCapture log;
    write_panic_log("", "no folder");
    EXPECT_TRUE(log.contains("Panic at unknown location: no folder"));
}

TEST(LogFileInfoTest, NamesPerUserPathsAlsoInPortableMode) {
    test::TempDir home;
    // Without XDG_DATA_HOME the data folder falls back to .local/share below HOME, and the
    // portable variable does not change that.
    test::FakeEnv env{{{"HOME", home.path().string()}, {"AMBREL_DATA_PORTABLE", "1"}}};
    fs::path data_dir = home / ".local/share/cloud.ambrel.data";

    auto info = get_log_file_info(env.lookup());
    EXPECT_EQ(json::compact(info.to_json()),
              json::compact(Json{{"log_file_path", (data_dir / "logs" / "ambrel-data.log").string()},
                                 {"log_dir_path", (data_dir / "logs").string()},
                                 {"panic_log_path", (data_dir / "panic.log").string()},
                                 {"panic_log_exists", false}}));
    EXPECT_FALSE(fs::exists(data_dir)) << "nothing is created";

    // The same lookup now gives a different answer, so the existence flag is worked out on each
    // call.
    fs::create_directories(data_dir);
    std::ofstream(data_dir / "panic.log") << "Panic at unknown location: x";
    EXPECT_TRUE(get_log_file_info(env.lookup()).panic_log_exists);
}

TEST(LogFileInfoTest, InvalidUtf8InPathsIsReplaced) {
    // The literal is split because a hex escape takes in every hex digit that follows: in one
    // piece, the d of "dir" would become part of \xff.
    test::FakeEnv env{{{"XDG_DATA_HOME",
                        "/tmp/bad\xff"
                        "dir"}}};
    auto text = json::compact(get_log_file_info(env.lookup()).to_json());
    // These three bytes are the UTF-8 form of U+FFFD, the replacement character, and stand for the
    // single invalid byte 0xFF.
    EXPECT_NE(text.find("/tmp/bad\xEF\xBF\xBD"
                        "dir/cloud.ambrel.data/panic.log"),
              std::string::npos)
        << text;
}

TEST(LogFileTest, KeepsInfoAndAboveInTheLogFolder) {
    test::TempDir dir;
    fs::path log_dir = dir / "cloud.ambrel.data" / "logs";
    // Neither this folder nor its parent exists yet; both are created by the call.
    log::init_log_file(log_dir);
    auto logger = log::target("ambrel_data_lib::legacy_data");
    logger->info("an info line for the file");
    logger->debug("a debug line for nobody");
    // Lines may still sit in a buffer, so they are flushed before the file is read back.
    logger->flush();
    std::string text = test::read_file(log_dir / "ambrel-data.log");
    EXPECT_NE(text.find("[info] [ambrel_data_lib::legacy_data] an info line for the file"), std::string::npos) << text;
    EXPECT_EQ(text.find("debug line"), std::string::npos);
}

TEST(LogFileTest, UnusableLogFolderIsAnIoError) {
    test::TempDir dir;
    std::ofstream(dir / "logs") << "a file where the folder should be";
    try {
        log::init_log_file(dir / "logs");
        FAIL() << "a log file under a file";
    } catch (const AppError& e) {
        EXPECT_EQ(e.kind(), AppError::Kind::IoError);
    }
}

}  // namespace
}  // namespace av
