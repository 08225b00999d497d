// SSH sessions that run shell commands on a server (see README.md). Failures throw AppError of
// kind Sync holding one complete sentence.
#pragma once
#include "base/shell_quote.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/runtime/runtime.hpp"

namespace av::ssh {

// The sign-in of a saved SFTP connection.
struct SshTarget {
    std::string host;
    std::uint16_t port = 22;
    std::string user;
    std::optional<std::string> key_file;
    // Known-hosts lines as the connection test saved them: host, key type, base64 key.
    std::optional<std::string> host_keys;
};

// Limits of a session; tests shorten them.
struct SshLimits {
    std::chrono::milliseconds connect{std::chrono::seconds(30)};
    std::chrono::milliseconds keepalive{std::chrono::seconds(30)};
    // Keep-alives in a row the server left unanswered before the session is given up.
    int keepalive_count_max = 6;
    std::chrono::milliseconds inactivity{std::chrono::seconds(3600)};
    // A data stream that brings no data for this long fails: answered keep-alives keep a quiet
    // command alive, not a reader that never sends.
    std::chrono::milliseconds stream_silence{std::chrono::seconds(3600)};
};

struct ExecOutput {
    std::string stdout_bytes;
    std::string stderr_text;
    std::optional<std::uint32_t> exit_status;
};

// Asked while a command runs; a change to true after the command started stops it ("Cancelled.").
using CancelCheck = std::function<bool()>;
// Given each piece of standard output; throws to stop the command ("Could not write: ...").
using StdoutSink = std::function<void(std::string_view)>;

enum class SendResult { Sent, Full, Gone };
// Offers a chunk to the consumer of a stream, waiting at most `wait` for room. Sent moves it away.
using ChunkSender = std::function<SendResult(std::string& chunk, std::chrono::milliseconds wait)>;
using StreamProgress = std::function<void(std::uint64_t bytes)>;

struct SessionState;

class SshSession {
public:
    SshSession();  // no session (the runtime needs a default value)
    explicit SshSession(std::unique_ptr<SessionState> state);
    SshSession(SshSession&&) noexcept;
    SshSession& operator=(SshSession&&) noexcept;
    ~SshSession();

    const std::string& host() const;
    bool sudo() const;
    SessionState& state() { return *state_; }

private:
    friend std::pair<std::string, std::optional<std::string>> sudo_wrap(const SshSession&, const std::string&);
    std::unique_ptr<SessionState> state_;
};

rt::awaitable<SshSession> open(SshTarget target, std::optional<std::string> secret, bool sudo, SshLimits limits = {});
rt::awaitable<ExecOutput> exec(SshSession& session, std::string command, std::optional<std::string> stdin_text,
                               std::chrono::milliseconds limit, CancelCheck cancel = {}, StdoutSink sink = {});
// Runs the command through sudo_wrap within 600 s; its standard output, or command_failure_text.
rt::awaitable<std::string> exec_sudo(SshSession& session, std::string command, std::string step,
                                     CancelCheck cancel = {});
// For a command whose output is the disk image `image`: no time limit, standard output goes to `send`.
rt::awaitable<ExecOutput> stream_stdout(SshSession& session, std::string command, std::optional<std::string> stdin_text,
                                        CancelCheck cancel, ChunkSender send, StreamProgress progress,
                                        std::string image);
// Starts `command` with its standard input left open and keeps it running until the session ends
// (a lock the command takes is held that long); returns once its first line of standard output
// is `ready`. A command already held on the session is not started again. Fails with the
// command's failure text under `step` when it ends first.
rt::awaitable<void> hold(SshSession& session, std::string command, std::string ready, std::string step,
                         CancelCheck cancel);
// The login's home folder as the server's SFTP subsystem resolves "." (where paths that do not
// start with "/" lie). Fails where the server offers no SFTP.
rt::awaitable<std::string> home_folder(SshSession& session);
rt::awaitable<void> disconnect(SshSession session);

// The command to send and the standard input that goes with it.
std::pair<std::string, std::optional<std::string>> sudo_wrap(const SshSession& session, const std::string& command);
using av::shell_quote;
std::optional<std::string> filter_sudo_prompt_lines(std::string_view stderr_text);
std::string command_failure_text(const ExecOutput& output, std::string_view step);
// "type base64" of each usable saved line.
std::vector<std::string> parse_saved_host_keys(std::string_view host_keys);

}  // namespace av::ssh
