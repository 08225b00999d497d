/*
 * Runs a plan's preparatory shell command and decides whether the run may go on. An empty result
 * from run_before_command means continue; a BeforeCommandStop carries the status and text to end
 * the run with. The command is wrapped by shell_command, started in the source folder where there
 * is one, and raced against an optional cancel signal. Its outcome is then sorted into cancelled,
 * not run properly, timed out, succeeded or failed, and last_output_line supplies the detail for a
 * failure.
 */
#include "backup/plans/pre_run.hpp"

#include "base/error.hpp"
#include "base/text.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include <filesystem>
#include <system_error>

namespace av::plans {
namespace asio = boost::asio;

namespace {

// Enough of each stream for the last 4,001 characters with white space after them.
constexpr std::size_t kKeptOutputBytes = 64 * 1024;
// How long the group has to end after SIGTERM before SIGKILL.
constexpr auto kTerminateGrace = std::chrono::seconds(5);

const std::string kStartFailure = "Could not start the command: ";

// Gives a folder only for a local source that is a directory right now. The error code overload
// keeps an unreadable or missing path from throwing; such a path just means no working folder is
// set.
std::optional<std::filesystem::path> working_folder(const Source& source) {
    const auto* local = std::get_if<LocalFolder>(&source);
    if (!local) return std::nullopt;
    std::error_code ec;
    if (!std::filesystem::is_directory(local->path, ec)) return std::nullopt;
    return std::filesystem::path(local->path);
}

}  // namespace

process::Command shell_command(std::string command) {
    process::Command c;
    c.program = "/bin/sh";
    // The whole command is one argument after -c, so the shell itself handles quotes, pipes and
    // variables.
    c.args = {"-c", std::move(command)};
    return c;
}

std::string last_output_line(std::string_view bytes) {
    // Read lossily, then keep the last 4,001 characters of the trimmed text.
    const std::string text = lossy_utf8(bytes);
    std::string_view trimmed = trim_white_space(text);
    std::size_t chars = 0;
    std::size_t start = trimmed.size();
    while (start > 0 && chars < 4001) {
        --start;
        // Bytes of the form 10xxxxxx continue a character and are not counted, so the walk stops
        // on a first byte and never splits one. For é (C3 A9), A9 is passed over and C3 counts.
        if ((static_cast<unsigned char>(trimmed[start]) & 0xC0) != 0x80) ++chars;
    }
    std::string_view tail = trimmed.substr(start);
    // With "a\nb\n" the trimmed text is "a\nb", and "b" remains. If the last line is longer than
    // the 4,001 characters, no line break is found and its end is used.
    auto nl = tail.rfind('\n');
    if (nl != std::string_view::npos) tail = tail.substr(nl + 1);
    return std::string(trim_white_space(tail));
}

rt::awaitable<std::optional<BeforeCommandStop>> run_before_command(std::string command, const Source& source,
                                                                   std::optional<rt::awaitable<void>> cancelled,
                                                                   std::chrono::steady_clock::duration limit) {
    if (trim_white_space(command).empty()) co_return std::nullopt;
    auto cmd = shell_command(std::string(trim_white_space(command)));
    // The source is a reference and is read only here, before the command is awaited.
    cmd.working_dir = working_folder(source);
    cmd.time_limit = limit;
    cmd.stop_reading_at_exit = true;
    // 4,001 characters take at most 16,004 bytes in UTF-8, which leaves over 49,000 bytes for
    // trailing white space.
    cmd.keep_last_bytes = kKeptOutputBytes;
    cmd.terminate_grace = kTerminateGrace;

    std::optional<process::Output> output;
    // Collects errors from both ways of running: a direct run throws into the catch below, while
    // the group hands its error over as a value.
    std::exception_ptr failure;
    bool was_cancelled = false;
    try {
        if (!cancelled) {
            output = co_await process::run(std::move(cmd));
        } else {
            auto executor = co_await asio::this_coro::executor;
            // The first to finish cancels the other, and the group completes when both have ended.
            // An order starting with 1 means the cancel signal came first; if the command still
            // ended without an error, its result is used as usual.
            auto [order, run_error, result, cancel_error] =
                co_await asio::experimental::make_parallel_group(
                    asio::co_spawn(executor, process::run(std::move(cmd)), asio::deferred),
                    asio::co_spawn(executor, std::move(*cancelled), asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::deferred);
            (void)cancel_error;
            // The run was cancelled: the process layer ended the group and reaped the shell.
            if (order[0] == 1 && run_error)
                was_cancelled = true;
            else if (run_error)
                failure = run_error;
            else
                output = std::move(result);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (was_cancelled)
        co_return BeforeCommandStop{RunStatus::Cancelled, "Cancelled while running the command to run first."};
    if (failure) {
        std::string text;
        try {
            std::rethrow_exception(failure);
        } catch (const AppError& e) {
            text = e.detail();
        } catch (const std::exception& e) {
            text = e.what();
        }
        // A failure to start the shell is reworded for the user: "Could not start /bin/sh: X"
        // becomes "Could not start the command: X". This depends on the exact lead of the error
        // text.
        const std::string lead = "Could not start /bin/sh: ";
        if (text.starts_with(lead))
            co_return BeforeCommandStop{RunStatus::Failed, kStartFailure + text.substr(lead.size())};
        co_return BeforeCommandStop{RunStatus::Failed, "The command to run first failed: " + text};
    }
    // The output is certain to be set here, as cancellation and errors have returned above.
    if (output->timed_out)
        co_return BeforeCommandStop{RunStatus::Failed, "The command to run first did not finish within 6 hours."};
    if (output->status.success()) co_return std::nullopt;
    std::string code = output->status.code ? std::to_string(*output->status.code) : "unknown";
    std::string detail = last_output_line(output->stderr_text);
    // Standard output is used only when standard error has nothing to show. Exit code 2 with "disk
    // full" last on standard error gives "The command to run first failed (exit code 2): disk
    // full".
    if (detail.empty()) detail = last_output_line(output->stdout_text);
    std::string message = "The command to run first failed (exit code " + code + ")";
    message += detail.empty() ? "." : ": " + detail;
    co_return BeforeCommandStop{RunStatus::Failed, std::move(message)};
}

}  // namespace av::plans
