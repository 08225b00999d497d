// Child processes for the helper programs (rclone, restic, ssh-keyscan, database tools): an argument
// list without a shell, a controlled environment, piped streams, a time limit and cancellation.
// Every child leads a process group of its own, so that a kill also ends what it started, and is
// killed when this program dies (a crash, a kill), so that no helper outlives it as an orphan.
#pragma once
#include "platform/runtime/runtime.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace av::process {

// The child's environment: this process's (or an empty one when `clear`), less `unset`, plus `set`.
struct Environment {
    bool clear = false;
    std::vector<std::string> unset;
    std::vector<std::pair<std::string, std::string>> set;
};

// Called with each line of a followed stream, without its "\n" or "\r\n"; a last line without a
// line break is passed too. Calls of one run never overlap. A line longer than `kMaxLineBytes` is
// passed as its first `kMaxLineBytes` bytes and the rest of it is dropped, so that a child writing
// without line breaks never grows this process.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;
using LineHandler = std::function<void(std::string_view line)>;

struct Command {
    // A path, or a name looked up in this process's PATH.
    std::string program;
    std::vector<std::string> args;
    Environment env;
    // Nothing: this process's working folder.
    std::optional<std::filesystem::path> working_dir;
    // The child's file-mode creation mask (077: what it creates is private to this user). Nothing:
    // this process's mask.
    std::optional<unsigned> file_mode_mask;
    // Written to standard input, which is then closed. Nothing: standard input is the null device.
    std::optional<std::string> input;
    // A set handler follows that stream line by line instead of collecting it.
    LineHandler on_stdout_line;
    LineHandler on_stderr_line;
    // A set handler takes standard output piece by piece as it is read, in order, instead of
    // collecting it (a dump written to a file). One that throws ends the run like a failed read.
    std::function<void(std::string_view data)> on_stdout_data;
    // While a followed or collected stream trickles in (a read that did not fill the buffer), wait
    // this long before reading it again, so that a child writing thousands of short lines is read
    // in batches: each wake-up costs far more than a line. Lines, and the end of the run, come up
    // to this much later. Nothing: every write is read as it comes. Data given to `on_stdout_data`
    // is never held back.
    std::optional<std::chrono::steady_clock::duration> gather_lines;
    // Nothing: no limit.
    std::optional<std::chrono::steady_clock::duration> time_limit;
    // Stop reading once the child has exited: what is already in the pipes is still read, but a
    // background process it left holding them open is not waited for.
    bool stop_reading_at_exit = false;
    // Keep only the last this many bytes of each collected stream (0: everything).
    std::size_t keep_last_bytes = 0;
    // A time-out or cancel first asks the group to end (SIGTERM) and kills it (SIGKILL) only when
    // the child has not exited within this time. Nothing: SIGKILL at once.
    std::optional<std::chrono::steady_clock::duration> terminate_grace;
};

struct ExitStatus {
    std::optional<int> code;    // nothing when a signal ended the child
    std::optional<int> signal;  // the signal that ended it
    bool success() const { return code == 0; }
};

struct Output {
    ExitStatus status;
    // The time limit passed: the process group was killed (what was read until then is kept).
    bool timed_out = false;
    // The collected streams (empty for a followed stream).
    std::string stdout_text;
    std::string stderr_text;
};

// Runs the command to its end: the child has exited and both output streams have ended (a
// grandchild that keeps them open keeps the run going until the time limit).
// - Cancellation of the awaiting operation (its cancellation slot) kills the process group, waits
//   for the child and then throws boost::system::system_error (operation_aborted).
// - A child that cannot be started: AppError (IoError) "Could not start {program}: {os error}".
// A run dropped without either (its task destroyed) still kills the group and reaps the child.
rt::awaitable<Output> run(Command command);

namespace testing {
// Wake-ups of an exit watch that do not come from the child's exit, as the reactor can deliver them
// with several threads on it: an event fetched for a descriptor being closed reaches the registration
// that reuses its place. While set, each wait on an exit watch also ends when `stray()` completes.
// Nothing: no stray wake-ups (the program's own setting).
void set_stray_exit_wake(std::function<rt::awaitable<void>()> stray);
}  // namespace testing

}  // namespace av::process
