/*
 * Runs commands on a server over one libssh session. open_blocking checks the server's key against
 * the saved ones before it signs in, and the coroutines at the end pass each operation to
 * rt::run_blocking. A command runs in a Channel that is read in short polls; between polls the
 * loops look for a cancel and a time limit and call tend, which keeps the session alive or
 * declares it lost. The operations share one SessionState without a lock, so they must run one at
 * a time on a session, and the session must outlive them.
 */
#include "platform/ssh/ssh.hpp"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_send_keepalive
#include <libssh/sftp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

#include "base/error.hpp"
#include "base/text.hpp"

namespace av::ssh {

using Clock = std::chrono::steady_clock;

// Owns the libssh handle and the held channels. Channel objects and running operations only borrow
// it by reference, so it must outlive them.
struct SessionState {
    // Set only after a sign-in by password, and cleared again when the probe in open_blocking
    // finds that sudo asks for none. sudo_wrap picks its form of sudo by it.
    std::optional<std::string> sudo_password;
    ssh_session handle = nullptr;
    bool sudo = false;
    std::string host;
    SshLimits limits;
    // Moved forward by received output, a started command, an answered keep-alive and time spent
    // waiting for a full consumer. tend measures silence from here.
    Clock::time_point last_traffic = Clock::now();
    // The start of the current keep-alive interval: renewed when one is sent and also when an
    // interval passes without an answer.
    Clock::time_point last_keepalive = Clock::now();
    // A keep-alive waits for its answer; how many intervals passed without one.
    bool keepalive_pending = false;
    int unanswered = 0;
    // Commands kept running for the session's life (see hold), by their text.
    std::vector<std::pair<std::string, ssh_channel>> held;

