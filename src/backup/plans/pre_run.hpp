// A plan's command to run first: one line of shell text run through /bin/sh before each
// destination of the plan is backed up, under a fixed time limit, stoppable by the run's cancel.
// The shell leads a process group of its own; a cancel or the time limit ends the whole group
// (SIGTERM, then SIGKILL). A background process the command leaves behind is not waited for.
#pragma once
#include "backup/plans/records.hpp"
#include "platform/process/process.hpp"
#include "platform/runtime/runtime.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace av::plans {

inline constexpr std::chrono::steady_clock::duration kBeforeCommandLimit = std::chrono::hours(6);

// "/bin/sh" "-c" <command>.
process::Command shell_command(std::string command);

// The line that explains a failure: the output read as UTF-8 (invalid bytes replaced), trimmed, cut
// to its last 4,001 characters, its last line, trimmed; empty when nothing is left.
std::string last_output_line(std::string_view bytes);

// How the command ended the run; nothing means the run goes on.
struct BeforeCommandStop {
    RunStatus status = RunStatus::Failed;  // failed or cancelled
    std::string message;
};

// Runs the trimmed command (nothing to do when it is empty) in the source folder when the source is
// an existing local folder, else in this process's working folder. `cancelled` completes when the
// run is cancelled. Never throws; the process has ended before it returns.
rt::awaitable<std::optional<BeforeCommandStop>> run_before_command(
    std::string command, const Source& source, std::optional<rt::awaitable<void>> cancelled,
    std::chrono::steady_clock::duration limit = kBeforeCommandLimit);

}  // namespace av::plans
