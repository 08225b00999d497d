// SSH sessions against a real sshd: pinned host keys before sign-in, password and key sign-in,
// the sudo forms, output limits, cancel and time limits; plus the command texts.
#include "platform/ssh/ssh.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/error.hpp"
#include "eventually.hpp"
#include "ssh_images_peer.hpp"
#include "temp_dir.hpp"

namespace av::ssh {
namespace {

using namespace std::chrono_literals;
using test::SshImagesPeer;

// Runs a coroutine to its end on the calling thread, so that a test can use the asynchronous calls
// like plain functions. An error in the task comes out of this call, which error_of relies on.
template <typename T>
T run(rt::awaitable<T> task) {
    return rt::block_on(std::move(task));
}

// The text of the sync error a call fails with; empty when it succeeds.
template <typename F>
std::string error_of(F&& call) {
    // Only AppError is turned into text. Any other exception passes through and fails the test, so
    // a text returned from here also shows that the code raised the right type.
    try {
        call();
    } catch (const AppError& e) {
        return e.detail();
    }
    return "";
}

// Signs in with the key file that needs no passphrase, and with all of the server's keys saved.
SshTarget key_target(const SshImagesPeer& peer) {
    return {peer.host(), peer.port(), peer.user(), peer.key_file().string(), peer.known_hosts()};
}
// Without a key file the secret given to open() serves as the password instead of a passphrase.
SshTarget password_target(const SshImagesPeer& peer, const std::string& user) {
    return {peer.host(), peer.port(), user, std::nullopt, peer.known_hosts()};
}

TEST(SshTextTest, QuotingSudoLinesAndFailureTexts) {
    // A single quote cannot be escaped inside single quotes, so the quoting is closed, an escaped
    // quote is added and the quoting is opened again.
    EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
    EXPECT_EQ(shell_quote("-rf /"), "'-rf /'");
    // Prompt lines and blank lines are dropped and the rest is trimmed. When nothing is left the
    // result is nullopt rather than an empty string, as the next check shows.
    EXPECT_EQ(filter_sudo_prompt_lines("[sudo] password for x: \n\n  lvcreate: error\r\n"), "lvcreate: error");
    EXPECT_EQ(filter_sudo_prompt_lines("[sudo] password\n \n"), std::nullopt);

    // What the command wrote to standard error comes first in the failure text, after the prompt
    // filter. Only when nothing remains does the exit code stand in, and a missing exit status is
    // reported as "unknown".
    struct Case {
        ExecOutput output;
        std::string text;
    };
    std::vector<Case> cases = {
        {{"", "[sudo] password for a:\n\nlvcreate: error\n", 5},
         "Taking a snapshot of vg0/root failed: lvcreate: error"},
        {{"", "", 5}, "Taking a snapshot of vg0/root failed (exit code 5)."},
        {{"", "", std::nullopt}, "Taking a snapshot of vg0/root failed (exit code unknown)."},
    };
    for (const Case& c : cases) EXPECT_EQ(command_failure_text(c.output, "Taking a snapshot of vg0/root"), c.text);

    // Each usable line is reduced to key type and key. The host in front and the comment behind
    // are dropped, tabs count as blanks, and lines that are empty, start with # or have fewer than
    // three fields are skipped.
    auto keys = parse_saved_host_keys("# comment\n\n[h]:2222 ssh-ed25519 AAAA1  \nshort line\nh  ssh-rsa\tBBBB x\n");
    EXPECT_EQ(keys, (std::vector<std::string>{"ssh-ed25519 AAAA1", "ssh-rsa BBBB"}));
}

TEST(SshOpenTest, HostKeysArePinnedBeforeSignIn) {
    auto& peer = SshImagesPeer::shared();
    // Every one of the server's key types matches when it alone is saved, whatever host the line names.
    std::string all = peer.known_hosts();
    std::size_t start = 0;
    // Takes the saved keys apart line by line. The start moves on before the empty-line check, so
    // a blank line cannot hold the loop, and a last line without a newline is still used.
    while (start < all.size()) {
        std::size_t end = all.find('\n', start);
        std::string line = all.substr(start, end - start);
        start = end == std::string::npos ? all.size() : end + 1;
        if (line.empty()) continue;
        SshTarget target = key_target(peer);
        // Keeps the line from its first blank on, which is the key type and key, and puts a
        // foreign host in front. Signing in must still work, because the key is compared and not
        // the host name.
        target.host_keys = "[elsewhere]:2222" + line.substr(line.find(' '));
        SCOPED_TRACE(line);
        SshSession session = run(open(target, std::nullopt, false));
        ExecOutput out = run(exec(session, "echo hello", std::nullopt, 60s));
        EXPECT_EQ(out.stdout_bytes, "hello\n");
        EXPECT_EQ(out.exit_status, 0u);
        run(disconnect(std::move(session)));
    }

    // Refusals by the host key check. Saved text without any key line counts the same as no saved
    // text, and a certificate line does not stand in for the plain key.
    struct Case {
        std::string name;
        std::optional<std::string> host_keys;
        std::string error_start;
    };
    std::vector<Case> cases = {
        {"none saved", std::nullopt, "No host key is recorded for the connection to 127.0.0.1"},
        {"only comments", "# nothing\n\n", "No host key is recorded for the connection to 127.0.0.1"},
        {"another key", "x ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl",
         "127.0.0.1 presented a different host key than the one recorded."},
        {"a host certificate", peer.certificate_known_hosts(),
         "127.0.0.1 presented a different host key than the one recorded."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SshTarget target = key_target(peer);
        target.host_keys = c.host_keys;
        // A refused key never gets as far as a sign-in: the password user with a wrong password
        // would say "refused the sign-in" otherwise.
        target.key_file.reset();
        target.user = peer.password_user();
        std::string error = error_of([&] { run(open(target, "wrong", false)); });
        // Only the beginning is compared, because the message for a differing key goes on after
        // it; the whole text is printed on a mismatch.
        EXPECT_EQ(error.substr(0, c.error_start.size()), c.error_start) << error;
    }
}

// A server that takes the connection and never speaks.
TEST(SshOpenTest, ASilentServerDidNotAnswer) {
    // The listener never calls accept. The kernel completes the TCP connection from the backlog
    // all the same, so the client connects and then waits for an SSH greeting that does not come.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    // The port stays 0 from the initialisation, so bind picks a free one.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    // Reads back the port that bind chose; the target below needs it.
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    // The blanks around the host are deliberate: the expected message names the host without them.
    // A saved key is given so that the call cannot end with the error for a missing one.
    SshTarget target{" 127.0.0.1 ", ntohs(address.sin_port), "someone", std::nullopt, "h ssh-ed25519 AAAA"};
    SshLimits limits;
    // Connecting itself succeeds, so this limit has to cover the wait for the server's greeting
    // too. One second keeps the test short.
    limits.connect = 1s;
    std::string error = error_of([&] { run(open(target, "pw", false, limits)); });
    ::close(listener);
    EXPECT_EQ(error, "127.0.0.1 did not answer.");
}

TEST(SshOpenTest, SignInWithPasswordOrKey) {
    auto& peer = SshImagesPeer::shared();
    struct Case {
        std::string name;
        SshTarget target;
        std::optional<std::string> secret;
        std::string error;  // empty: signs in
    };
    SshTarget pp = key_target(peer);
    pp.key_file = peer.passphrase_key_file().string();
    SshTarget missing = key_target(peer);
    missing.key_file = "/nonexistent/key";
    // An empty secret means different things in the two ways of signing in: for a password it is
    // reported as missing, for a key it means that there is no passphrase. The user name in the
    // refusal text is written out, so it has to match the one the peer uses.
    std::vector<Case> cases = {
        {"password", password_target(peer, peer.password_user()), peer.password(), ""},
        {"wrong password", password_target(peer, peer.password_user()), "nope",
         "127.0.0.1 refused the sign-in of avimg-pw. Check the user name and password or key."},
        {"no password", password_target(peer, peer.password_user()), "",
         "The connection's password is missing. Edit the connection and enter it."},
        {"key without passphrase, empty secret", key_target(peer), "", ""},
        {"key with its passphrase", pp, peer.passphrase(), ""},
        {"key with a wrong passphrase", pp, "wrong",
         "The private key " + *pp.key_file + " could not be opened: not a private key, or the passphrase is wrong"},
        {"missing key file", missing, std::nullopt,
         "The private key /nonexistent/key could not be opened: No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The command runs inside the same call, so a successful case proves with id -un that the
        // session belongs to the expected user. A case that should be refused but signs in yields
        // an empty text and fails the comparison below.
        std::string error = error_of([&] {
            SshSession s = run(open(c.target, c.secret, false));
            ExecOutput out = run(exec(s, "id -un", std::nullopt, 60s));
            EXPECT_EQ(out.stdout_bytes, c.target.user + "\n");
        });
        EXPECT_EQ(error, c.error);
    }
}

TEST(SshOpenTest, SudoFormsFollowTheProbe) {
    auto& peer = SshImagesPeer::shared();
    struct Case {
        std::string name;
        SshTarget target;
        std::optional<std::string> secret;
        std::string prefix;
        // Whether sudo_wrap also returns input for the command, which is the password followed by
        // a newline.
        bool sends_password;
    };
    // With -n sudo fails instead of asking; with -S it reads the password from standard input, and
    // -p '' keeps its prompt out of standard error. A session signed in with a key has no password
    // to offer, so it gets the -n form.
    std::vector<Case> cases = {
        {"sudo without a password", password_target(peer, peer.nopassword_sudo_user()), peer.password(),
         "sudo -n id -u", false},
        {"sudo that asks for the password", password_target(peer, peer.password_user()), peer.password(),
         "sudo -S -p '' id -u", true},
        {"key sign-in never probes", key_target(peer), std::nullopt, "sudo -n id -u", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The last argument asks open() to prepare the session for sudo. The form is settled
        // there, and sudo_wrap only applies it to each command.
        SshSession s = run(open(c.target, c.secret, true));
        auto [command, input] = sudo_wrap(s, "id -u");
        EXPECT_EQ(command, c.prefix);
        EXPECT_EQ(input.has_value(), c.sends_password);
        if (c.sends_password) {
            EXPECT_EQ(*input, peer.password() + "\n");
        }
        // User id 0 shows that the wrapped command really ran as root, beyond the check of its
        // text.
        EXPECT_EQ(run(exec_sudo(s, "id -u", "Checking sudo")), "0\n");
        // A non-zero exit status becomes an error in exec_sudo, with the text built from the
        // action's name and standard error. Plain exec returns the status to its caller instead.
        std::string error = error_of([&] { run(exec_sudo(s, "sh -c 'echo broken >&2; exit 3'", "Breaking")); });
        EXPECT_EQ(error, "Breaking failed: broken");
    }
    // Opened without sudo, the session leaves commands as they are.
    SshSession plain = run(open(key_target(peer), std::nullopt, false));
    EXPECT_EQ(sudo_wrap(plain, "id -u").first, "id -u");
}

TEST(SshExecTest, OutputLimitsStdinSinkAndExitStatus) {
    auto& peer = SshImagesPeer::shared();
    SshSession s = run(open(key_target(peer), std::nullopt, false));

    // The command sends 20 MiB, above the 16 MiB that are kept; up to 256 KiB more is accepted, as
    // the limit need not fall on a chunk's edge. "done" is written only after head has sent
    // everything, so the surplus must still be read and dropped, or the command would block and
    // never get there.
    ExecOutput big = run(exec(s, "head -c 20971520 /dev/zero; echo done >&2", std::nullopt, 120s));
    EXPECT_GE(big.stdout_bytes.size(), 16u * 1024 * 1024);
    EXPECT_LE(big.stdout_bytes.size(), 16u * 1024 * 1024 + 256 * 1024);
    EXPECT_EQ(big.stderr_text, "done\n");

    // cat ends only at the end of its input, so exec has to close the command's standard input
    // after sending the text. The status 7 is handed back as a result, not raised as an error.
    ExecOutput echoed = run(exec(s, "cat; exit 7", std::string("line one\n"), 60s));
    EXPECT_EQ(echoed.stdout_bytes, "line one\n");
    EXPECT_EQ(echoed.exit_status, 7u);

    // With a sink the chunks go there alone: the sum has to be complete and stdout_bytes stays
    // empty.
    std::uint64_t sunk = 0;
    ExecOutput streamed = run(exec(s, "head -c 3000000 /dev/zero", std::nullopt, 60s, {},
                                   [&](std::string_view chunk) { sunk += chunk.size(); }));
    EXPECT_EQ(sunk, 3000000u);
    EXPECT_TRUE(streamed.stdout_bytes.empty());

    // The sink throws a plain runtime_error, which error_of would not catch. Getting a text at all
    // shows that exec turned it into an AppError.
    std::string error = error_of([&] {
        run(exec(s, "head -c 100000 /dev/zero", std::nullopt, 60s, {},
                 [](std::string_view) { throw std::runtime_error("disk full"); }));
    });
    EXPECT_EQ(error, "Could not write: disk full");
}

// The SFTP subsystem tells the login's home folder, the one its shell starts in.
TEST(SshExecTest, TheHomeFolderIsTheOneTheLoginStartsIn) {
    auto& peer = SshImagesPeer::shared();
    SshSession s = run(open(key_target(peer), std::nullopt, false));
    ExecOutput pwd = run(exec(s, "pwd", std::nullopt, 60s));
    ASSERT_EQ(pwd.exit_status, 0u);
    // home_folder returns the path alone, while pwd ends its output with a newline.
    EXPECT_EQ(run(home_folder(s)) + "\n", pwd.stdout_bytes);
    // Asking for the folder must not use up or close the session it was given.
    EXPECT_EQ(run(exec(s, "echo still", std::nullopt, 60s)).stdout_bytes, "still\n") << "the session goes on";
}

// The two bytes of "é" reach standard error a pause apart, so they come in separate reads.
TEST(SshExecTest, StandardErrorKeepsACharacterSplitAcrossReads) {
    auto& peer = SshImagesPeer::shared();
    SshSession s = run(open(key_target(peer), std::nullopt, false));
    // Octal 303 and 251 are the bytes C3 A9, the UTF-8 form of the character. Decoding each read
    // by itself would give two replacement characters, so an unfinished sequence has to be carried
    // over to the next read.
    const std::string split = "printf '\\303' >&2; sleep 0.3; printf '\\251' >&2";

    EXPECT_EQ(run(exec(s, split, std::nullopt, 60s)).stderr_text, "é");
    // The streaming call collects standard error as well and has to keep the same rule. The
    // command writes nothing to standard output, so the consumer has nothing to judge.
    ExecOutput streamed = run(stream_stdout(
        s, split, std::nullopt, {}, [](std::string&, std::chrono::milliseconds) { return SendResult::Sent; }, {},
        "vg0/root"));
    EXPECT_EQ(streamed.stderr_text, "é");
    // A sequence that never completes still reads as one replacement character.
    EXPECT_EQ(run(exec(s, "printf 'a\\303' >&2", std::nullopt, 60s)).stderr_text, "a\xef\xbf\xbd");
}

TEST(SshExecTest, CancelAndTimeLimitLeaveTheSessionUsable) {
    auto& peer = SshImagesPeer::shared();
    SshSession s = run(open(key_target(peer), std::nullopt, false));

    // The signal is raised a few checks after the command started.
    std::atomic<int> checks{0};
    auto started = std::chrono::steady_clock::now();
    // The first five checks answer no and the sixth yes, so the cancel falls after the start of
    // the command.
    std::string error = error_of([&] { run(exec(s, "sleep 60", std::nullopt, 120s, [&] { return ++checks > 5; })); });
    EXPECT_EQ(error, "Cancelled.");
    // Well below both the 60 seconds of the sleep and the 120 seconds of the limit, so neither of
    // them can have ended the call.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    // Each broken-off command is followed by another on the same session: ending one command must
    // not close the connection or leave its output to mix with the next.
    EXPECT_EQ(run(exec(s, "echo next", std::nullopt, 60s)).stdout_bytes, "next\n");

    // A signal raised before the command started does not stop it.
    ExecOutput out = run(exec(s, "echo still", std::nullopt, 60s, [] { return true; }));
    EXPECT_EQ(out.stdout_bytes, "still\n");

    // Here the time limit ends the command. The message names the command, unlike the one for a
    // cancel.
    error = error_of([&] { run(exec(s, "sleep 60", std::nullopt, 300ms)); });
    EXPECT_EQ(error, "The server did not finish in time: sleep 60");
    EXPECT_EQ(run(exec(s, "echo after", std::nullopt, 60s)).stdout_bytes, "after\n");
}

TEST(SshStreamTest, AFullConsumerHoldsTheStreamBack) {
    auto& peer = SshImagesPeer::shared();
    SshSession s = run(open(key_target(peer), std::nullopt, false));
    std::atomic<std::uint64_t> taken{0};
    std::atomic<bool> open{true};
    // Last total passed to the progress callback. Reports need not cover the final bytes, so it is
    // checked only against an upper bound.
    std::uint64_t reported = 0;
    // A consumer that takes one chunk per call only while it is "open".
    ExecOutput out = run(stream_stdout(
        s, "head -c 50000000 /dev/urandom", std::nullopt, {},
        [&](std::string& chunk, std::chrono::milliseconds) {
            if (!open) return SendResult::Gone;
            taken += chunk.size();
            return SendResult::Sent;
        },
        [&](std::uint64_t total) { reported = total; }, "vg0/root"));
    // Exact equality shows that no chunk was lost or delivered twice along the way.
    EXPECT_EQ(taken.load(), 50000000u);
    EXPECT_EQ(out.exit_status, 0u);
    EXPECT_LE(reported, 50000000u);

    // From here on the consumer answers Gone to the first chunk, which has to end the stream with
    // an error instead of reading on.
    open = false;
    std::string error = error_of([&] {
        run(stream_stdout(
            s, "head -c 5000000 /dev/zero", std::nullopt, {},
            [&](std::string&, std::chrono::milliseconds) { return open ? SendResult::Sent : SendResult::Gone; }, {},
            "vg0/root"));
    });
    EXPECT_EQ(error, "The image of vg0/root could not be written.");

    std::atomic<bool> cancel{false};
    int full_answers = 0;
    error = error_of([&] {
        run(stream_stdout(
            s, "head -c 5000000 /dev/zero", std::nullopt, [&] { return cancel.load(); },
            [&](std::string&, std::chrono::milliseconds) {
                // The cancel is raised while a chunk is still refused. The loop that offers the
                // same chunk again must therefore look at the signal too, or a consumer that stays
                // full would hold the call forever.
                if (++full_answers == 3) cancel = true;
                return SendResult::Full;
            },
            {}, "vg0/root"));
    });
    EXPECT_EQ(error, "Cancelled.");
    // Both broken-off streams left unread data behind, and the session must still run a new
    // command.
    EXPECT_EQ(run(exec(s, "echo usable", std::nullopt, 60s)).stdout_bytes, "usable\n");
}

// A stream whose command sends nothing fails after the no-data limit although the server answers
// every keep-alive; time spent waiting on a full consumer is not the server's silence.
TEST(SshStreamTest, AStreamWithoutDataEndsAfterTheNoDataLimit) {
    auto& peer = SshImagesPeer::shared();
    SshLimits limits;
    // The keep-alive answers arrive far more often than the 800 ms of inactivity allowed, so that
    // limit stays quiet and only the 2 seconds without stream data can end the command.
    limits.keepalive = 100ms;
    limits.inactivity = 800ms;
    limits.stream_silence = 2s;
    SshSession s = run(open(key_target(peer), std::nullopt, false, limits));
    auto take = [](std::string&, std::chrono::milliseconds) { return SendResult::Sent; };
    std::string error = error_of([&] { run(stream_stdout(s, "sleep 30", std::nullopt, {}, take, {}, "vg0/root")); });
    EXPECT_EQ(error, "The server sent no data of vg0/root for 2 seconds; the reading was stopped.");
    // The limit for missing data applies to streams only: exec may stay silent for 3 seconds,
    // longer than those 2.
    EXPECT_EQ(run(exec(s, "sleep 3; echo quiet", std::nullopt, 60s)).stdout_bytes, "quiet\n");

    // The consumer refuses for 3 seconds, again longer than the limit, although the data has
    // arrived. The stream must survive this and deliver once the consumer accepts.
    const auto held_until = std::chrono::steady_clock::now() + 3s;
    auto slow = [&](std::string&, std::chrono::milliseconds wait) {
        if (std::chrono::steady_clock::now() >= held_until) return SendResult::Sent;
        // Waits as long as the caller allows before answering Full, as a real full queue would,
        // which also keeps the retries from spinning.
        std::this_thread::sleep_for(wait);
        return SendResult::Full;
    };
    ExecOutput out = run(stream_stdout(s, "head -c 1000 /dev/zero", std::nullopt, {}, slow, {}, "vg0/root"));
    EXPECT_EQ(out.exit_status, 0u);
}

// A user or server name that libssh refuses is named, with what is wrong with it.
TEST(SshOpenTest, NamesSshCannotUseAreSaidSo) {
    auto& peer = SshImagesPeer::shared();
    // Each name holds a character with a meaning to a shell. The whole message is compared, so the
    // name must appear in it unchanged.
    for (const std::string user : {"web;id", "x$(id)", "it's"}) {
        SshTarget target = key_target(peer);
        target.user = user;
        EXPECT_EQ(error_of([&] { run(open(target, std::nullopt, false)); }),
                  "The user name \"" + user +
                      "\" of the connection cannot be used for SSH: it holds characters such a name cannot have "
                      "(quotes, $, ;, |, & or the like). Edit the connection.");
    }
}

// The sshd processes that serve the peer's connections (its daemon's descendants named sshd).
std::vector<int> connection_processes(const SshImagesPeer& peer) {
    int daemon = 0;
    std::ifstream(peer.folder() / "run" / "sshd.daemon.pid") >> daemon;
    // The list grows while the loop walks it, so children, their children and so on are all
    // reached. An index is used because push_back may move the elements.
    std::vector<int> tree{daemon}, found;
    for (std::size_t k = 0; k < tree.size(); ++k)
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            int pid = std::atoi(entry.path().filename().c_str());
            std::ifstream stat(entry.path() / "stat");
            std::string line;
            // Entries of /proc that are not processes give 0 from atoi, and a process that ended
            // in the meantime has no line to read; both are passed over.
            if (pid <= 0 || !std::getline(stat, line)) continue;
            // "pid (comm) state ppid ..."
            auto close = line.rfind(')');
            // The command name may itself contain blanks or brackets, so reading starts after the
            // last closing one. For "12 (sshd) S 7" that leaves "S 7": state S, parent 7.
            std::istringstream rest(line.substr(close + 2));
            char state;
            int ppid = 0;
            rest >> state >> ppid;
            if (ppid != tree[k]) continue;
            tree.push_back(pid);
            // Every descendant stays in the tree so that its children are found, but only those
            // named sshd are returned. The daemon itself is not among them and goes on accepting
            // connections.
            if (line.find("(sshd)") != std::string::npos) found.push_back(pid);
        }
    return found;
}

// Keep-alives the server answers keep a silent command going past the inactivity limit; a
// server that stops answering them ends the command after the set number, not at its time limit.
TEST(SshKeepAliveTest, OnlyAServerThatStopsAnsweringEndsAQuietCommand) {
    auto& peer = SshImagesPeer::shared();
    SshLimits quick;
    // Six unanswered keep-alives 100 ms apart end a connection after roughly 0.6 seconds. The
    // first command is silent for 3 seconds, far beyond the 800 ms of inactivity, and has to
    // finish because the server answers.
    quick.keepalive = 100ms;
    quick.keepalive_count_max = 6;
    quick.inactivity = 800ms;
    SshSession s = run(open(key_target(peer), std::nullopt, false, quick));
    EXPECT_EQ(run(exec(s, "sleep 3; echo done", std::nullopt, 60s)).stdout_bytes, "done\n");

    SshLimits patient = quick;
    // With an hour of allowed inactivity, only the count of unanswered keep-alives can end the
    // second session early.
    patient.inactivity = std::chrono::hours(1);
    SshSession quiet = run(open(key_target(peer), std::nullopt, false, patient));
    test::TempDir dir;
    // The command creates this file first, which shows that it is running before the server is
    // stopped. This works because the server runs on the same machine and sees the same folder.
    const auto started = dir / "started";
    std::string error;
    // exec blocks until the command ends, so it runs in a thread of its own while this one stops
    // the server's processes. Its limit of 30 seconds would give a different message, which tells
    // the two endings apart.
    std::thread command([&] {
        error = error_of([&] { run(exec(quiet, ": > '" + started.string() + "'; sleep 60", std::nullopt, 30s)); });
    });
    ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(started); }));
    auto stopped = connection_processes(peer);
    // Stopped processes keep their sockets open, so the client sees no closed connection, only
    // answers that fail to come.
    for (int pid : stopped) ::kill(pid, SIGSTOP);
    // The join has to come before the processes continue, or the answers would resume too early,
    // and before error is read, as the thread writes it.
    command.join();
    // The server is shared with the other tests, so its processes must not stay stopped.
    for (int pid : stopped) ::kill(pid, SIGCONT);
    // With no process found nothing would have been stopped, and the error checked next would have
    // another cause.
    EXPECT_FALSE(stopped.empty());
    EXPECT_EQ(error, "The connection to 127.0.0.1 was lost.");
}

}  // namespace
}  // namespace av::ssh