    // Channels belong to their session, so the held ones are closed and freed before the session
    // itself is.
    ~SessionState() {
        for (auto& [command, channel] : held) {
            ssh_channel_close(channel);
            ssh_channel_free(channel);
        }
        // The handle is null when ssh_new failed; open_blocking still destroys the state then.
        if (handle) {
            ::ssh_disconnect(handle);
            ssh_free(handle);
        }
    }
};

namespace {

constexpr std::size_t kStdoutCap = 16 * 1024 * 1024 - 1;
constexpr std::size_t kStderrCap = 65536;
constexpr std::size_t kReadSize = 256 * 1024;
// How long a quiet read waits, and so about how late a cancel, a deadline or a due keep-alive is
// noticed.
constexpr int kPollMs = 50;

[[noreturn]] void fail(std::string text) { throw AppError::sync(std::move(text)); }

// The text belongs to the session and a later libssh call may replace it, so it is copied at once.
std::string error_of(ssh_session s) {
    const char* e = ssh_get_error(s);
    return e && *e ? e : "unknown error";
}

bool is_certificate(enum ssh_keytypes_e type) {
    switch (type) {
    case SSH_KEYTYPE_DSS_CERT01:
    case SSH_KEYTYPE_RSA_CERT01:
    case SSH_KEYTYPE_ECDSA_P256_CERT01:
    case SSH_KEYTYPE_ECDSA_P384_CERT01:
    case SSH_KEYTYPE_ECDSA_P521_CERT01:
    case SSH_KEYTYPE_ED25519_CERT01:
    case SSH_KEYTYPE_SK_ECDSA_CERT01:
    case SSH_KEYTYPE_SK_ED25519_CERT01: return true;
    default: return false;
    }
}

std::string collapse_white_space(std::string_view text) {
    std::string out;
    bool blank = false;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            blank = true;
            continue;
        }
        if (blank && !out.empty()) out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

// Accepts the server's key only when it is a plain key equal to one of the saved ones.
bool check_known_host_key(ssh_session s, const std::vector<std::string>& saved) {
    ssh_key key = nullptr;
    // A key that cannot be fetched counts as a refusal, the same as one that does not match.
    if (ssh_get_server_publickey(s, &key) != SSH_OK || !key) return false;
    bool accepted = false;
    enum ssh_keytypes_e type = ssh_key_type(key);
    char* base64 = nullptr;
    if (!is_certificate(type) && ssh_pki_export_pubkey_base64(key, &base64) == SSH_OK && base64) {
        const char* name = ssh_key_type_to_char(type);
        std::string text = collapse_white_space(std::string(name ? name : "") + " " + base64);
        // The match is on the exact text, "type base64" with a single space, so saved entries must
        // have that form without a trailing comment.
        accepted = std::find(saved.begin(), saved.end(), text) != saved.end();
        ssh_string_free_char(base64);
    }
    ssh_key_free(key);
    return accepted;
}

// The host-key algorithms to offer: those of the saved keys, so the server presents a key that can
// match (an RSA key may be signed with any of its hashes). Certificate types stay out.
std::string host_key_algorithms(const std::vector<std::string>& saved) {
    std::vector<std::string> names;
    // Keeps the order of first appearance and drops repeats: saved keys of type ssh-rsa,
    // ssh-ed25519 and ssh-rsa give "rsa-sha2-512,rsa-sha2-256,ssh-rsa,ssh-ed25519". The client's
    // order is its preference, so the stronger RSA hashes come first.
    auto add = [&](const std::string& n) {
        if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
    };
    for (const std::string& key : saved) {
        std::string type = key.substr(0, key.find(' '));
        if (type == "ssh-rsa") {
            add("rsa-sha2-512");
            add("rsa-sha2-256");
            add("ssh-rsa");
        } else if (type.find("-cert-") == std::string::npos) {
            add(type);
        }
    }
    return join(names, ",");
}

// The option decides what `value` must point to (int, unsigned int, long or a C string). The
// compiler cannot check this through a void pointer.
void set_option(ssh_session s, const std::string& host, enum ssh_options_e option, const void* value) {
    if (ssh_options_set(s, option, value) != SSH_OK) fail("Could not connect to " + host + ": " + error_of(s));
}

// libssh refuses names that a shell would read as more than a name, saying only "Invalid argument".
void set_name(ssh_session s, enum ssh_options_e option, const std::string& name, std::string_view what) {
    if (ssh_options_set(s, option, name.c_str()) != SSH_OK)
        fail("The " + std::string(what) + " \"" + name + "\" of the connection cannot be used for SSH: it holds " +
             "characters such a name cannot have (quotes, $, ;, |, & or the like). Edit the connection.");
}

enum class Answer { Pending, Answered, Lost };

// The keep-alive's answer, looked for without waiting. libssh keeps one global request in flight
// and hands its answer to the next global request call, which is why a cancel of a forward this
// session never asked for (answered by every server as well) collects it.
Answer keepalive_answer(ssh_session s) {
    // Without blocking, the call returns SSH_AGAIN instead of waiting for the server. Blocking is
    // switched back on right after, because the other calls on this session count on it.
    ssh_set_blocking(s, 0);
    int rc = ssh_channel_cancel_forward(s, "127.0.0.1", 1);
    ssh_set_blocking(s, 1);
    if (rc == SSH_AGAIN) return Answer::Pending;
    // A refusal is an answer too: whatever the result code, a session that is still connected has
    // heard from its server.
    return ssh_is_connected(s) ? Answer::Answered : Answer::Lost;
}

[[noreturn]] void fail_lost(const SessionState& st) { fail("The connection to " + st.host + " was lost."); }

// Keeps the session alive through quiet commands: after an interval of silence a keep-alive the
// server must answer ("keepalive@openssh.com", want-reply). A live server's answer counts as
// traffic, so only a server that left `keepalive_count_max` of them unanswered (or sent nothing
// at all for the inactivity limit) ends the session.
void tend(SessionState& st) {
    // The pending answer is collected before the silence is measured, so an answer that has just
    // come in resets last_traffic and saves the session from the inactivity check below.
    auto now = Clock::now();
    if (st.keepalive_pending) {
        switch (keepalive_answer(st.handle)) {
        case Answer::Pending: break;
        case Answer::Lost: fail_lost(st);
        case Answer::Answered:
            st.keepalive_pending = false;
            st.unanswered = 0;
            st.last_traffic = now;
            break;
        }
    }
    if (now - st.last_traffic > st.limits.inactivity) fail_lost(st);
    // With an interval of 15 s and a count of 3, a server silent from 0 s gets a keep-alive at 15
    // s, misses are counted at 30, 45 and 60 s, and the third ends the session unless the
    // inactivity limit did so earlier.
    if (now - st.last_traffic < st.limits.keepalive || now - st.last_keepalive < st.limits.keepalive) return;
    st.last_keepalive = now;
    // Only one keep-alive is in flight at a time. While it waits, a further interval is counted
    // instead of sending another.
    if (st.keepalive_pending) {
        if (++st.unanswered >= st.limits.keepalive_count_max) fail_lost(st);
        return;
    }
    // Sent without blocking so that a stalled connection cannot hold up the loop. Whether the
    // session survived is asked of ssh_is_connected, not of the return value.
    ssh_set_blocking(st.handle, 0);
    ssh_send_keepalive(st.handle);
    ssh_set_blocking(st.handle, 1);
    if (!ssh_is_connected(st.handle)) fail_lost(st);
    st.keepalive_pending = true;
}

// One command on its own channel: the constructor opens it, starts the command and sends the
// input, then the read methods are polled until read_stdout gives -1. The destructor closes the
// channel unless release() has handed it over.
class Channel {
public:
    // `close_input` false leaves the command's standard input open after `stdin_text`.
    Channel(SessionState& st, const std::string& command, const std::optional<std::string>& stdin_text,
            bool close_input = true)
        : st_(st) {
        ch_ = ssh_channel_new(st.handle);
        if (!ch_) fail("The server refused a command: " + error_of(st.handle));
        if (ssh_channel_open_session(ch_) != SSH_OK || ssh_channel_request_exec(ch_, command.c_str()) != SSH_OK)
            fail("The server refused a command: " + error_of(st.handle));
        if (stdin_text) {
            const char* data = stdin_text->data();
            std::size_t left = stdin_text->size();
            while (left > 0) {
                // libssh may take less than it was offered, so the loop moves on by `n`. If each
                // piece is taken whole, 70000 bytes go out as 32768, 32768 and 4464.
                int n = ssh_channel_write(ch_, data, static_cast<std::uint32_t>(std::min<std::size_t>(left, 32768)));
                if (n < 0) fail("Could not send to the server: " + error_of(st.handle));
                data += n;
                left -= static_cast<std::size_t>(n);
            }
        }
        // Commands that read their input to its end would wait forever without this; run_hold
        // leaves it out for just that effect.
        if (close_input) ssh_channel_send_eof(ch_);
        st_.last_traffic = Clock::now();
    }
    ~Channel() {
        if (ch_) {
            ssh_channel_close(ch_);
            ssh_channel_free(ch_);
        }
    }

