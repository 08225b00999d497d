/*
 * Runs a private session bus and a keyring daemon as child processes, then reads and changes
 * secrets by running secret-tool through a shell. The constructor keeps a fixed order: the bus
 * socket must exist, then this process's environment is pointed at it, and only then does the
 * keyring daemon start, since it inherits that environment. Later secret-tool runs find the bus
 * through the same variables, so no address is passed to them. The destructor ends the children in
 * reverse order before it removes their folder.
 */
#include "keyring_session.hpp"
#include "processes.hpp"

#include "base/shell_quote.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace av::test {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("keyring session: " + what); }

// Starts a program with this process's environment; `input`, when given, is written to its
// standard input, which is then closed.
int start(const std::vector<std::string>& argv, const std::optional<std::string>& input, const fs::path& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int pipe_fds[2] = {-1, -1};
    if (input) {
        if (pipe(pipe_fds) != 0) fail("pipe failed");
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
        // The child must not keep the write end: while a copy of it stays open, reading standard
        // input never reaches end of file.
        posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // File actions run in the order they were added. Descriptor 1 is already the log here, so
    // standard error joins it; added earlier, this would copy the inherited standard output
    // instead.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp returns the error number itself, so the message below is made from rc and not
    // from errno.
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (input) {
        close(pipe_fds[0]);
        if (rc == 0 && write(pipe_fds[1], input->data(), input->size()) != static_cast<ssize_t>(input->size()))
            fail("could not write to " + argv[0]);
        close(pipe_fds[1]);
    }
    if (rc != 0) fail("could not start " + argv[0] + ": " + std::strerror(rc));
    return pid;
}

// Blocks until the child has exited, so no zombie is left and its files are no longer in use. The
// -1 of a process that was not started must be ignored, because kill(-1) signals every process
// this user may signal.
void stop(int pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
}

// Runs a command line (arguments quoted by the caller) and gives its standard output and status.
std::pair<int, std::string> run_shell(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) fail("popen failed");
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    int status = pclose(pipe);
    // A shell ended by a signal has no exit status; -1 makes it count as a failure for callers
    // that test for 0.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

}  // namespace

KeyringSession& KeyringSession::shared() {
    static KeyringSession session;
    return session;
}

KeyringSession::KeyringSession() {
    for (const char* program : {"dbus-daemon", "gnome-keyring-daemon", "secret-tool", "dbus-send"})
        if (!on_path(program))
            fail(std::string(program) + " is not installed (Debian packages dbus, gnome-keyring, libsecret-tools)");

    // mkdtemp replaces the six X's in place, so the string must be writable and holds the real
    // folder name afterwards.
    std::string pattern = (fs::temp_directory_path() / "av-keyring-XXXXXX").string();
    if (!mkdtemp(pattern.data())) fail("mkdtemp failed");
    dir_ = pattern;
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "run");
    fs::permissions(dir_ / "run", fs::perms::owner_all);

    bus_address_ = "unix:path=" + (dir_ / "bus").string();
    bus_pid_ =
        start({"dbus-daemon", "--session", "--nofork", "--address=" + bus_address_}, std::nullopt, dir_ / "dbus.log");
    // The socket file shows that the bus has come up. 100 rounds of 20 ms allow it about two
    // seconds.
    for (int i = 0; i < 100 && !fs::exists(dir_ / "bus"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!fs::exists(dir_ / "bus")) fail("dbus-daemon did not start");

    // These must be set before the next start(), which passes on the environment as it is at that
    // moment. HOME and XDG_DATA_HOME also keep the keyring files out of the user's own folders.
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_address_.c_str(), 1);
    setenv("HOME", (dir_ / "home").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir_ / "home" / "data").c_str(), 1);
    unsetenv("DISPLAY");

    // An empty password would make the daemon ask a prompter, and there is none here.
    keyring_pid_ = start({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                         std::string("test-password"), dir_ / "keyring.log");
    const std::string has_owner =
        "dbus-send --session --dest=org.freedesktop.DBus --print-reply /org/freedesktop/DBus "
        "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null";
    // A running daemon is not yet a ready one, so the bus is asked whether the service name has an
    // owner. The pauses alone add up to 200 times 25 ms, five seconds.
    for (int i = 0; i < 200; ++i) {
        if (run_shell(has_owner).second.find("boolean true") != std::string::npos) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    fail("gnome-keyring-daemon did not take the Secret Service name");
}

KeyringSession::~KeyringSession() {
    stop(keyring_pid_);
    stop(bus_pid_);
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

std::optional<std::string> KeyringSession::lookup(const std::string& service, const std::string& user) const {
    auto [status, out] =
        run_shell("secret-tool lookup service " + av::shell_quote(service) + " username " + av::shell_quote(user));
    // A missing item and a failed tool both end up here, so nullopt does not tell them apart.
    if (status != 0) return std::nullopt;
    return out;
}

void KeyringSession::store(const std::string& service, const std::string& user, const std::string& secret) const {
    // printf %s adds no newline to the secret. The pipeline's status is that of its last command,
    // so it is secret-tool's result that gets checked.
    auto [status, out] =
        run_shell("printf %s " + av::shell_quote(secret) + " | secret-tool store --label=test service " +
                  av::shell_quote(service) + " username " + av::shell_quote(user));
    if (status != 0) fail("secret-tool store failed");
}

void KeyringSession::clear(const std::string& service, const std::string& user) const {
    run_shell("secret-tool clear service " + av::shell_quote(service) + " username " + av::shell_quote(user));
}

bool KeyringSession::holds_secret(const std::string& service, const std::string& secret) const {
    auto [status, out] = run_shell("secret-tool search --all service " + av::shell_quote(service) + " 2>&1");
    // The newline ends the match at the end of the line: looking for "abc" does not accept "secret
    // = abcd".
    return out.find("secret = " + secret + "\n") != std::string::npos;
}

}  // namespace av::test