    // Waits up to a poll interval: standard output read into `out` (its length), 0 when none came,
    // -1 at the channel's end.
    int read_stdout(std::string& buffer) {
        // Grown to full size for the read and then cut to what arrived, so the caller sees exactly
        // this piece and the buffer's memory is reused.
        buffer.resize(kReadSize);
        int n = ssh_channel_read_timeout(ch_, buffer.data(), static_cast<std::uint32_t>(buffer.size()), 0, kPollMs);
        if (n == SSH_ERROR) fail("The connection to " + st_.host + " was lost: " + error_of(st_.handle));
        buffer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        if (n > 0) {
            st_.last_traffic = Clock::now();
            return n;
        }
        // The server's end-of-file alone is not the end, as data may still be queued. Standard
        // output (0) and standard error (1) must both be drained before -1 is returned.
        if (ssh_channel_is_eof(ch_) && ssh_channel_poll(ch_, 0) <= 0 && ssh_channel_poll(ch_, 1) <= 0) return -1;
        return 0;
    }
    // Kept as bytes and decoded once at the end: a character split across two reads stays whole.
    void read_stderr() {
        char buffer[16384];
        for (;;) {
            int n = ssh_channel_read_nonblocking(ch_, buffer, sizeof buffer, 1);
            if (n <= 0) return;
            st_.last_traffic = Clock::now();
            // Bytes past the cap are still read, only not kept: left unread, they would fill the
            // window and stall the command. The size is tested before appending, so the text can
            // reach 65535 + 16384 bytes.
            if (stderr_bytes_.size() < kStderrCap) stderr_bytes_.append(buffer, static_cast<std::size_t>(n));
        }
    }
    std::string stderr_text() const { return lossy_utf8(stderr_bytes_); }
    // Empty when the server reported no status, for instance after a signal ended the command.
    // Callers compare with 0u, so an empty status counts as a failure.
    std::optional<std::uint32_t> exit_status() {
        int status = ssh_channel_get_exit_status(ch_);
        if (status < 0) return std::nullopt;
        return static_cast<std::uint32_t>(status);
    }
    // The open channel, no longer closed by this object.
    ssh_channel release() { return std::exchange(ch_, nullptr); }

private:
    SessionState& st_;
    ssh_channel ch_ = nullptr;
    std::string stderr_bytes_;
};

// A cancel check that only reacts to a change made after the command started.
struct CancelWatch {
    // Must stay declared before `initially`: members are initialised in this order, and
    // `initially` calls the check.
    CancelCheck check;
    bool initially = false;
    explicit CancelWatch(CancelCheck c) : check(std::move(c)), initially(check && check()) {}
    // If the cancel was already set when the command started, this stays false to the end, so such
    // a command runs through.
    bool fired() const { return check && !initially && check(); }
};

// Reads the channel until its end (false) or until `take`, given each piece of standard output,
// returns true (true). Fails at the deadline or a cancel.
bool read_channel(SessionState& st, Channel& channel, const std::string& command, std::chrono::milliseconds limit,
                  const CancelCheck& cancel, const std::function<bool(const std::string&)>& take) {
    CancelWatch watch(cancel);
    // Fixed at the start: output does not extend it, unlike the silence limit in run_stream.
    const auto deadline = Clock::now() + limit;
    std::string buffer;
    for (;;) {
        if (watch.fired()) fail("Cancelled.");
        if (Clock::now() > deadline) fail("The server did not finish in time: " + command);
        tend(st);
        int n = channel.read_stdout(buffer);
        // Drained on every turn, even without standard output, because a command that writes only
        // errors would otherwise block on a full window.
        channel.read_stderr();
        if (n < 0) return false;
        if (n > 0 && take(buffer)) return true;
    }
}

ExecOutput run_exec(SessionState& st, const std::string& command, const std::optional<std::string>& stdin_text,
                    std::chrono::milliseconds limit, const CancelCheck& cancel, const StdoutSink& sink) {
    Channel channel(st, command, stdin_text);
    ExecOutput out;
    // The callback returns false throughout, so read_channel comes back only at the channel's end
    // and its result needs no check. With a sink, stdout_bytes stays empty.
    read_channel(st, channel, command, limit, cancel, [&](const std::string& chunk) {
        if (sink) {
            try {
                sink(chunk);
            } catch (const std::exception& e) {
                fail(std::string("Could not write: ") + e.what());
            }
        } else if (out.stdout_bytes.size() <= kStdoutCap) {
            // Tested before appending, so the result can pass the cap by up to one read of 256
            // KiB. Later output is dropped, but reading goes on so that the command can finish.
            out.stdout_bytes += chunk;
        }
        return false;
    });
    out.stderr_text = channel.stderr_text();
    out.exit_status = channel.exit_status();
    return out;
}

// Whole minutes are used from two minutes on: 120 s gives "2 minutes", 90 s "90 seconds" and 60 s
// "60 seconds". Fractions are cut, so 1999 ms is "1 second".
std::string duration_text(std::chrono::milliseconds span) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(span).count();
    if (seconds >= 120 && seconds % 60 == 0) return std::to_string(seconds / 60) + " minutes";
    return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

// Has no overall deadline, since an image may take any time. It ends at the channel's end, on a
// cancel, on a lost session, when the consumer is gone, or after stream_silence without data.
ExecOutput run_stream(SessionState& st, const std::string& command, const std::optional<std::string>& stdin_text,
                      const CancelCheck& cancel, const ChunkSender& send, const StreamProgress& progress,
                      const std::string& image) {
    Channel channel(st, command, stdin_text);
    CancelWatch watch(cancel);
    ExecOutput out;
    std::uint64_t total = 0;
    auto last_report = Clock::now();
    // Time spent waiting on this computer's consumer is not the server's silence.
    auto last_data = Clock::now();
    std::string buffer;
    for (;;) {
        if (watch.fired()) fail("Cancelled.");
        if (Clock::now() - last_data > st.limits.stream_silence)
            fail("The server sent no data of " + image + " for " + duration_text(st.limits.stream_silence) +
                 "; the reading was stopped.");
        tend(st);
        int n = channel.read_stdout(buffer);
        channel.read_stderr();
        if (n < 0) break;
        if (n == 0) continue;
        total += static_cast<std::uint64_t>(n);
        // Reported only as data arrives and at most once in 900 ms. The total counts bytes
        // received, including the piece not yet handed to `send`.
        if (Clock::now() - last_report >= std::chrono::milliseconds(900)) {
            if (progress) progress(total);
            last_report = Clock::now();
        }
        // While the consumer is full nothing more is read, so the server's window closes.
        for (;;) {
            // The same buffer is offered again until it is taken, so a `send` that does not accept
            // it must leave it unchanged.
            SendResult r = send(buffer, std::chrono::milliseconds(kPollMs));
            if (r == SendResult::Sent) break;
            if (r == SendResult::Gone) fail("The image of " + image + " could not be written.");
            if (watch.fired()) fail("Cancelled.");
            // Renewed before tend so that waiting here is not taken for the server's silence. tend
            // then sends no new keep-alive, but still collects a pending answer and notices a lost
            // connection.
            st.last_traffic = Clock::now();
            tend(st);
        }
        last_data = Clock::now();
    }
    out.stderr_text = channel.stderr_text();
    out.exit_status = channel.exit_status();
    return out;
}

void run_hold(SessionState& st, const std::string& command, const std::string& ready, const std::string& step,
              const CancelCheck& cancel) {
    // The command's text is the key: asking for the same one again returns at once and starts no
    // second copy.
    for (const auto& held : st.held)
        if (held.first == command) return;
    // The input stays open, so a command that waits on it keeps running until the session closes
    // its channel.
    Channel channel(st, command, std::nullopt, false);
    ExecOutput out;
    const bool line =
        read_channel(st, channel, command, std::chrono::seconds(60), cancel, [&](const std::string& chunk) {
            // Pieces are gathered because a line can arrive split, such as "rea" and then "dy\n".
            // `line` ends up false when the command finishes before any newline.
            out.stdout_bytes += chunk;
            return out.stdout_bytes.find('\n') != std::string::npos;
        });
    if (line && out.stdout_bytes.substr(0, out.stdout_bytes.find('\n')) == ready) {
        // From here on st.held owns the channel and ~SessionState closes it; the local Channel has
        // nothing left to close.
        st.held.emplace_back(command, channel.release());
        return;
    }
    out.stderr_text = channel.stderr_text();
    out.exit_status = channel.exit_status();
    fail(command_failure_text(out, step));
}

// The folder "." resolves to in the session's SFTP subsystem: the login's home folder.
std::string run_home_folder(SessionState& st) {
    // The deleter closes the SFTP channel on every way out, including the failures below. It is
    // not called for a null pointer, which sftp_new returns on failure.
    std::unique_ptr<sftp_session_struct, decltype(&sftp_free)> sftp(sftp_new(st.handle), &sftp_free);
    if (!sftp || sftp_init(sftp.get()) != SSH_OK) fail(st.host + " refused SFTP: " + error_of(st.handle));
    char* path = sftp_canonicalize_path(sftp.get(), ".");
    if (!path) fail(st.host + " did not tell its home folder: " + error_of(st.handle));
    std::string home(path);
    ssh_string_free_char(path);
    st.last_traffic = Clock::now();
    return home;
}

SshSession open_blocking(const SshTarget& target, const std::optional<std::string>& secret, bool sudo,
                         const SshLimits& limits) {
    const std::string host(trim_white_space(target.host));
    const std::string user(trim_white_space(target.user));
    std::vector<std::string> saved = parse_saved_host_keys(target.host_keys.value_or(""));
    if (saved.empty())
        fail("No host key is recorded for the connection to " + host + ". Test the connection and save it again.");

    // Owns the handle from ssh_new on, so each failure below disconnects and frees it while
    // unwinding.
    auto st = std::make_unique<SessionState>();
    st->host = host;
    st->limits = limits;
    st->handle = ssh_new();
    if (!st->handle) fail("Could not connect to " + host + ": out of memory");
    ssh_session s = st->handle;
    int no = 0;
    unsigned int port = target.port;
    // libssh takes whole seconds here, so the limit is rounded up and is at least one: 1500 ms
    // gives (1500 + 999) / 1000 = 2.
    long timeout_s = std::max<long>(1, static_cast<long>((limits.connect.count() + 999) / 1000));
    // Keeps libssh from reading the SSH configuration files of this computer, which could change
    // the host, user or keys set here.
    set_option(s, host, SSH_OPTIONS_PROCESS_CONFIG, &no);
    set_name(s, SSH_OPTIONS_HOST, host, "server name");
    set_option(s, host, SSH_OPTIONS_PORT, &port);
    set_name(s, SSH_OPTIONS_USER, user, "user name");
    // With both known-hosts files empty, the saved keys alone decide whether the server is
    // accepted.
    set_option(s, host, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
    set_option(s, host, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
    set_option(s, host, SSH_OPTIONS_TIMEOUT, &timeout_s);
    // With only certificates saved the defaults stay, and the plain key the server shows is refused.
    std::string algorithms = host_key_algorithms(saved);
    // This only steers which key the server presents. check_known_host_key makes the decision, so
    // the result of setting the option is not needed.
    if (!algorithms.empty()) ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, algorithms.c_str());

    const auto started = Clock::now();
    if (ssh_connect(s) != SSH_OK) {
        std::string error = error_of(s);
        // A timeout is recognised by the time spent or by libssh's wording; "imeout" matches both
        // "Timeout" and "timeout".
        if (Clock::now() - started >= limits.connect || error.find("imeout") != std::string::npos)
            fail(host + " did not answer.");
        fail("Could not connect to " + host + ": " + error);
    }
    // Must come before the sign-in: a password would otherwise go to a server whose identity is
    // not yet confirmed.
    if (!check_known_host_key(s, saved))
        fail(host +
             " presented a different host key than the one recorded. If the server was reinstalled, delete the "
             "connection and add it again; otherwise do not connect.");

    bool by_password = false;
    int rc;
    if (target.key_file) {
        ssh_key key = nullptr;
        const char* passphrase = secret && !secret->empty() ? secret->c_str() : nullptr;
        if (ssh_pki_import_privkey_file(target.key_file->c_str(), passphrase, nullptr, nullptr, &key) != SSH_OK) {
            std::string why = "not a private key, or the passphrase is wrong";
            // Opened only to find the reason: if the file can be read, the fault lies in its
            // content or the passphrase; otherwise errno tells why.
            int fd = ::open(target.key_file->c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                why = os_error_text(errno);
            else
                ::close(fd);
            fail("The private key " + *target.key_file + " could not be opened: " + why);
        }
        // libssh picks the RSA signature hash from the server's server-sig-algs itself.
        rc = ssh_userauth_publickey(s, nullptr, key);
        ssh_key_free(key);
    } else {
        if (!secret || secret->empty()) fail("The connection's password is missing. Edit the connection and enter it.");
        // A null user name makes libssh use the one set through SSH_OPTIONS_USER; the key sign-in
        // above relies on this too.
        rc = ssh_userauth_password(s, nullptr, secret->c_str());
        by_password = true;
    }
    if (rc == SSH_AUTH_ERROR) fail("Signing in to " + host + " failed: " + error_of(s));
    // Also covers a partial success, where the server wants a further method, as no second one is
    // tried.
    if (rc != SSH_AUTH_SUCCESS)
        fail(host + " refused the sign-in of " + user + ". Check the user name and password or key.");

    // Only a sign-in password is kept for sudo. With a key file, `secret` is the key's passphrase
    // and must not be sent to the server.
    if (by_password) st->sudo_password = secret;
    st->sudo = sudo;
    st->last_traffic = st->last_keepalive = Clock::now();
    if (sudo && st->sudo_password) {
        try {
            // "sudo -n" fails instead of asking. If it succeeds the password is dropped, because a
            // sudo that does not ask would leave the password line in the input for the command to
            // read.
            ExecOutput probe = run_exec(*st, "sudo -n true", std::nullopt, std::chrono::seconds(30), {}, {});
            if (probe.exit_status == 0u) st->sudo_password.reset();
        } catch (const AppError&) {}
    }
    return SshSession(std::move(st));
}

}  // namespace

// These are defined after SessionState because the unique_ptr needs the complete type to destroy
// it.
SshSession::SshSession() = default;
SshSession::SshSession(std::unique_ptr<SessionState> state) : state_(std::move(state)) {}
SshSession::SshSession(SshSession&&) noexcept = default;
SshSession& SshSession::operator=(SshSession&&) noexcept = default;
SshSession::~SshSession() = default;
// state_ is null in a default-made or moved-from session, so this and sudo() need an open one.
const std::string& SshSession::host() const { return state_->host; }
bool SshSession::sudo() const { return state_->sudo; }

// Returns the command with the input it needs. The password line must come first in that input,
// ahead of any data for the command. sudo covers only the first simple command, so "a && b" would
// run b without it.
std::pair<std::string, std::optional<std::string>> sudo_wrap(const SshSession& session, const std::string& command) {
    const SessionState& st = *session.state_;
    if (!st.sudo) return {command, std::nullopt};
    if (!st.sudo_password) return {"sudo -n " + command, std::nullopt};
    // -S reads the password from standard input, and the empty prompt keeps sudo's question out of
    // the error text.
    return {"sudo -S -p '' " + command, *st.sudo_password + "\n"};
}

// The parameters are taken by value and live in the coroutine's frame, so the lambda's references
// hold until the blocking work is done.
rt::awaitable<SshSession> open(SshTarget target, std::optional<std::string> secret, bool sudo, SshLimits limits) {
    co_return co_await rt::run_blocking([&] { return open_blocking(target, secret, sudo, limits); });
}

rt::awaitable<ExecOutput> exec(SshSession& session, std::string command, std::optional<std::string> stdin_text,
                               std::chrono::milliseconds limit, CancelCheck cancel, StdoutSink sink) {
    SessionState& st = session.state();
    co_return co_await rt::run_blocking([&] { return run_exec(st, command, stdin_text, limit, cancel, sink); });
}

rt::awaitable<std::string> exec_sudo(SshSession& session, std::string command, std::string step, CancelCheck cancel) {
    auto [wrapped, stdin_text] = sudo_wrap(session, command);
    ExecOutput out = co_await exec(session, wrapped, stdin_text, std::chrono::seconds(600), std::move(cancel));
    // A missing exit status is unequal to 0u as well, so a command ended by a signal also fails
    // here.
    if (out.exit_status != 0u) throw AppError::sync(command_failure_text(out, step));
    co_return lossy_utf8(out.stdout_bytes);
}

rt::awaitable<ExecOutput> stream_stdout(SshSession& session, std::string command, std::optional<std::string> stdin_text,
                                        CancelCheck cancel, ChunkSender send, StreamProgress progress,
                                        std::string image) {
    SessionState& st = session.state();
    co_return co_await rt::run_blocking(
        [&] { return run_stream(st, command, stdin_text, cancel, send, progress, image); });
}

rt::awaitable<void> hold(SshSession& session, std::string command, std::string ready, std::string step,
                         CancelCheck cancel) {
    SessionState& st = session.state();
    co_await rt::run_blocking([&] { run_hold(st, command, ready, step, cancel); });
}

rt::awaitable<std::string> home_folder(SshSession& session) {
    SessionState& st = session.state();
    co_return co_await rt::run_blocking([&] { return run_home_folder(st); });
}

// Takes the session over and moves it into a local inside the blocking call, so the closing, which
// uses the network, happens there and not where the coroutine's frame is destroyed.
rt::awaitable<void> disconnect(SshSession session) {
    // libssh says goodbye with "disconnect by application" (11); errors do not matter here.
    co_await rt::run_blocking([&session] { SshSession gone = std::move(session); });
}

}  // namespace av::ssh
